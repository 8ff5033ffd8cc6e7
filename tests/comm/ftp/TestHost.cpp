/*
 * Implements the FTP host callbacks behind TestHost. The constructor binds them into a table
 * wrapped with a back pointer, so the open callback can recover its TestHost from the session's
 * table pointer. Open allocates a HostSession holding the host and a virtual current folder. Every
 * later callback receives it as the opaque handle, and close deletes it. Callbacks that take a
 * path pass it through Resolve first and answer no-permission when it comes back empty. Public
 * knobs on the host (forced results, path override, a hook, PWD line count) steer the answers, and
 * counters record the calls.
 */
#include "TestHost.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace ftptest {

namespace {

namespace fs = std::filesystem;

// One session's state: its host and its virtual current folder.
struct HostSession {
  TestHost* host;
  std::string cwd = "/";
};

// Valid only for handles created by OnOpen.
HostSession* H(void* h) { return static_cast<HostSession*>(h); }

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ListLine(const std::string& dir, const std::string& name) {
  struct stat st {};
  // lstat describes a link itself rather than its target; if it fails, the bare name is still
  // listed.
  if (lstat((dir + "/" + name).c_str(), &st) != 0) return name;
  char when[32];
  tm t{};
  const time_t m = st.st_mtime;
  // Times are shown in UTC, formatted like "Mar 05 14:07".
  gmtime_r(&m, &t);
  std::strftime(when, sizeof when, "%b %d %H:%M", &t);
  char line[512];
  std::snprintf(line, sizeof line, "%s 1 ftp ftp %12lld %s %s", S_ISDIR(st.st_mode) ? "drwxr-xr-x" : "-rw-r--r--",
                static_cast<long long>(st.st_size), when, name.c_str());
  return line;
}

int SendNames(void* h, FtpSession* s, const char* arg, FtpHostSendListFn send, bool longForm) {
  HostSession* hs = H(h);
  std::string a = arg ? arg : "";
  // Each leading option word is dropped: "-la sub" becomes "sub", and "-l" alone becomes "", the
  // current folder.
  while (!a.empty() && a[0] == '-') {  // ls options ("-la") name no path
    const size_t sp = a.find(' ');
    a = sp == std::string::npos ? "" : a.substr(sp + 1);
  }
  const std::string path = hs->host->Resolve(hs->cwd, a);
  if (path.empty()) return FTP_HOST_NO_PERMISSION;
  std::vector<std::string> names;
  std::string dir = path;
  struct stat st {};
  // A path naming a file lists only that file, with dir set to its parent so ListLine can stat it.
  // If the path cannot be opened as a folder, names stays empty and an empty list is still sent.
  if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    dir = fs::path(path).parent_path().string();
    names.push_back(fs::path(path).filename().string());
  } else if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir order is unspecified; sorting keeps LIST and NLST output stable.
    std::sort(names.begin(), names.end());
  }
  std::vector<std::string> lines;
  for (const std::string& n : names) lines.push_back(longForm ? ListLine(dir, n) : n);
  // These pointers point into lines, which must stay alive until send returns.
  std::vector<const char*> ptrs;
  for (const std::string& l : lines) ptrs.push_back(l.c_str());
  send(s, static_cast<int>(ptrs.size()), ptrs.data());
  return FTP_HOST_ANSWERED;
}

int OnOpen(void** h, FtpSession* s, FtpHostCopyStringFn) {
  TestHost* host = TestHost::FromTable(s->hostTable);
  ++host->opens;
  *h = new HostSession{host};
  // The handle is stored whatever openResult forces.
  return host->openResult.load();
}

int OnUser(void* h, const char*, FtpHostLoginReplyFn*) {
  TestHost* host = H(h)->host;
  ++host->userCalls;
  const int forced = host->userResult.load();
  // With no forced answer, USER always asks for a password; the name is checked only at PASS.
  return forced != TestHost::kCheck ? forced : FTP_USER_NEED_PASS;
}

// The reply function a host may hand back from USER or PASS.
int LoginReply(void*, FtpSession* s, int code, FtpHostReplyFn reply) {
  const char* line = "Host says so";
  return reply(s, code, 1, &line);
}

int OnUserWithReply(void* h, const char* name, FtpHostLoginReplyFn* out) {
  *out = LoginReply;
  return OnUser(h, name, out);
}

int OnPass(void* h, const char* name, const char* password, FtpHostLoginReplyFn* out) {
  TestHost* host = H(h)->host;
  ++host->passCalls;
  *out = LoginReply;
  const int forced = host->passResult.load();
  if (forced != TestHost::kCheck) return forced;
  // The reply function is set before the forced check, so it is handed back in both cases.
  return host->CheckLogin(name, password) ? FTP_PASS_LOGGED_IN : FTP_PASS_INVALID;
}

int OnList(void* h, FtpSession* s, const char* arg, FtpHostSendListFn send) {
  return SendNames(h, s, arg, send, true);
}

int OnNlst(void* h, FtpSession* s, const char* arg, FtpHostSendListFn send) {
  return SendNames(h, s, arg, send, false);
}

int OnRetr(void* h, FtpSession* s, const char* arg, FtpHostSendFileFn send) {
  HostSession* hs = H(h);
  if (!arg || !*arg) return FTP_HOST_BAD_PARAMETERS;
  std::string path = hs->host->Resolve(hs->cwd, arg);
  if (path.empty()) return FTP_HOST_NO_PERMISSION;
  // The override applies only after the client's own path passed Resolve, so a refused name stays
  // refused.
  if (!hs->host->transferPathOverride.empty()) path = hs->host->transferPathOverride;
  if (hs->host->betweenCheckAndOpen) hs->host->betweenCheckAndOpen();
  send(s, path.c_str());
  return FTP_HOST_ANSWERED;
}

int OnStor(void* h, FtpSession* s, const char* arg, FtpHostReceiveFileFn receive) {
  HostSession* hs = H(h);
  if (!arg || !*arg) return FTP_HOST_BAD_PARAMETERS;
  std::string path = hs->host->Resolve(hs->cwd, arg);
  // STOR also refuses a path that names a folder.
  if (path.empty() || IsDir(path)) return FTP_HOST_NO_PERMISSION;
  if (!hs->host->transferPathOverride.empty()) path = hs->host->transferPathOverride;
  if (hs->host->betweenCheckAndOpen) hs->host->betweenCheckAndOpen();
  receive(s, path.c_str());
  return FTP_HOST_ANSWERED;
}

int OnPwd(void* h, FtpSession* s, int code, FtpHostReplyFn reply) {
  HostSession* hs = H(h);
  // The library must have let go of the password by now, in the record and
  // in the command line buffer.
  const std::string& secret = hs->host->Secret();
  // Both the record's password field and the raw command buffer are checked; with an empty secret,
  // only the field is checked.
  if (s->password ||
      (!secret.empty() && memmem(s->lineBuffer, s->lineBufferSize, secret.data(), secret.size()) != nullptr)) {
    hs->host->passwordLeftBehind = true;
  }
  const std::string text = "\"" + hs->cwd + "\" is the current folder";
  // At least one line is sent. With pwdLines 3 the reply is "Folder:", "Folder:", then the folder
  // text.
  std::vector<const char*> lines(static_cast<size_t>(std::max(1, hs->host->pwdLines.load())), "Folder:");
  lines.back() = text.c_str();
  reply(s, code, static_cast<int>(lines.size()), lines.data());
  return FTP_HOST_ANSWERED;
}

int OnCwd(void* h, FtpSession* s, int, const char* arg, FtpHostReplyFn reply) {
  HostSession* hs = H(h);
  const std::string path = hs->host->Resolve(hs->cwd, arg ? arg : "");
  if (path.empty()) return FTP_HOST_NO_PERMISSION;
  if (!IsDir(path)) {
    const char* line = "No such folder";
    // A missing folder gets 550 here, and cwd stays unchanged.
    reply(s, 550, 1, &line);
    return FTP_HOST_ANSWERED;
  }
  // cwd keeps the virtual form from Join, not the resolved real path.
  hs->cwd = TestHost::Join(hs->cwd, arg ? arg : "");
  return FTP_HOST_OK;
}

int OnCdup(void* h, FtpSession*, int, const char*, FtpHostReplyFn) {
  HostSession* hs = H(h);
  // At "/" this stays "/", because Join ignores ".." when there is nothing to pop.
  hs->cwd = TestHost::Join(hs->cwd, "..");
  return FTP_HOST_OK;
}

void OnClose(void* h) {
  HostSession* hs = H(h);
  ++hs->host->closes;
  delete hs;
}

}  // namespace

TestHost::TestHost(std::string root, std::string user, std::string password)
    : root_(fs::weakly_canonical(root).string()), user_(std::move(user)), password_(std::move(password)) {
  // Aggregate initialisation: the order must follow FtpHostTable's field order.
  bound_.table = FtpHostTable{OnOpen, OnUser,  OnPass, OnList, OnNlst, OnRetr,
                              OnStor, OnPwd,   OnCwd,  OnCdup, OnClose};
  // FromTable relies on table being Bound's first member, so a table pointer is also a Bound
  // pointer.
  bound_.host = this;
}

void TestHost::UseLoginReplyFunctions(bool on) { bound_.table.user = on ? OnUserWithReply : OnUser; }

bool TestHost::CheckLogin(const char* user, const char* password) const {
  return user && password && user_ == user && password_ == password;
}

std::string TestHost::Join(const std::string& cwd, const std::string& arg) {
  std::vector<std::string> parts;
  // Example: cwd "/a", arg "../b/./c" gives "/a/../b/./c". The parts become [a], then [], then [b,
  // c], giving "/b/c".
  const std::string whole = (!arg.empty() && arg[0] == '/') ? arg : cwd + "/" + arg;
  size_t i = 0;
  // Using <= with the clamp to size lets the segment after the last slash be processed.
  while (i <= whole.size()) {
    const size_t j = std::min(whole.find('/', i), whole.size());
    const std::string part = whole.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string TestHost::Resolve(const std::string& cwd, const std::string& arg) const {
  // Embedded NUL or backslash is refused before the C-string call, which would cut the string at a
  // NUL.
  if (arg.find('\0') != std::string::npos || arg.find('\\') != std::string::npos) return {};
  // The library's own resolver: no link leads out, a dangling one is refused.
  char real[PATH_MAX];
  // Any nonzero result, including a path longer than PATH_MAX, yields the empty refusal.
  if (FtpResolvePath(root_.c_str(), cwd.c_str(), arg.c_str(), real, sizeof real) != 0) return {};
  return real;
}

}  // namespace ftptest
