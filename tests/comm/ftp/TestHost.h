// A small FTP host for the tests and the benchmark: it serves one folder
// through the library's callbacks, to one user with one password. Every
// path a client names is taken relative to the session's current folder and
// kept inside the served folder through the library's FtpResolvePath
// ("/.." stays "/"; a link that leads out, or nowhere, is refused).
#pragma once
#include <atomic>
#include <climits>
#include <functional>
#include <string>

#include "ftp/Welkaftp.h"

namespace ftptest {

class TestHost {
 public:
  TestHost(std::string root, std::string user, std::string password);

  // The table to hand to FTP() or a Server.
  const FtpHostTable* Table() const { return &bound_.table; }
  const std::string& Root() const { return root_; }

  // Knobs for the reply-table tests. open: the open callback's answer;
  // userResult/passResult: answers in place of the real check (kCheck: check).
  static constexpr int kCheck = INT_MIN;
  std::atomic<int> openResult{0};
  std::atomic<int> userResult{kCheck};
  std::atomic<int> passResult{kCheck};
  // What the callbacks saw: counts, and whether a password was left behind
  // in the session's record or line buffer after the PASS callback.
  std::atomic<int> opens{0}, closes{0}, passCalls{0}, userCalls{0};
  std::atomic<bool> passwordLeftBehind{false};
  // When set (before the clients come), RETR and STOR hand this path to the
  // library whatever the client named: a way to files that fail.
  std::string transferPathOverride;
  // When set (before the clients come), runs after RETR or STOR has
  // resolved the client's path and before the library gets it: the moment
  // a local user might change the folder under the check.
  std::function<void()> betweenCheckAndOpen;
  // Lines of the PWD reply (the last one names the folder).
  std::atomic<int> pwdLines{1};

  // The path inside the served folder that `arg` names from `cwd` (both
  // with '/' separators, cwd absolute); empty when it would lead outside.
  std::string Resolve(const std::string& cwd, const std::string& arg) const;
  // The virtual form ("/a/b") of a folder inside the root.
  static std::string Join(const std::string& cwd, const std::string& arg);

  bool CheckLogin(const char* user, const char* password) const;
  const std::string& Secret() const { return password_; }
  // Whether USER hands back a reply function (for results 1, 3 and 5).
  // Set it while no session is at its login.
  void UseLoginReplyFunctions(bool on = true);

 private:
  std::string root_, user_, password_;
  // The table with the host behind it: a session's record points at the
  // table, and the open callback finds its host from there.
  struct Bound {
    FtpHostTable table;
    TestHost* host;
  } bound_;

 public:
  static TestHost* FromTable(const FtpHostTable* table) { return reinterpret_cast<const Bound*>(table)->host; }
};

}  // namespace ftptest
