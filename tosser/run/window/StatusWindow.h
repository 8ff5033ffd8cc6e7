// The windowed build's status window ("Toll Moor"): two group boxes, the
// labels "Packet", "From", "Area" and "Scanning", and six text lines
// addressed by the status line identifiers (107, 103, 109, 104, 110, 106).
#pragma once
#include <functional>
#include <string>

namespace tosser::run {

// Initialises the toolkit on the calling thread. False when no display can
// be opened (the build then runs without its window).
bool StatusWindowInitToolkit(int* argc, char*** argv);

// Builds and shows the window, routes status lines and message boxes to it
// and starts `worker` on its own thread. 0, or 1 when the window or the
// thread cannot be made (after a message box).
int StatusWindowOpen(std::function<void()> worker);

// Runs the window's loop until the worker has ended and posted its quit.
void StatusWindowRun();

// Destroys the window and joins the worker.
void StatusWindowClose();

// Asks the window's loop to end; true when the request was posted.
bool StatusWindowPostQuit();

// For tests and diagnostics: the text of a line, the visibility of the
// window and of its controls, and the user's close and minimise actions.
// Each runs on the window's thread and waits for it.
std::string StatusWindowLineText(int id);
bool StatusWindowIsShown();
bool StatusWindowControlsShown();
void StatusWindowRequestClose();
void StatusWindowSetMinimised(bool minimised);

}  // namespace tosser::run
