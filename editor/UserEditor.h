// The user editor: the BBS's users one at a time on two screen pages,
// changed, searched, flagged as deleted and added through Bastil.
#pragma once
#include <cstdint>
#include <string>

#include "editor/Config.h"
#include "editor/Console.h"
#include "userbase/UserRecord.h"

namespace kandrel {

// Kept for the whole run of the program: the editor reopens at the last
// user shown.
struct UserEditorMemory {
  uint32_t currentNumber = 1;
};

// The main menu's entry: edits "Users" in the current directory. 0.
int UserEditor(Console& con, const EditorConfig& config, UserEditorMemory& memory);

// Fills a cleared record with the new-user defaults of the configuration
// (and of the default group, when it exists). `now` is the current time.
void NewUserDefaults(userbase::UserRecord& rec, const EditorConfig& config, uint32_t now);

// Applies a group to a user: MAXULK, MAXDLK, maximum bank; time limits,
// security levels and flag sets as the group's flags say. `addFlags`: a
// group without kGroupReplacesFlags adds its flag sets to the user's.
void ApplyGroup(userbase::UserRecord& rec, const GroupRecord& group, bool addFlags);

// 32 characters, character i "X" when bit i is set, else "-".
std::string FlagsToText(uint32_t flags);
uint32_t TextToFlags(const std::string& text);

// The two password check words of an entry (upper-cased first).
void PasswordCheckWords(const std::string& password, uint32_t* check1, uint32_t* check2);

}  // namespace kandrel
