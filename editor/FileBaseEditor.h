// The file base editor: adds, deletes, moves, re-dates, finds and edits the
// entries of the file base in "Files" through the file base library, and
// moves or deletes the stored files on disk when asked.
#pragma once
#include <cstdint>
#include <string>

#include "editor/Config.h"
#include "editor/Console.h"

typedef struct FileBaseHandle FileBaseHandle;

namespace kandrel {

// Kept for the whole run of the program.
struct FileEditorMemory {
  // Where moves put files on disk: unset until the question of "Move all
  // files" was answered; until then moves change only the file base.
  enum class Destination { Unset, Upload, Download };
  Destination destination = Destination::Unset;
};

// The main menu's entry. 0.
int FileBaseEditor(Console& con, const EditorConfig& config, FileEditorMemory& memory);

// The file record screen on the handle's current record. 0.
int FileRecordEditor(Console& con, FileBaseHandle* handle);

// The full-screen description editor: 0 saved (text replaced, each line
// followed by LF), 1 aborted (text unchanged).
int TextEditor(Console& con, const std::string& name, std::string& text);

// Reports a file base library error on standard error ("Error adding file
// name - 'X.ZIP'") and pauses 2500 ms.
void ZarnErrorReport(Console& con, const std::string& name, uint32_t error);

// The current record's name, and its directory as stored (DOS form,
// upper-cased, ending in '\').
std::string ZarnFileName(FileBaseHandle* handle);
std::string ZarnDirectory(FileBaseHandle* handle);

// Pattern match of the file search: "?" one character but not ".", "*" up
// to the next "." (READ* matches README, not READ.ME; *.* matches names with
// or without an extension).
bool WildMatch(const std::string& pattern, const std::string& name);

}  // namespace kandrel
