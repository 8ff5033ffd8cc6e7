/*
 * Puts standard input in raw mode and reads one key between two printed markers, then starts a
 * detached second thread that does the same.
 */
#include "ConsoleTest.h"

#include <pthread.h>

#include <cstdio>

#include "platform/CodePage437.h"
#include "platform/Terminal.h"

namespace kur {
namespace {

void OkKeyOk() {
  std::fputs("ok....\n", stdout);
  std::fflush(stdout);
  plat::ConsoleKeys keys(0, plat::LocaleIsUtf8());
  (void)keys.Get();
  std::fputs("ok2\n", stdout);
  std::fflush(stdout);
}

void* SecondThread(void*) {
  OkKeyOk();
  return nullptr;
}

}  // namespace

int RunConsoleTest() {
  plat::RawMode raw;
  raw.Enter(0);
  OkKeyOk();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 65536);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, SecondThread, nullptr);
  pthread_attr_destroy(&attr);
  // Nothing waits for or joins the thread; the result only tells whether it started.
  return rc == 0 ? kSecondThreadId : -1;
}

}  // namespace kur
