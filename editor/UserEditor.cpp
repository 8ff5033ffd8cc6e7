/*
 * Runs a two-page terminal editor over the userbase: users are stepped through by number, a
 * working copy of one record is edited field by field, and it is written back on request.
 * UserEditor opens the base, refuses an empty one and hands control to UserScreen. UserScreen::Run
 * loads the record at memory_.currentNumber, draws page 1 and acts on the move Page1 returns. rec_
 * holds the edits and stored_ the copy last read or written; Store compares their name-index keys
 * to move index entries before it writes rec_ at offset_. The free helpers convert flag words to
 * text, derive password check words, copy group limits and fill a new user's defaults.
 */
#include "editor/UserEditor.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "editor/DateText.h"
#include "editor/FieldInput.h"
#include "editor/TextUtil.h"
#include "platform/TextCase.h"
#include "userbase/Bastil.h"

namespace kandrel {

using userbase::FieldText;
using userbase::SetFieldText;
using userbase::UserRecord;
using namespace fieldclass;

namespace {

// Record size used for the count, every offset and every read or write; record number n begins at
// byte (n-1)*kSize, so number 3 starts at 2*kSize.
constexpr uint32_t kSize = userbase::kUserRecordSize;

// Seconds since the epoch truncated to 32 bits, the form the record's date fields hold.
uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// Case-insensitive, so an edit that changes only letter case counts as no change.
bool SameText(std::string_view a, std::string_view b) { return plat::SameTextNoCase(a, b); }

// The keys a record needs in the name index: its name, and its handle when
// set and different from the name.
std::vector<std::string> KeyTexts(const UserRecord& r) {
  std::vector<std::string> keys;
  const std::string name(FieldText(r.name)), handle(FieldText(r.handle));
  if (!name.empty()) keys.push_back(name);
  // Name comes first and handle second; Store pairs removed and added keys by position, so this
  // order decides which old entry each new key replaces.
  if (userbase::HandleNeedsKey(r)) keys.push_back(handle);
  return keys;
}

// Lives for one editor run and holds the one record being edited; every screen action works on
// rec_ and reaches disk only through Store.
class UserScreen {
 public:
  UserScreen(Console& con, const EditorConfig& config, UserEditorMemory& memory, UserHandle* h)
      : con_(con), s_(con.screen), config_(config), memory_(memory), h_(h) {}

  void Run() {
    // The count is read once here and refreshed only after a user is added. A remembered number
    // out of range falls back to 1; with 10 users, 12 becomes 1.
    count_ = USERCOUNT(h_, kSize);
    if (memory_.currentNumber < 1 || memory_.currentNumber > count_) memory_.currentNumber = 1;
    s_.Clear();
    DrawLabels1();
    for (;;) {
      // Reloading on every pass drops unsaved edits whenever the user moves, searches or leaves a
      // new record.
      Load(memory_.currentNumber);
      DrawValues1();
      const Move move = Page1();
      if (move == Move::Stay) {
        continue;
      } else if (move == Move::Previous && memory_.currentNumber > 1) {
        --memory_.currentNumber;
      } else if (move == Move::Next && memory_.currentNumber < count_) {
        ++memory_.currentNumber;
      } else {
        return;
      }
    }
  }

 private:
  // Stay reloads the current number without moving.
  enum class Move { Previous, Next, Stay, Exit };

  // ---- records ----

  void Load(uint32_t number) {
    std::memset(&rec_, 0, sizeof rec_);
    offset_ = static_cast<int32_t>((number - 1) * kSize);
    // Any nonzero result counts as a failed read; the record is then shown blank and Store refuses
    // it, so blank data is never written over it.
    readFailed_ = USERREADRECORD(h_, offset_, &rec_, kSize) != 0;
    if (readFailed_) std::memset(&rec_, 0, sizeof rec_);
    // Baseline that Store diffs index keys against.
    stored_ = rec_;
    newUser_ = false;
  }

  // Writes the working copy. Name and handle keys move here and only here:
  // each new key is added before the old one goes, and when a step fails
  // the keys already moved are moved back and nothing is written.
  bool Store() {
    if (readFailed_) {
      Message("This user could not be read; it is not saved.");
      return false;
    }
    if (newUser_) {
      // An offset of -1 appends. The result is the new byte offset; zero or below is a failure,
      // and the base is never empty here, so a new record cannot land at offset 0.
      const int32_t at = USERSAVE(h_, &rec_, -1, kSize);
      if (at <= 0) {
        Message("The user could not be added (a name is needed and must be free).");
        return false;
      }
      offset_ = at;
      stored_ = rec_;
      newUser_ = false;
      // Offset back to number: offset 3*kSize gives user 4.
      memory_.currentNumber = static_cast<uint32_t>(at) / kSize + 1;
      return true;
    }
    // Keys are matched by UserIndexKey, not by raw text, so two texts that map to the same index
    // key move nothing.
    const std::vector<std::string> oldKeys = KeyTexts(stored_), newKeys = KeyTexts(rec_);
    auto contains = [](const std::vector<std::string>& v, const std::string& t) {
      for (const std::string& x : v)
        if (userbase::UserIndexKey(x) == userbase::UserIndexKey(t)) return true;
      return false;
    };
    // gone holds the keys only the stored record has; added holds those only the working copy has.
    std::vector<std::string> gone, added;
    for (const std::string& k : oldKeys)
      if (!contains(newKeys, k)) gone.push_back(k);
    for (const std::string& k : newKeys)
      if (!contains(oldKeys, k)) added.push_back(k);
    struct Step {
      std::string from, to;
    };
    // Each completed change is recorded so undo can replay them newest first, each turned back
    // from its new key to its old one.
    std::vector<Step> done;
    auto undo = [&] {
      for (auto it = done.rbegin(); it != done.rend(); ++it) USERCHANGE(h_, it->to.c_str(), it->from.c_str(), offset_);
    };
    for (size_t i = 0; i < added.size(); ++i) {
      // A key that goes away makes room for one that comes; Bastil has no
      // call that only deletes, so a cleared handle leaves its old entry,
      // which searches confirm against the record and pass over.
      const std::string from = i < gone.size() ? gone[i] : std::string();
      // Success is a return of 1. Example: old {Ann}, new {Anne, Kit}: Ann becomes Anne, then Kit
      // is added with a null old key because gone has no second entry.
      if (USERCHANGE(h_, from.empty() ? nullptr : from.c_str(), added[i].c_str(), offset_) != 1) {
        undo();
        Message("The user index could not be changed; the user was not saved.");
        return false;
      }
      done.push_back({from, added[i]});
    }
    // Success means USERSAVE returns the same offset; otherwise the moved keys are restored.
    if (USERSAVE(h_, &rec_, offset_, kSize) != offset_) {
      undo();
      Message("The user could not be written; nothing was saved.");
      return false;
    }
    stored_ = rec_;
    return true;
  }

  void Message(const char* text) { Notice(con_, text); }

  // ---- page 1 ----

  void Label(int row, char key, const char* text) {
    // Row layout: "[X] text" at column 1, with the key letter in bold.
    s_.Goto(row, 1);
    s_.Printf("[\033[1m%c\033[0m] %s", key, text);
  }

  void DrawLabels1() {
    s_.Goto(1, 1);
    s_.Write("\033[1mUser Editor (page 1)\033[0m");
    static const char* const labels[] = {"Real Name:",   "Handle:",      "Change Password", "Address 1:",
                                         "Address 2:",   "Address 3:",   "City:",           "State:",
                                         "ZIP:",         "Sec. Level 1:", "Sec. Level 2:",  "Sec. Flags 1:",
                                         "Sec. Flags 2:", "Last Logon:", "Expiration:",     "PW Change:",
                                         "User Group:"};
    // Seventeen labels lettered A to Q on rows 2 to 18, matching Page1's A to Q range and the
    // cases of EditField1.
    for (int i = 0; i < 17; ++i) Label(2 + i, static_cast<char>('A' + i), labels[i]);
  }

  // Values start at column 19; erasing to the end of the line keeps a shorter value from leaving
  // old characters behind.
  void Value(int row, const std::string& text) {
    s_.Goto(row, 19);
    s_.Printf("\033[1m%s\033[0m\033[K", text.c_str());
  }

  void DrawHeader() {
    s_.Goto(1, 23);
    // Shows #0 while a user is being added, since currentNumber is 0 then.
    s_.Printf("(#%u)  ", memory_.currentNumber);
    s_.Goto(1, 35);
    // Reflects the working copy's deleted bit, which need not be saved yet.
    if (rec_.flags2 & userbase::kFlag2Deleted) s_.Write("\033[1m<Flagged as Deleted>\033[0m");
    s_.Write("\033[K");
    if (newUser_) {
      s_.Goto(1, 60);
      s_.Write("\033[1;5m<New User>\033[0;1m\033[0m");
    }
  }

  void DrawGroup() {
    // Row 18 is redrawn only when the group number is configured.
    if (const GroupRecord* g = config_.GroupByNumber(static_cast<int32_t>(rec_.group))) {
      s_.Goto(18, 19);
      s_.Printf("\033[1m(%d) %s\033[0m\033[K", g->number, g->name.c_str());
    }
  }

  // Row 4, the password, has no value shown.
  void DrawValues1() {
    DrawHeader();
    Value(2, std::string(FieldText(rec_.name)));
    Value(3, std::string(FieldText(rec_.handle)));
    Value(5, std::string(FieldText(rec_.address1)));
    Value(6, std::string(FieldText(rec_.address2)));
    Value(7, std::string(FieldText(rec_.address3)));
    Value(8, std::string(FieldText(rec_.city)));
    Value(9, std::string(FieldText(rec_.state)));
    Value(10, std::string(FieldText(rec_.zip)));
    Value(11, std::to_string(rec_.security1));
    Value(12, std::to_string(rec_.security2));
    Value(13, FlagsToText(rec_.flagSet1));
    Value(14, FlagsToText(rec_.flagSet2));
    Value(15, DateMmDdYy(rec_.lastCall));
    Value(16, DateMmDdYy(rec_.expiry));
    Value(17, DateMmDdYy(rec_.passwordChanged));
    DrawGroup();
  }

  void Prompt1() {
    s_.Goto(20, 1);
    s_.Write("Press ESCape to exit user editor. R)edraw screen. or Letter of object to change\033[K\r");
    s_.Goto(21, 1);
    s_.Write("Press ! to toggle user as deleted, $ to save user info, @ to add a user.\033[K\r");
    s_.Goto(22, 1);
    s_.Write("Press S to search for user. ");
    if (memory_.currentNumber > 1) s_.Write("Press < for previous user. ");
    // Fails for a new user (number 0), so no next move is offered while adding.
    if (memory_.currentNumber >= 1 && memory_.currentNumber < count_) s_.Write("Press > for next user.");
    s_.Write("\033[K");
    s_.Goto(23, 1);
    s_.Write("Press * for Page 2. \033[K\r");
    s_.Flush();
  }

  Move Page1() {
    for (;;) {
      Prompt1();
      // Upper-casing makes the letter commands case-insensitive.
      const int key = UpperKey(con_.GetKey());
      if (ShowsEditKeys(key)) {
        s_.ClearRow(23);
        ShowEditKeys(s_);
      }
      switch (key) {
        case kKeyEscape: return Move::Exit;
        case 'R':
          // After a redraw or a return from page 2 the whole page is painted again, labels
          // included.
          s_.Clear();
          DrawLabels1();
          DrawValues1();
          break;
        case '*':
          Page2();
          s_.Clear();
          DrawLabels1();
          DrawValues1();
          break;
        case '<':
          // While adding, either arrow abandons the new user instead of moving.
          if (memory_.currentNumber > 1 && !newUser_) return Move::Previous;
          if (newUser_) return LeaveNewUser();
          break;
        case '>':
          if (memory_.currentNumber >= 1 && memory_.currentNumber < count_ && !newUser_) return Move::Next;
          if (newUser_) return LeaveNewUser();
          break;
        case '!': ToggleDeleted(); break;
        case '$': Save(); break;
        case '@': AddUser(); break;
        case 'S': Search(); break;
        default:
          // Only A to Q open a field; every other key is ignored.
          if (key >= 'A' && key <= 'Q') EditField1(key);
          break;
      }
    }
  }

  // "<" or ">" while adding: the new user is dropped and the user shown
  // before comes back (a user without a number cannot be written).
  Move LeaveNewUser() {
    newUser_ = false;
    // The earlier number is reused only if still in range; Stay makes Run reload it from disk,
    // which discards the unsaved new record.
    memory_.currentNumber = previousNumber_ >= 1 && previousNumber_ <= count_ ? previousNumber_ : 1;
    return Move::Stay;
  }

  void ToggleDeleted() {
    // Flips the bit in the working copy only; it reaches disk with $.
    rec_.flags2 ^= userbase::kFlag2Deleted;
    s_.Goto(1, 35);
    if (rec_.flags2 & userbase::kFlag2Deleted) s_.Write("\033[1m<Flagged as Deleted>\033[0m");
    s_.Write("\033[K");
  }

  void Save() {
    // Store clears newUser_, so the flag is captured first.
    const bool wasNew = newUser_;
    if (!Store()) {
      DrawValues1();
      return;
    }
    if (wasNew) {
      // A new user with a name, a password and no handle gets the name as handle in the working
      // copy only; stored_ already matches disk, so the next $ treats it as a change.
      if (rec_.name[0] != '\0' && rec_.passwordCheck1 != 0 && rec_.handle[0] == '\0')
        SetFieldText(rec_.handle, FieldText(rec_.name));
      // Refreshed so that > can reach the record just added.
      count_ = USERCOUNT(h_, kSize);
    }
    DrawValues1();
  }

  void AddUser() {
    std::memset(&rec_, 0, sizeof rec_);
    readFailed_ = false;
    // Remembered for LeaveNewUser.
    previousNumber_ = memory_.currentNumber;
    NewUserDefaults(rec_, config_, Now());
    stored_ = rec_;
    // -1 marks a record with no place on disk yet; Store appends it.
    offset_ = -1;
    newUser_ = true;
    memory_.currentNumber = 0;
    DrawValues1();
  }

  void Search() {
    s_.Goto(20, 1);
    s_.Write("Please input the full name of the user you wish to edit!\033[K");
    s_.Goto(21, 1);
    s_.Write("Press enter to quit\033[K");
    s_.ClearRow(22);
    std::string text;
    // Cancelled or blank input keeps the current user.
    if (!FieldInput(con_, 22, 1, 25, text, 40, kText) || TrimBlanks(text).empty()) {
      s_.ClearRow(22);
      return;
    }
    text = TrimBlanks(text);
    // The result is a byte offset, negative when no user matches.
    const int32_t at = USERSEARCH(h_, text.c_str(), nullptr, kSize);
    con_.Pause(65);
    s_.ClearRow(22);
    if (at < 0) {
      Notice(con_, "User '" + text + "' not found!");
      return;
    }
    memory_.currentNumber = static_cast<uint32_t>(at) / kSize + 1;
    // Load clears newUser_, so a search during an add abandons the new record.
    Load(memory_.currentNumber);
    DrawValues1();
  }

  // Name or handle: taken into the working copy when no other user has it;
  // the index follows at "$".
  void EditNameField(char (&field)[36], int row, const char* prompt) {
    s_.Goto(20, 1);
    s_.Printf("%s\033[K", prompt);
    std::string text(FieldText(field));
    const std::string old = text;
    // Cancelling redraws the old value and changes nothing.
    if (!FieldInput(con_, row, 19, 35, text, 35, kText)) {
      Value(row, old);
      return;
    }
    text = TrimBlanks(text);
    // A case-only change is dropped: "bob" typed as "Bob" stays "bob".
    if (SameText(text, old)) {
      Value(row, old);
      return;
    }
    // An empty text clears the field without any search.
    if (!text.empty() && InUseByOther(text)) {
      Notice(con_, "Name is already in use!");
    } else {
      SetFieldText(field, text);
    }
    Value(row, std::string(FieldText(field)));
  }

  // Another user holds the text as name or handle; so does this user's
  // other field (name and handle of one user are two keys).
  bool InUseByOther(const std::string& text) {
    const int32_t at = USERSEARCH(h_, text.c_str(), nullptr, kSize);
    con_.Pause(65);
    // While adding, the record has no offset, so every match belongs to someone else.
    if (at >= 0 && (newUser_ || at != offset_)) return true;
    if (at >= 0) {
      // This user's own stored name or handle: free again once it moves,
      // unless the working copy still holds it in the other field.
      for (const std::string& k : KeyTexts(rec_))
        if (SameText(k, text)) return true;
    }
    return false;
  }

  void EditText(char* field, size_t size, int row, int width, int maxLength, int cls, const char* prompt,
                const char* prompt2 = nullptr) {
    s_.Goto(20, 1);
    s_.Printf("%s\033[K", prompt);
    if (prompt2) {
      s_.Goto(21, 1);
      s_.Printf("%s\033[K", prompt2);
    }
    // Bounded by the field size because a full field has no terminator.
    std::string text(field, strnlen(field, size));
    if (FieldInput(con_, row, 19, width, text, maxLength, cls)) {
      // The whole field is cleared and at most size-1 bytes copied, so the field always ends in a
      // zero and keeps no old bytes.
      std::memset(field, 0, size);
      std::memcpy(field, text.data(), std::min(text.size(), size - 1));
    }
    if (prompt2) s_.ClearRow(21);
    Value(row, std::string(field, strnlen(field, size)));
  }

  // The record is packed: its numbers are passed by value and given back.
  uint32_t EditNumber(uint32_t value, int row) {
    s_.Goto(20, 1);
    s_.Printf("The users security may have 9 characters maximum. Range 0 to %u\033[K", 4294967295u);
    std::string text = std::to_string(value);
    if (FieldInput(con_, row, 19, 10, text, 10, kDigits))
      value = static_cast<uint32_t>(std::min<unsigned long long>(std::strtoull(text.c_str(), nullptr, 10), UINT32_MAX));
    Value(row, std::to_string(value));
    return value;
  }

  uint32_t EditFlags(uint32_t value, int row) {
    s_.Goto(20, 1);
    s_.Write("The user flags are 32 units in length.  X=flag ON,  -=Flag OFF\033[K");
    std::string text = FlagsToText(value);
    if (FieldInput(con_, row, 19, 32, text, 32, kFixed | kFlags)) value = TextToFlags(text);
    Value(row, FlagsToText(value));
    return value;
  }

  uint32_t EditDate(uint32_t value, int row, const char* prompt) {
    s_.Goto(20, 1);
    s_.Printf("%s\033[K", prompt);
    const std::string shown = DateMmDdYy(value);
    std::string text = shown;
    // A date left as it was keeps its value (and its time of day).
    if (FieldInput(con_, row, 19, 8, text, 8, kDate) && text != shown) {
      // A date that fails to parse or to convert keeps the old value without notice.
      if (auto d = ParseDate(text, CurrentYear()))
        if (auto t = LocalMidnight(*d)) value = *t;
    }
    Value(row, DateMmDdYy(value));
    return value;
  }

  void EditPassword() {
    s_.Goto(20, 1);
    s_.Write("Enter a new password. Your input will be hidden from view.\033[K");
    s_.Goto(21, 1);
    s_.Write("To abort press enter with no input\033[K");
    std::string first;
    // Cancel or empty input aborts with the record unchanged.
    if (!FieldInput(con_, 4, 24, 35, first, 35, kAlnum | kHidden) || first.empty()) return ClearPassword();
    s_.Goto(20, 1);
    s_.Write("\033[1;5mRe-Enter password to verify\033[0;1m\033[K\033[0m");
    std::string second;
    if (!FieldInput(con_, 4, 24, 35, second, 35, kAlnum | kHidden) || second.empty()) return ClearPassword();
    uint32_t a1, a2, b1, b2;
    PasswordCheckWords(first, &a1, &a2);
    PasswordCheckWords(second, &b1, &b2);
    if (a1 != b1) {
      ClearPassword();
      Notice(con_, "Passwords did not match!");
      return;
    }
    // Only the two check words are stored, not the password; row 17 then shows the new change
    // date.
    rec_.passwordCheck1 = a1;
    rec_.passwordCheck2 = a2;
    rec_.passwordChanged = Now();
    ClearPassword();
    s_.Goto(20, 1);
    s_.Write("Password has been changed\033[K");
    s_.Flush();
    con_.Pause(2000);
    Value(17, DateMmDdYy(rec_.passwordChanged));
  }

  void ClearPassword() {
    s_.Goto(4, 24);
    s_.Write("\033[K");
  }

  void EditGroup() {
    for (;;) {
      s_.Goto(20, 1);
      s_.Write("Enter full group name or number or L)ist groups\033[K");
      std::string text;
      // Cancelling leaves the group as it was.
      if (!FieldInput(con_, 20, 50, 25, text, 40, kText)) return;
      text = TrimBlanks(text);
      // L lists the groups, repaints the screen and asks again.
      if (text == "L" || text == "l") {
        GroupsList(con_, config_.groups);
        s_.Clear();
        DrawLabels1();
        DrawValues1();
        continue;
      }
      const GroupRecord* g = nullptr;
      // A leading digit selects by number through strtol, so "12abc" picks group 12; any other
      // text is matched as a name.
      if (!text.empty() && text[0] >= '0' && text[0] <= '9')
        g = config_.GroupByNumber(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
      else
        g = config_.GroupByName(text);
      if (g)
        rec_.group = static_cast<uint32_t>(g->number);
      else
        g = config_.GroupByNumber(static_cast<int32_t>(rec_.group));
      if (!g) return;
      ApplyGroup(rec_, *g, true);
      DrawValues1();
      return;
    }
  }

  void EditField1(int key) {
    switch (key) {
      case 'A': EditNameField(rec_.name, 2, "The users name may have 35 characters maximum"); break;
      case 'B': EditNameField(rec_.handle, 3, "The users handle may have 35 characters maximum"); break;
      case 'C': EditPassword(); break;
      case 'D': EditText(rec_.address1, sizeof rec_.address1, 5, 59, 59, kText, "The users address may have 59 characters maximum"); break;
      case 'E': EditText(rec_.address2, sizeof rec_.address2, 6, 59, 59, kText, "The users address may have 59 characters maximum"); break;
      case 'F': EditText(rec_.address3, sizeof rec_.address3, 7, 59, 59, kText, "The users address may have 59 characters maximum"); break;
      case 'G': EditText(rec_.city, sizeof rec_.city, 8, 19, 19, kText, "The users city may have 19 characters maximum"); break;
      case 'H': EditText(rec_.state, sizeof rec_.state, 9, 4, 4, kAlpha, "The users state may have 4 characters maximum"); break;
      case 'I':
        EditText(rec_.zip, sizeof rec_.zip, 10, 9, 9, kText, "The users zip/postal code may have 9 characters maximum",
                 "For a 9 digit ZIP please leave out the '-'");
        break;
      case 'J': rec_.security1 = EditNumber(rec_.security1, 11); break;
      case 'K': rec_.security2 = EditNumber(rec_.security2, 12); break;
      case 'L': rec_.flagSet1 = EditFlags(rec_.flagSet1, 13); break;
      case 'M': rec_.flagSet2 = EditFlags(rec_.flagSet2, 14); break;
      case 'N': rec_.lastCall = EditDate(rec_.lastCall, 15, "Input last logon date in the format MM/DD/YY"); break;
      case 'O': rec_.expiry = EditDate(rec_.expiry, 16, "Input expiration date in the format MM/DD/YY"); break;
      case 'P':
        rec_.passwordChanged = EditDate(rec_.passwordChanged, 17, "Input last password change date in the format MM/DD/YY");
        break;
      case 'Q': EditGroup(); break;
      default: break;
    }
  }

  // ---- page 2 ----

  void DrawPage2() {
    s_.Clear();
    s_.Goto(1, 1);
    s_.Write("\033[1mUser Editor (page 2)\033[0m");
    DrawHeader();
    Label(2, 'A', "Voice Phone:");
    Label(3, 'B', "Data Phone:");
    Label(4, 'C', "Business Phone:");
    Label(5, 'D', "FAX Phone:");
    Value(2, std::string(FieldText(rec_.voicePhone)));
    Value(3, std::string(FieldText(rec_.dataPhone)));
    Value(4, std::string(FieldText(rec_.businessPhone)));
    Value(5, std::string(FieldText(rec_.faxPhone)));
  }

  void Page2() {
    DrawPage2();
    for (;;) {
      s_.Goto(20, 1);
      s_.Write("Press ESCape to exit page 2. R)edraw screen. or Letter of object to change\033[K\r");
      s_.Goto(21, 1);
      s_.Write("Press ! to toggle user as deleted, $ to save user info\033[K");
      s_.ClearRow(22);
      s_.Flush();
      const int key = UpperKey(con_.GetKey());
      // Every key but Escape, ! and $ shows the edit-key help first.
      if (key != kKeyEscape && key != '!' && key != '$') ShowEditKeys(s_);
      switch (key) {
        case kKeyEscape: return;
        case 'R': DrawPage2(); break;
        case '!': ToggleDeleted(); break;
        case '$':
          // On failure Store shows its own message; page 2 is redrawn either way.
          Store();
          DrawPage2();
          break;
        case 'A': EditText(rec_.voicePhone, sizeof rec_.voicePhone, 2, 20, 20, kText, "The users voice phone number may have 20 characters maximum"); break;
        case 'B': EditText(rec_.dataPhone, sizeof rec_.dataPhone, 3, 20, 20, kText, "The users data phone number may have 20 characters maximum"); break;
        case 'C': EditText(rec_.businessPhone, sizeof rec_.businessPhone, 4, 20, 20, kText, "The users business phone number may have 20 characters maximum"); break;
        case 'D': EditText(rec_.faxPhone, sizeof rec_.faxPhone, 5, 20, 20, kText, "The users FAX phone number may have 20 characters maximum"); break;
        default: break;
      }
    }
  }

  Console& con_;
  Screen& s_;
  const EditorConfig& config_;
  UserEditorMemory& memory_;
  UserHandle* h_;
  // Working copy that every edit changes.
  UserRecord rec_{};
  // Last state read or written; Store's key diff depends on it matching disk.
  UserRecord stored_{};
  // Byte offset of rec_ in the base, or -1 while adding.
  int32_t offset_ = -1;
  uint32_t count_ = 0;
  // Number to return to when a new user is abandoned.
  uint32_t previousNumber_ = 1;
  bool newUser_ = false;
  // Set by a failed Load; blocks Store until another record is loaded or a user is added.
  bool readFailed_ = false;
};

// USERCLOSE however the editor is left (the end of the input included).
struct UserBaseCloser {
  UserHandle* h;
  // Declared only after a successful open, so every later return closes the base.
  ~UserBaseCloser() { USERCLOSE(h); }
};

}  // namespace

// Character i is 'X' when bit i is set, least significant first; flags 5 gives "X-X" followed by
// 29 dashes.
std::string FlagsToText(uint32_t flags) {
  std::string t(32, '-');
  for (int i = 0; i < 32; ++i)
    if (flags & (1u << i)) t[static_cast<size_t>(i)] = 'X';
  return t;
}

// Inverse of FlagsToText: only 'X' sets a bit, short text leaves the higher bits clear and
// characters past 32 are ignored.
uint32_t TextToFlags(const std::string& text) {
  uint32_t v = 0;
  for (size_t i = 0; i < 32 && i < text.size(); ++i)
    if (text[i] == 'X') v |= 1u << i;
  return v;
}

// Upper-casing first makes both words case-insensitive. For "ab": check1 comes from "AB", and
// check2 is the checksum of "BA" plus the length 2.
void PasswordCheckWords(const std::string& password, uint32_t* check1, uint32_t* check2) {
  const std::string upper = plat::AsciiUpper(password);
  std::string reversed(upper.rbegin(), upper.rend());
  *check1 = userbase::Crc32Upper(std::string_view(upper));
  *check2 = userbase::Crc32Upper(std::string_view(reversed)) + static_cast<uint32_t>(upper.size());
}

// Upload, download and bank limits are always copied; time and security only when the group's
// flags say so. Flag sets are replaced under kGroupReplacesFlags and otherwise OR-ed in only when
// addFlags is true; NewUserDefaults passes false, EditGroup true.
void ApplyGroup(UserRecord& rec, const GroupRecord& g, bool addFlags) {
  rec.maxUlk = static_cast<uint32_t>(g.maxUlk);
  rec.maxDlk = static_cast<uint32_t>(g.maxDlk);
  rec.maxBank = static_cast<uint16_t>(g.maxBank);
  if (g.flags & kGroupSetsTime) {
    rec.timePerCall = static_cast<uint32_t>(g.timePerCall);
    rec.timePerDay = static_cast<uint32_t>(g.timePerDay);
  }
  if (g.flags & kGroupSetsSecurity) {
    rec.security1 = static_cast<uint32_t>(g.security1);
    rec.security2 = static_cast<uint32_t>(g.security2);
  }
  if (g.flags & kGroupReplacesFlags) {
    rec.flagSet1 = static_cast<uint32_t>(g.flagSet1);
    rec.flagSet2 = static_cast<uint32_t>(g.flagSet2);
  } else if (addFlags) {
    rec.flagSet1 |= static_cast<uint32_t>(g.flagSet1);
    rec.flagSet2 |= static_cast<uint32_t>(g.flagSet2);
  }
}

void NewUserDefaults(UserRecord& rec, const EditorConfig& config, uint32_t now) {
  const BbsConfig& c = config.bbs;
  // Every date starts at now; an expiry of 30 days gives now + 2592000 seconds, with the sum
  // wrapping at 32 bits.
  rec.firstCall = rec.lastCall = rec.created = rec.passwordChanged = now;
  rec.expiry = now + static_cast<uint32_t>(c.U16(cfg::kExpiryDays)) * 86400u;
  rec.newUserValue558 = c.U32(cfg::kValue558);
  rec.newUserValue562 = c.U32(cfg::kValue562);
  rec.value574 = rec.value586 = 1;
  std::memset(rec.zeroed598, 0, sizeof rec.zeroed598);
  rec.timePerDay = c.U16(cfg::kTimePerDay);
  rec.timePerCall = c.U16(cfg::kTimePerCall);
  rec.maxUlk = c.U32(cfg::kMaxUlk);
  rec.maxDlk = c.U32(cfg::kMaxDlk);
  rec.maxBank = c.U16(cfg::kMaxBank);
  rec.value622 = 0;
  rec.word535 = 0;
  rec.security1 = c.U32(cfg::kSecurity1);
  rec.security2 = c.U32(cfg::kSecurity2);
  rec.flagSet1 = c.U32(cfg::kFlagSet1);
  rec.flagSet2 = c.U32(cfg::kFlagSet2);
  rec.word654 = rec.word656 = 1;
  rec.group = c.U32(cfg::kGroup);
  // Group 0, or a number not in the configuration, leaves the configured defaults as they are.
  if (rec.group != 0)
    if (const GroupRecord* g = config.GroupByNumber(static_cast<int32_t>(rec.group))) ApplyGroup(rec, *g, false);
}

// Returns 0 on every path; failures are shown and paused so the user can read them.
int UserEditor(Console& con, const EditorConfig& config, UserEditorMemory& memory) {
  Screen& s = con.screen;
  s.Write("Kandrel: UserFileEditor\r\n");
  UserHandle* h = nullptr;
  if (USEROPEN(userbase::kUsersFileName, &h) != USER_OK || h == nullptr) {
    s.Write("Unable to open userbase\r\n");
    s.Flush();
    con.Pause(1500);
    return 0;
  }
  UserBaseCloser closer{h};
  if (USERCOUNT(h, userbase::kUserRecordSize) == 0) {
    s.Write("Userbase has no users!\r\n");
    s.Flush();
    con.Pause(1500);
    return 0;
  }
  UserScreen screen(con, config, memory, h);
  screen.Run();
  return 0;
}

}  // namespace kandrel
