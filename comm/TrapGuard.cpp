#include "comm/TrapGuard.h"

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace lurva {

namespace {

#ifndef LURVA_TRAP_SIGNALS_OFF

// What the signal handler saves of the fault for the report, which is
// written only after the jump back, outside the handler.
struct TrapInfo {
  uint64_t address = 0;  // instruction that faulted
  uint32_t access = 0;   // 1 read, 2 write, 8 execute
  uint64_t target = 0;   // address it tried to reach
  bool haveRegisters = false;
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0, flags = 0;
  uint16_t cs = 0, ss = 0, fs = 0, gs = 0;
};

struct TrapFrame {
  sigjmp_buf resume;
  TrapFrame* outer;
  TrapInfo info;
};

thread_local TrapFrame* tlsInnermost = nullptr;

struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;

// Hands a fault that no guard of this thread covers to whoever had the
// signal before us (the default action ends the process).
void PassOn(int sig, siginfo_t* si, void* uc) {
  const struct sigaction& prev = sig == SIGSEGV ? gPreviousSegv : gPreviousBus;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, si, uc);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
    return;
  }
  // Back to the default and return: the faulting instruction runs again and
  // the fault now ends the process with its usual signal.
  signal(sig, SIG_DFL);
}

void OnFault(int sig, siginfo_t* si, void* ucv) {
  TrapFrame* frame = tlsInnermost;
  if (!frame) {
    PassOn(sig, si, ucv);
    return;
  }
  TrapInfo& t = frame->info;
  t = TrapInfo{};
  t.target = reinterpret_cast<uint64_t>(si->si_addr);
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(ucv);
  const greg_t* g = uc->uc_mcontext.gregs;
  t.haveRegisters = true;
  t.address = static_cast<uint64_t>(g[REG_RIP]);
  t.rax = static_cast<uint64_t>(g[REG_RAX]);
  t.rbx = static_cast<uint64_t>(g[REG_RBX]);
  t.rcx = static_cast<uint64_t>(g[REG_RCX]);
  t.rdx = static_cast<uint64_t>(g[REG_RDX]);
  t.rsi = static_cast<uint64_t>(g[REG_RSI]);
  t.rdi = static_cast<uint64_t>(g[REG_RDI]);
  t.rbp = static_cast<uint64_t>(g[REG_RBP]);
  t.rsp = static_cast<uint64_t>(g[REG_RSP]);
  t.flags = static_cast<uint64_t>(g[REG_EFL]);
  const auto csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  t.cs = static_cast<uint16_t>(csgsfs);
  t.gs = static_cast<uint16_t>(csgsfs >> 16);
  t.fs = static_cast<uint16_t>(csgsfs >> 32);
  t.ss = static_cast<uint16_t>(csgsfs >> 48);
  const auto err = static_cast<uint64_t>(g[REG_ERR]);
  t.access = (err & 0x10) ? 8 : (err & 0x02) ? 2 : 1;
#else
  t.access = 1;
#endif
  // The guards registered inside this one are gone with the jump.
  tlsInnermost = frame->outer;
  siglongjmp(frame->resume, 1);
}

void InstallOnce() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &gPreviousSegv);
    sigaction(SIGBUS, &sa, &gPreviousBus);
    return true;
  }();
  (void)installed;
}

// A fault from a blown stack needs a stack of its own to be reported on.
void EnsureAltStack() {
  thread_local std::unique_ptr<char[]> altStack;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const size_t size = 64 * 1024;
  altStack.reset(new char[size]);
  stack_t ss{};
  ss.ss_sp = altStack.get();
  ss.ss_size = size;
  sigaltstack(&ss, nullptr);
}

void WriteReport(const TrapInfo& t) {
  std::FILE* log = std::fopen(kTrapLogName, "ab+e");
  if (!log) {
    const int err = errno;
    std::fprintf(stderr, "Return code %ud from fopen for log file\n", err);
    log = stderr;
  }
  char when[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm)) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &tm);
  std::fprintf(log, "Trap Occured On %s\r\n", when);
  std::fprintf(log, "LURVA.DLL generated an Access Violation at %16.16llx\r\n(%02x - %016llx)\r\n",
               static_cast<unsigned long long>(t.address), t.access, static_cast<unsigned long long>(t.target));
  if (t.haveRegisters) {
    std::fprintf(log, "RAX=%16.16llx  RBX=%16.16llx  RCX=%16.16llx  RDX=%16.16llx\r\n",
                 static_cast<unsigned long long>(t.rax), static_cast<unsigned long long>(t.rbx),
                 static_cast<unsigned long long>(t.rcx), static_cast<unsigned long long>(t.rdx));
    std::fprintf(log, "RSI=%16.16llx  RDI=%16.16llx\r\n", static_cast<unsigned long long>(t.rsi),
                 static_cast<unsigned long long>(t.rdi));
    // x86-64 keeps no DS or ES worth the name; FS and GS are what there is.
    std::fprintf(log, "FS=%4.4x\r\nGS=%4.4x\r\n", t.fs, t.gs);
    std::fprintf(log, "CS:RIP=%4.4x:%16.16llx\r\n", t.cs, static_cast<unsigned long long>(t.address));
    std::fprintf(log, "SS:RSP=%4.4x:%16.16llx\r\n", t.ss, static_cast<unsigned long long>(t.rsp));
    std::fprintf(log, "RBP=%16.16llx  FLG=%8.8llx\n\n", static_cast<unsigned long long>(t.rbp),
                 static_cast<unsigned long long>(t.flags));
  } else {
    std::fprintf(log, "Segment registers not available\n\n\n");
    std::fprintf(log, "Control registers not available\n\n");
  }
  if (log != stderr)
    std::fclose(log);
  else
    std::fflush(log);
}

#endif

}  // namespace

bool RunTrapGuarded(void (*body)(void*), void* context) {
#ifdef LURVA_TRAP_SIGNALS_OFF
  body(context);
  return true;
#else
  InstallOnce();
  EnsureAltStack();
  TrapFrame frame;
  frame.outer = tlsInnermost;
  if (sigsetjmp(frame.resume, 1) == 0) {
    tlsInnermost = &frame;
    body(context);
    tlsInnermost = frame.outer;
    return true;
  }
  // Back from a trap: the handler has already taken this guard off.
  WriteReport(frame.info);
  return false;
#endif
}

}  // namespace lurva
