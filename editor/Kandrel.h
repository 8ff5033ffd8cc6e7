// The program: start-up (configuration, groups, file areas, keyboard), the
// main menu and the exit.
#pragma once
#include <functional>
#include <string>

#include "editor/Config.h"
#include "editor/Console.h"

namespace kandrel {

// Everything start-up loads, reports on `report` (the console). False when
// the file area list or the group list is there but could not be read
// whole: the editor must not work from a part of it.
bool LoadEditorConfig(EditorConfig& config, const std::function<void(const std::string&)>& report);

// The main menu until X or Escape. 0.
int MainMenu(Console& con, const EditorConfig& config);

// The whole program: arguments as main has them. Any argument makes it read
// its keys from standard input. Returns the exit code.
int RunKandrel(int argc, char** argv);

}  // namespace kandrel
