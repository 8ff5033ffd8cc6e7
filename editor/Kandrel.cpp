#include "editor/Kandrel.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "editor/FileBaseEditor.h"
#include "editor/Keyboard.h"
#include "editor/UserEditor.h"
#include "platform/Clock.h"
#include "platform/CodePage437.h"
#include "platform/Terminal.h"

namespace kandrel {

bool LoadEditorConfig(EditorConfig& config, const std::function<void(const std::string&)>& report) {
  const bool areasRead = FileAreasLoad(kFileAreasFile, config.fileAreas, report) != -2;
  config.directories = LoadDirectoryTable();
  config.bbs.Load(report);
  const bool groupsRead = GroupsLoad(kGroupsFile, config.groups, report) != -2;
  return areasRead && groupsRead;
}

int MainMenu(Console& con, const EditorConfig& config) {
  Screen& s = con.screen;
  UserEditorMemory users;
  FileEditorMemory files;
  for (;;) {
    s.Clear();
    s.Goto(1, 1);
    s.Write("\033[1mVantriVorex System Editor\033[0m\r\n\r\n");
    static const char* const items[] = {"General BBS Info", "User Editor (File)", "User Editor (On-line)", "Line Editor",
                                        "File Editor"};
    for (int i = 0; i < 5; ++i) s.Printf("[\033[1m%c\033[0m] %s\r\n", 'A' + i, items[i]);
    s.Write("\r\nPress \033[1mESC\033[0m or \033[0m[\033[1mX\033[0m] to exit editor\r");
    s.Flush();
    const int key = UpperKey(con.GetKey());
    if (key == 'X' || key == kKeyEscape) return 0;
    if (key == 'B') UserEditor(con, config, users);
    if (key == 'E') FileBaseEditor(con, config, files);
  }
}

namespace {

// A terminal smaller than the screens is told so once; the screens keep their
// 80 by 24 layout.
void CheckTerminalSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return;
  if (ws.ws_col < 80 || ws.ws_row < 24)
    std::fprintf(stderr, "Kandrel: the terminal has %u columns and %u rows; its screens need 80 by 24.\n", ws.ws_col,
                 ws.ws_row);
}

// The editors give Ctrl-C, Ctrl-Z, Ctrl-\\ and friends their own meanings
// (page down, save...): the terminal must hand them over as keys. The
// settings RawMode saved still come back at every exit and on signals.
void KeepControlKeys(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

int RunKandrel(int argc, char** argv) {
  (void)argv;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  auto report = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  EditorConfig config;
  if (!LoadEditorConfig(config, report)) {
    // Editing with a part of the areas or groups would show areas that are
    // there as missing, and the records in them as astray.
    std::fprintf(stderr, "Kandrel: a list of the BBS could not be read whole (see above); nothing is edited.\n");
    return 2;
  }

  const bool fromStdin = argc > 1;
  const bool utf8 = plat::LocaleIsUtf8();
  plat::RawMode raw;
  if (!fromStdin) {
    if (!isatty(STDIN_FILENO)) {
      std::fprintf(stderr, "Kandrel: standard input is no terminal; give any argument to read keys from it.\n");
      return 1;
    }
    raw.Enter(STDIN_FILENO);
    KeepControlKeys(STDIN_FILENO);
    CheckTerminalSize(STDOUT_FILENO);
  }
  Screen screen(STDOUT_FILENO, utf8 && isatty(STDOUT_FILENO));
  Keyboard keyboard(std::make_unique<FdKeySource>(STDIN_FILENO, utf8 && !fromStdin));
  keyboard.Start();
  Console con{screen, keyboard, [](uint32_t ms) { plat::SleepMs(ms); }};
  try {
    MainMenu(con, config);
  } catch (const InputEnded&) {
    // The keys ran out: every screen was left without saving.
  }
  screen.Write("\033[0m\r\n");
  screen.Flush();
  keyboard.Stop();
  raw.Leave();
  return 0;
}

}  // namespace kandrel
