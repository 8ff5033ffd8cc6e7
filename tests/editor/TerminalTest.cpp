// The real program in a real terminal: tmux runs kandrel on a temporary BBS
// folder, the test types with send-keys, reads the screen with
// capture-pane, and checks the files afterwards through Bastil.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "EditorFixture.h"
#include "EditorTestSupport.h"
#include "FileBaseFixture.h"
#include "filebase/Zarn.h"
#include "platform/Path.h"

namespace {

using namespace edtest;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One tmux server of its own (socket in the test's folder), one window of
// 80 by 25 running kandrel in the BBS folder.
class TmuxKandrel {
 public:
  explicit TmuxKandrel(const BbsDir& bbs) : socket_(bbs / "tmux.sock"), bbs_(bbs) {
    const std::string cmd = "cd " + Quote(bbs.path()) + " && exec env VIPC=" + Quote(bbs / "IPC") +
                            " LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm " + Quote(KANDREL_PATH) + " 2>" +
                            Quote(bbs / "stderr.txt");
    const std::string tmux = "tmux -S " + Quote(socket_) + " -f /dev/null new-session -d -x 80 -y 25 " + Quote(cmd);
    started_ = std::system(tmux.c_str()) == 0;
    if (started_) std::system(("tmux -S " + Quote(socket_) + " set-option -g remain-on-exit on >/dev/null 2>&1").c_str());
  }
  ~TmuxKandrel() {
    std::system(("tmux -S " + Quote(socket_) + " kill-server >/dev/null 2>&1").c_str());
    ::unlink(socket_.c_str());
  }
  bool started() const { return started_; }

  // Literal text.
  void Type(const std::string& text) {
    std::system(("tmux -S " + Quote(socket_) + " send-keys -l -t 0 " + Quote(text)).c_str());
  }
  // tmux key names ("Escape", "Enter", "Right", "C-z").
  void Key(const std::string& name) { std::system(("tmux -S " + Quote(socket_) + " send-keys -t 0 " + name).c_str()); }

  std::string Screen() { return RunCapture("tmux -S " + Quote(socket_) + " capture-pane -p -t 0 2>/dev/null"); }

  // Waits until the screen shows the text (up to 60 s under load).
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      last_ = Screen();
      if (last_.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the program has ended (the pane is dead).
  bool WaitEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (RunCapture("tmux -S " + Quote(socket_) + " display-message -p -t 0 '#{pane_dead}' 2>/dev/null").find('1') == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const std::string& last() const { return last_; }

 private:
  std::string socket_;
  const BbsDir& bbs_;
  bool started_ = false;
  std::string last_;
};

TEST(KandrelTerminal, MainMenuAndUserCreatedFoundRenamedSaved) {
  BbsDir bbs;
  AddUsers({MakeUser("Alice Able", "Ace"), MakeUser("Bob Baker")});
  TmuxKandrel t(bbs);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor("VantriVorex System Editor")) << t.last();
  const std::string menu = t.Screen();
  EXPECT_NE(menu.find("[B] User Editor (File)"), std::string::npos) << menu;
  EXPECT_NE(menu.find("[E] File Editor"), std::string::npos) << menu;
  EXPECT_NE(menu.find("Press ESC or [X] to exit editor"), std::string::npos) << menu;

  t.Type("b");
  ASSERT_TRUE(t.WaitFor("User Editor (page 1)")) << t.last();
  ASSERT_TRUE(t.WaitFor("Alice Able")) << t.last();
  // A new user: "@", a name, "$".
  t.Type("@");
  ASSERT_TRUE(t.WaitFor("<New User>")) << t.last();
  t.Type("A");
  ASSERT_TRUE(t.WaitFor("ENTER=Done")) << t.last();
  t.Type("Zed Zulu");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Zed Zulu")) << t.last();
  t.Type("$");
  ASSERT_TRUE(t.WaitFor("(#3)")) << t.last();
  // Back to the first user, then find the new one by name.
  t.Type("<<");
  ASSERT_TRUE(t.WaitFor("(#1)")) << t.last();
  t.Type("s");
  ASSERT_TRUE(t.WaitFor("Please input the full name")) << t.last();
  t.Type("zed zulu");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("(#3)")) << t.last();
  // Rename it: the cursor keys of the terminal reach the field as console
  // keys (End of the text, then Backspace over "Zulu").
  t.Type("a");
  ASSERT_TRUE(t.WaitFor("ENTER=Done")) << t.last();
  for (int i = 0; i < 8; ++i) t.Key("Right");
  for (int i = 0; i < 4; ++i) t.Key("BSpace");
  t.Type("Zebra");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("Zed Zebra")) << t.last();
  t.Type("$");
  const std::string page = t.Screen();
  EXPECT_NE(page.find("[A] Real Name:    Zed Zebra"), std::string::npos) << page;
  EXPECT_NE(page.find("[L] Sec. Flags 1: --------------------------------"), std::string::npos) << page;
  t.Key("Escape");
  ASSERT_TRUE(t.WaitFor("VantriVorex System Editor")) << t.last();
  t.Type("x");
  ASSERT_TRUE(t.WaitEnded());

  userbase::UserRecord r{};
  int32_t at = -1;
  ASSERT_TRUE(FindUser("Zed Zebra", &r, &at));
  EXPECT_EQ(at, 2 * static_cast<int32_t>(userbase::kUserRecordSize));
  EXPECT_FALSE(FindUser("Zed Zulu", nullptr));
  EXPECT_EQ(uint32_t{r.timePerDay}, 45u);
  EXPECT_EQ(UserCount(), 3u);
  // The missing configuration was reported, not made.
  EXPECT_NE(plattest::ReadFile(bbs / "stderr.txt").find("\"BBS_Configuration\" not found"), std::string::npos);
  EXPECT_FALSE(plat::FileExists(bbs / "BBS_Configuration"));
}

TEST(KandrelTerminal, FileRecordEditedAndDescriptionChanged) {
  BbsDir bbs;
  AddUsers({MakeUser("Alice Able")});
  filebasetest::MakeStandardBase(bbs.path());
  TmuxKandrel t(bbs);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.WaitFor("VantriVorex System Editor")) << t.last();
  t.Type("e");
  ASSERT_TRUE(t.WaitFor("File System Editor")) << t.last();
  EXPECT_NE(t.Screen().find("[H] Edit a file record"), std::string::npos);
  t.Type("h");
  ASSERT_TRUE(t.WaitFor("File Name:")) << t.last();
  t.Type("readme.txt");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("File Area:")) << t.last();
  t.Type("1");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("File Record Editor")) << t.last();
  ASSERT_TRUE(t.WaitFor("Upload Date:  December 31, 1999")) << t.last();
  // Toggle "Free File", then the description: a line in front of the old
  // first one, saved with Ctrl-Z.
  t.Type("k");
  ASSERT_TRUE(t.WaitFor("Free File:    Yes")) << t.last();
  t.Type("o");
  ASSERT_TRUE(t.WaitFor("Description for: README.TXT")) << t.last();
  ASSERT_TRUE(t.WaitFor("Read me first")) << t.last();
  const std::string editor = t.Screen();
  // Code page 437 rules drawn as UTF-8 box lines.
  EXPECT_NE(editor.find("\u2550\u2550\u2550\u2550"), std::string::npos) << editor;
  EXPECT_NE(editor.find("-=End of Description=-"), std::string::npos) << editor;
  t.Type("Checked by the sysop");
  t.Key("Enter");
  ASSERT_TRUE(t.WaitFor("[  2:1 ]")) << t.last();
  t.Key("C-z");
  ASSERT_TRUE(t.WaitFor("File Record Editor")) << t.last();
  t.Type("$");
  // The save's lines are drawn over by the prompts at once: the base itself
  // tells when it is done (another program may read it meanwhile).
  ASSERT_EQ(ZARNINIT(), 0u);
  const std::string expected = "Checked by the sysop\nRead me first\n\n;not a header\n:not dead\n";
  std::vector<char> desc(ZARN_DESCRIPTION_SIZE, '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    FileBaseHandle* h = nullptr;
    ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
    const bool found = ZARNFINDEXACT(h, "README.TXT", 1) == 0;
    if (found) ZARNGETFILEDESCRIPTION(h, desc.data());
    ZARNCLOSE(h);
    if (found && expected == desc.data()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(expected, desc.data());
  t.Key("Escape");
  ASSERT_TRUE(t.WaitFor("File System Editor")) << t.last();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitFor("VantriVorex System Editor")) << t.last();
  t.Key("Escape");
  ASSERT_TRUE(t.WaitEnded());

  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ASSERT_EQ(ZARNFINDEXACT(h, "README.TXT", 1), 0u);
  ZARNGETFILEDESCRIPTION(h, desc.data());
  EXPECT_EQ(expected, desc.data());
  EXPECT_EQ(ZARNGETFREEFILE(h), 1);
  // The other README.TXT (area 10000) kept its own description.
  ASSERT_EQ(ZARNFINDEXACT(h, "README.TXT", 10000), 0u);
  ZARNGETFILEDESCRIPTION(h, desc.data());
  EXPECT_STREQ(desc.data(), "Far area\n");
  ZARNCLOSE(h);
  ZARNDEINIT();
}

TEST(KandrelTerminal, KeysFromStandardInputAndItsEnd) {
  // Any argument: keys come from standard input; its end ends the program
  // instead of leaving it spinning on key 255.
  BbsDir bbs;
  AddUsers({MakeUser("Alice Able")});
  std::string keys = "b>G";
  for (int i = 0; i < 11; ++i) keys += "\033[3~";  // Delete, as a terminal sends it
  plattest::WriteFile(bbs / "keys.txt", keys + "Paris\r$");
  const std::string cmd = "cd " + Quote(bbs.path()) + " && VIPC=" + Quote(bbs / "IPC") + " timeout 20 " +
                          Quote(KANDREL_PATH) + " keys < keys.txt > out.txt 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  userbase::UserRecord r{};
  ASSERT_TRUE(FindUser("Alice Able", &r));
  EXPECT_EQ(userbase::FieldText(r.city), "Paris");
  EXPECT_NE(plattest::ReadFile(bbs / "out.txt").find("User Editor (page 1)"), std::string::npos);
}

}  // namespace
