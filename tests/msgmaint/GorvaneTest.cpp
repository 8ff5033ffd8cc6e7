// Gorvane run as a mail system's pipe delivery runs it: a child process
// without a terminal, the mail written into its standard input through a
// pipe, the exit code read as the delivery's outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "msgmaint/Gorvane.h"
#include "platform/FdIo.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"
#include "support/TempDir.h"
#include "support/TracedChild.h"

namespace {

struct Delivery {
  int exitCode = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

struct MtaRun {
  MtaRun(std::vector<std::string> a, std::string m, std::vector<std::string> e, std::string w,
          rlim_t limit = RLIM_INFINITY)
      : args(std::move(a)), mail(std::move(m)), env(std::move(e)), workDir(std::move(w)), fileSizeLimit(limit) {}
  std::vector<std::string> args;  // after the program name
  std::string mail;
  std::vector<std::string> env;   // NAME=value
  std::string workDir;
  rlim_t fileSizeLimit = RLIM_INFINITY;
  // Writes the mail into the pipe instead of `mail` (large mails, made as they go).
  std::function<void(int fd)> feed;
  // Runs the program under this command (a tracer that fails its calls).
  std::vector<std::string> wrapper;
};

Delivery Deliver(const MtaRun& run) {
  plattest::TempDir scratch;
  const std::string outPath = scratch / "out";
  const std::string errPath = scratch / "err";
  std::vector<std::string> argvStore = run.wrapper;
  argvStore.push_back(GORVANE_PROGRAM);
  argvStore.insert(argvStore.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = run.env;
  envStore.push_back("PATH=/usr/bin:/bin");
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A delivery that stops reading early must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(pipeFds[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!run.workDir.empty() && ::chdir(run.workDir.c_str()) != 0) ::_exit(126);
    if (run.fileSizeLimit != RLIM_INFINITY) {
      // As a mail system with a size limit runs it: writes past it fail.
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit lim{run.fileSizeLimit, run.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  std::thread writer([&] {
    if (run.feed) {
      run.feed(pipeFds[1]);
      ::close(pipeFds[1]);
      return;
    }
    size_t at = 0;
    while (at < run.mail.size()) {
      const ssize_t n = ::write(pipeFds[1], run.mail.data() + at, run.mail.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(pipeFds[1]);
  });
  int status = 0;
  ::waitpid(pid, &status, 0);
  writer.join();
  Delivery d;
  d.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  d.output = plattest::ReadFile(outPath);
  d.errors = plattest::ReadFile(errPath);
  return d;
}

std::vector<std::string> MailFiles(const std::string& dir) { return plat::FindFiles(dir, "*"); }

std::vector<std::string> AllEntries(const std::string& dir) { return plat::FindFiles(dir, "*", plat::FindKind::Both); }

}  // namespace

TEST(Gorvane, ArgumentsAndInput) {
  const struct {
    std::vector<std::string> args;
    std::string mail;
    int exitCode;
    bool file;
    std::string stored;  // with kRefused: what standard error says
  } cases[] = {
      {{}, "From a\nBody\n", gorvane::kRefused, false, "gorvane: no recipient"},
      {{"-f"}, "From a\nBody\n", gorvane::kRefused, false, "gorvane: no recipient"},
      // Nothing behind the first line, or nothing at all: refused, no file.
      {{"-f", "john"}, "From a b\n", gorvane::kRefused, false, "gorvane: the mail for 'john' is empty"},
      {{"-f", "john"}, "From a b", gorvane::kRefused, false, "gorvane: the mail for 'john' is empty"},
      {{"-f", "john"}, "", gorvane::kRefused, false, "gorvane: the mail for 'john' is empty"},
      {{"-f", "john"}, "From a b\n\n", gorvane::kDelivered, true, "\r\n"},
      {{"-f", "john", "extra"}, "From a\nSubject: x\n\nBody\n", gorvane::kDelivered, true, "Subject: x\r\n\r\nBody\r\n"},
      {{"-f", "john"}, "From a\r\nOne\r\nTwo", gorvane::kDelivered, true, "One\r\nTwo"},
      {{"-f", "john"}, "From a\nbare\rcr\n", gorvane::kDelivered, true, "bare\rcr\r\n"},
      {{"-f", "john"}, std::string(30000, 'h') + "\nafter\n", gorvane::kDelivered, true, "after\r\n"},
  };
  for (const auto& c : cases) {
    plattest::TempDir bbs;
    const Delivery d = Deliver({c.args, c.mail, {}, bbs.path()});
    EXPECT_EQ(d.exitCode, c.exitCode) << c.mail.substr(0, 40) << d.output;
    if (c.exitCode == gorvane::kRefused) {
      EXPECT_EQ(d.errors.rfind(c.stored, 0), 0u) << d.errors;
    } else {
      EXPECT_EQ(d.errors, "");
    }
    const auto files = MailFiles(bbs / "IMail");
    ASSERT_EQ(AllEntries(bbs / "IMail").size(), c.file ? 1u : 0u) << c.mail.substr(0, 40);
    if (!c.file) continue;
    EXPECT_EQ(plattest::ReadFile(bbs / ("IMail/" + files[0])), c.stored);
  }
}

TEST(Gorvane, NameUnderVantriAndTheEventPosted) {
  plattest::TempDir bbs;
  plattest::TempDir elsewhere;
  ::setenv("VIPC", (bbs / "IPC").c_str(), 1);
  plat::NamedEvent listening;
  ASSERT_EQ(listening.Create(gorvane::kEventName), 0u);
  // VANTRI alone tells Gorvane where the BBS and its named objects are.
  const Delivery d = Deliver({{"-f", "John.Doe"}, "From x\nHi\n", {"VANTRI=" + bbs.path()}, elsewhere.path()});
  ::unsetenv("VIPC");
  EXPECT_EQ(d.exitCode, 0);
  EXPECT_EQ(d.output, "LSP (Lame Sem Posted)\r\n");
  uint32_t count = 0;
  EXPECT_EQ(listening.Query(&count), 0u);
  EXPECT_EQ(count, 1u);
  const auto files = MailFiles(bbs / "IMail");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("VN[0-9a-f]+\\.001\\.John\\.Doe"))) << files[0];
  EXPECT_TRUE(MailFiles(elsewhere.path()).empty());
}

TEST(Gorvane, NoListenerNoNotice) {
  plattest::TempDir bbs;
  const Delivery d = Deliver({{"-f", "john"}, "From x\nHi\n", {"VIPC=" + (bbs / "IPC")}, bbs.path()});
  EXPECT_EQ(d.exitCode, 0);
  EXPECT_EQ(d.output, "");
  EXPECT_EQ(MailFiles(bbs / "IMail").size(), 1u);
}

// A refused recipient stores nothing and says why on standard error, the
// name shown without its control bytes.
TEST(Gorvane, HostileRecipientsAreRefused) {
  const std::string plain = "is no plain file name";
  const std::pair<std::string, std::string> recipients[] = {
      {"../../x", "the recipient '../../x' " + plain}, {"a/b", "the recipient 'a/b' " + plain},
      {"a\\b", plain}, {"..", plain}, {".", plain}, {"", "the recipient's name is empty"},
      {"x\ny", "the recipient 'x\\x0ay' " + plain}, {"tab\there", "'tab\\x09here'"}, {"c:x", plain},
      {std::string(300, 'r'), "the recipient's name is 300 characters long (at most 200)"}};
  for (const auto& [r, why] : recipients) {
    plattest::TempDir bbs;
    const Delivery d = Deliver({{"-f", r}, "From x\nHi\n", {}, bbs.path() });
    EXPECT_EQ(d.exitCode, gorvane::kRefused) << r;
    EXPECT_NE(d.errors.find(why), std::string::npos) << d.errors;
    EXPECT_EQ(d.errors.find('\n'), d.errors.size() - 1) << d.errors;
    EXPECT_TRUE(MailFiles(bbs / "IMail").empty()) << r;
    EXPECT_EQ(AllEntries(bbs.path()), std::vector<std::string>{}) << r;
  }
}

TEST(Gorvane, ALargeMailArrivesWhole) {
  // In memory: the delivery's flush to disk is not what is measured here.
  plattest::TempDir bbs(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  const std::string line(99, 'm');
  constexpr size_t kLines = 210000;  // 20 MB and more
  MtaRun run{{"-f", "big"}, "", {}, bbs.path()};
  run.feed = [&](int fd) {
    std::string block = "From big\n";
    for (size_t i = 0; i < kLines; ++i) {
      block += line + "\n";
      if (block.size() >= 65536 || i + 1 == kLines) {
        if (!plat::WriteAll(fd, block.data(), block.size())) return;
        block.clear();
      }
    }
  };
  const Delivery d = Deliver(run);
  EXPECT_EQ(d.exitCode, 0);
  const auto files = MailFiles(bbs / "IMail");
  ASSERT_EQ(files.size(), 1u);
  const std::string stored = plattest::ReadFile(bbs / ("IMail/" + files[0]));
  ASSERT_EQ(stored.size(), kLines * (line.size() + 2));
  for (size_t at = 0; at < stored.size(); at += line.size() + 2)
    if (stored.compare(at, line.size() + 2, line + "\r\n") != 0) FAIL() << "line at byte " << at;
}

// A write that fails (the disk full, a size limit) keeps the mail with the
// mail system: a temporary failure, and nothing half-written for the BBS.
TEST(Gorvane, AWriteThatFailsLeavesNothingAndAsksForARetry) {
  plattest::TempDir bbs;
  const Delivery d = Deliver(MtaRun({"-f", "john"}, "From x\n" + std::string(1 << 20, 'z') + "\n", {}, bbs.path(), 64 * 1024));
  EXPECT_EQ(d.exitCode, gorvane::kTryLater);
  EXPECT_TRUE(AllEntries(bbs / "IMail").empty());
}

TEST(Gorvane, AMissingFolderThatCannotBeMadeAsksForARetry) {
  plattest::TempDir bbs;
  plattest::WriteFile(bbs / "IMail", "not a folder");
  const Delivery d = Deliver({{"-f", "john"}, "From x\nHi\n", {}, bbs.path()});
  EXPECT_EQ(d.exitCode, gorvane::kTryLater);
}

// The folder cannot be flushed once the mail has its name: the mail may
// not be on disk, so the mail system keeps it and tries again (a second
// delivery may store it twice, never none); the stored mail stays.
TEST(Gorvane, AFolderFlushThatFailsAsksForARetry) {
  plattest::TempDir bbs;
  ASSERT_EQ(::mkdir((bbs / "IMail").c_str(), 0755), 0);
  MtaRun run({"-f", "john"}, "From x\nHi\n", {}, bbs.path());
  run.wrapper = {"/usr/bin/env", plattest::TracedChildAsanOptions(), "/usr/bin/strace", "-f", "-qq", "-o",
                 "/dev/null", "-P", bbs / "IMail", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"};
  const Delivery d = Deliver(run);
  EXPECT_EQ(d.exitCode, gorvane::kTryLater) << d.errors;
  EXPECT_NE(d.errors.find("may not be on disk"), std::string::npos) << d.errors;
  EXPECT_EQ(MailFiles(bbs / "IMail").size(), 1u);
}

// Deliveries close together never share a file, whatever the clock says.
TEST(Gorvane, DeliveriesInTheSameMillisecondGetTheirOwnFiles) {
  plattest::TempDir bbs;
  std::vector<std::thread> runs;
  for (int i = 0; i < 12; ++i)
    runs.emplace_back([&, i] { Deliver({{"-f", "same"}, "From x\nmail " + std::to_string(i) + "\n", {}, bbs.path()}); });
  for (auto& t : runs) t.join();
  // In one process the counter certainly repeats.
  plattest::ScopedIpcDir ipc;
  const char* const old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(bbs.path().c_str()), 0);
  for (int i = 12; i < 16; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string mail = "From x\nmail " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(fds[1], mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
    ::close(fds[1]);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    EXPECT_EQ(gorvane::GorvaneRun({"-f", "same"}, fds[0], devnull), 0);
    std::fclose(devnull);
    ::close(fds[0]);
  }
  (void)!::chdir(old);
  std::free(const_cast<char*>(old));
  std::set<std::string> bodies;
  for (const auto& f : MailFiles(bbs / "IMail")) bodies.insert(plattest::ReadFile(bbs / ("IMail/" + f)));
  EXPECT_EQ(bodies.size(), 16u);
  EXPECT_EQ(MailFiles(bbs / "IMail").size(), 16u);
}

// What killed or failed deliveries left (partial copies under the hidden
// name) goes with the next delivery; the hidden file of a delivery still at
// work (it holds its lock) stays.
TEST(Gorvane, LeftoversOfKilledDeliveriesGoWithTheNext) {
  plattest::TempDir bbs;
  ASSERT_EQ(plat::MakeDirectories(bbs / "IMail"), 0);
  plattest::WriteFile(bbs / "IMail/.incoming.Ab12Cd", "Subject: half a mail\r\n");
  plattest::WriteFile(bbs / "IMail/.incoming.Zz99Yy", "Subject: a mail on its way\r\n");
  const int held = ::open((bbs / "IMail/.incoming.Zz99Yy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const Delivery d = Deliver({{"-f", "john"}, "From x\nHi\n", {}, bbs.path()});
  ::close(held);
  EXPECT_EQ(d.exitCode, gorvane::kDelivered) << d.output;
  EXPECT_FALSE(plat::FileExists(bbs / "IMail/.incoming.Ab12Cd"));
  EXPECT_TRUE(plat::FileExists(bbs / "IMail/.incoming.Zz99Yy"));
  EXPECT_EQ(plat::FindFiles(bbs / "IMail", "VN*").size(), 1u);
}
