#include "chat/ombrel/Ombrel.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "chat/ombrel/ChatServer.h"
#include "platform/Clock.h"
#include "platform/CodePage437.h"
#include "platform/Errors.h"
#include "platform/FdIo.h"
#include "platform/NamedSem.h"
#include "platform/Terminal.h"

namespace ombrel {

namespace {

std::atomic<bool> gStop{false};

void OnStopSignal(int) { gStop = true; }

// The console: the screen's and the log's bytes in code page 437, given to
// a UTF-8 terminal as UTF-8.
class Console {
 public:
  Console() : utf8_(plat::LocaleIsUtf8()) {}
  void Write(std::string_view text) {
    std::lock_guard lock(mu_);
    const std::string out = utf8_ ? plat::Cp437ToUtf8(text) : std::string(text);
    (void)plat::WriteAll(STDOUT_FILENO, out.data(), out.size());  // the status screen only
  }

 private:
  bool utf8_;
  std::mutex mu_;
};

void SleepUnlessStopped(uint32_t ms) {
  for (uint32_t slept = 0; slept < ms && !gStop; slept += 64) plat::SleepMs(64);
}

// Keys, one at a time: Q or Esc ends the program, N and P show the pages.
void KeyboardLoop(ChatServer& server, std::atomic<bool>& quit) {
  plat::ConsoleKeys keys(STDIN_FILENO, plat::LocaleIsUtf8());
  while (!gStop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int key = keys.Get();
    if (key < 0) return;  // no more keys; the server goes on
    if (key == 'Q' || key == 'q' || key == 27) {
      quit = true;
      gStop = true;
      return;
    }
    if (key == 'N' || key == 'n') server.Repaint(2);
    if (key == 'P' || key == 'p') server.Repaint(1);
    SleepUnlessStopped(1024);
  }
}

}  // namespace

int RunOmbrel(int argc, const char* const* argv) {
  const Options options = ParseOptions(argc, argv);
  Console console;

  plat::NamedMutex running;
  const plat::ApiRet rc = running.Create("\\SEM32\\ChatServerOnline", true);
  if (rc == plat::kDuplicateName) {
    console.Write("Ombrel Already Running\r\n");
    return -1;
  }
  if (rc != plat::kNoError) {
    fprintf(stderr, "Ombrel: cannot create \\SEM32\\ChatServerOnline (error %u)\n", rc);
    return 1;
  }

  OmbrelLog log;
  log.SetVerbose(options.verbose);
  if (options.echoLog) log.SetConsole([&console](std::string_view line) { console.Write(line); });
  if (!log.Open(options.logPath)) fprintf(stderr, "Ombrel: cannot open %s; the log is lost\n", options.logPath.c_str());

  std::unique_ptr<StatusScreen> screen;
  if (options.screen) {
    screen = std::make_unique<StatusScreen>([&console](std::string_view text) { console.Write(text); });
    screen->Paint(1);
  }

  signal(SIGPIPE, SIG_IGN);
  plat::RawMode raw;
  if (options.screen) raw.Enter(STDIN_FILENO);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  OmbrelService service(options, log, screen.get());
  if (const uint32_t err = service.Listen(); err != 0) {
    log.Write("Cannot listen on TCP port %u (error %u)", options.port, err);
    fprintf(stderr, "Ombrel: cannot listen on TCP port %u (error %u)\n", options.port, err);
    return 1;
  }
  log.Write("Ombrel listening on TCP port %u", service.port());

  std::atomic<bool> quit{false};
  std::thread keyboard([&] { KeyboardLoop(service.server(), quit); });
  service.Run(gStop);
  service.Stop();
  gStop = true;
  keyboard.join();
  if (quit) console.Write("\033[24;1H\r\n\n");
  log.Write("Ombrel ends");
  return 0;
}

}  // namespace ombrel
