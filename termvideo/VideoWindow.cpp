// Creating and ending screens, attaching a terminal, the update thread that
// shows the changed rows every 192 ms, stopping and resuming it, and the
// terminal's cursor.
#include "VideoWindow.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "Vio.h"
#include "platform/Clock.h"
#include "platform/TimedMutex.h"

namespace kur {

namespace {

using namespace std::chrono_literals;

constexpr auto kUpdateInterval = 192ms;

using plat::TimedMutex;

// What a screen holds while a terminal is attached; the record's update
// mutex, stop event and done event point into it.
struct Attachment {
  TimedMutex update;  // a display pass, the clear and scroll operations, a stop
  std::mutex eventMutex;
  std::condition_variable events;
  bool stop = false;
  bool done = false;
  std::atomic<uint64_t> passes{0};  // finished passes, for the tests
  std::shared_ptr<VioDevice> vio;
  std::thread thread;
};

// Guards detaching and ending a screen against each other.
struct HandleLock {
  std::timed_mutex m;
};

Attachment* AttachmentOf(VirtualScreen* s) {
  return s->windowAttached ? static_cast<Attachment*>(s->updateMutex) : nullptr;
}

HandleLock* HandleLockOf(VirtualScreen* s) { return static_cast<HandleLock*>(s->handleMutex); }

void UpdateThread(VirtualScreen* s, Attachment* a) {
  // The display is the least urgent work of the process.
  (void)plat::SetThreadPriority(plat::PriorityClass::Regular, -31);
  std::unique_lock events(a->eventMutex);
  for (;;) {
    if (a->events.wait_for(events, kUpdateInterval, [a] { return a->stop; })) break;
    events.unlock();
    bool held = false;
    while (!(held = a->update.try_lock_for(5000ms))) {
      std::lock_guard check(a->eventMutex);
      if (a->stop) break;
    }
    if (held) {
      if (LoadRelaxed(s->updatesStopped) == 0) ShowChangedRows(s, *a->vio);
      a->update.unlock();
    }
    a->passes.fetch_add(1, std::memory_order_release);
    events.lock();
  }
  a->done = true;
  a->events.notify_all();
}

// Ends the update thread and goes back to the own cells. The handle lock is held.
void Detach(VirtualScreen* s) {
  Attachment* a = AttachmentOf(s);
  if (a == nullptr) return;
  {
    std::unique_lock events(a->eventMutex);
    // The record's stop event points at the flag, so a caller may look at it
    // without the event mutex: it is stored as an atomic.
    std::atomic_ref<bool>(a->stop).store(true);
    a->events.notify_all();
    if (!a->events.wait_for(events, 10000ms, [a] { return a->done; })) {
      std::fputs("Error... vid update thread didn't bother to end properly\n", stdout);
      std::fflush(stdout);
    }
  }
  // Joined in any case: the thread reads the record, so it must be gone
  // before the record may go.
  a->thread.join();
  s->cells = s->ownCells;
  s->windowAttached = 0;
  s->updateMutex = s->stopEvent = s->doneEvent = nullptr;
  s->updateThread = 0;
  s->vioHandle = 0;
  delete a;
}

}  // namespace

uint64_t UpdatePasses(VirtualScreen* s) {
  const Attachment* a = AttachmentOf(s);
  return a != nullptr ? a->passes.load(std::memory_order_acquire) : 0;
}

int ShowChangedRows(VirtualScreen* s, VioDevice& vio) {
  int shown = 0;
  for (int r = 0; r < KUR_ROWS;) {
    if (LoadRelaxed(s->changed[r]) == 0) {
      ++r;
      continue;
    }
    vio.SetCursorVisible(false);
    const int first = r;
    // A flag is cleared before its row is read: a write after that sets it
    // again and is shown by the next pass.
    while (r < KUR_ROWS && std::atomic_ref<uint32_t>(s->changed[r]).exchange(0, std::memory_order_acq_rel) != 0) ++r;
    vio.ShowBuf(static_cast<unsigned>(first * KUR_COLUMNS * 2), static_cast<unsigned>((r - first) * KUR_COLUMNS * 2));
    shown += r - first;
  }
  const bool moved = std::atomic_ref<int32_t>(s->cursorMoved).exchange(0, std::memory_order_acq_rel) != 0;
  if (shown > 0 || moved) {
    vio.SetCursorVisible(true);
    vio.SetCursorPos(LoadRelaxed(s->curRow), LoadRelaxed(s->curCol));
  }
  return shown;
}

UpdateLock::UpdateLock(VirtualScreen* s) {
  Attachment* a = AttachmentOf(s);
  if (a != nullptr && a->update.try_lock_for(1000ms)) held_ = a;
}

UpdateLock::~UpdateLock() {
  if (held_ != nullptr) static_cast<Attachment*>(held_)->update.unlock();
}

void HideHardCursor(VirtualScreen* s) { KURHARDCURSOROFF(s); }

void BeepIfAttached(VirtualScreen* s) {
  if (Attachment* a = AttachmentOf(s)) a->vio->Beep();
}

}  // namespace kur

using kur::Attachment;

extern "C" {

VirtualScreen* KURINIT(unsigned statusLines, uint16_t vioHandle) {
  // At least one row must stay for the text.
  if (statusLines > KUR_ROWS - 1) return nullptr;
  auto* s = static_cast<VirtualScreen*>(std::calloc(1, sizeof(VirtualScreen)));
  if (s == nullptr) return nullptr;
  kur::ResetScreen(s, statusLines);
  s->handleMutex = new (std::nothrow) kur::HandleLock;
  if (s->handleMutex == nullptr) {
    std::free(s);
    return nullptr;
  }
  if (vioHandle != 0) KURINITVIOWINDOW(s, vioHandle);
  return s;
}

int KURDEINIT(VirtualScreen* screen) {
  if (screen == nullptr) return 0;
  kur::HandleLock* h = kur::HandleLockOf(screen);
  // Waits for a detach under way on another thread to finish.
  h->m.lock();
  kur::Detach(screen);
  h->m.unlock();
  delete h;
  std::free(screen);
  return 0;
}

int KURINITVIOWINDOW(VirtualScreen* screen, uint16_t vioHandle) {
  if (screen == nullptr) return 1;
  std::lock_guard handle(kur::HandleLockOf(screen)->m);
  if (screen->windowAttached) return 1;
  std::shared_ptr<kur::VioDevice> vio = kur::OpenVio(vioHandle);
  if (!vio) return KUR_RESULT_INVALID_HANDLE;
  auto* a = new Attachment;
  a->vio = vio;
  screen->vioHandle = vioHandle;
  screen->vioBufLen = kur::VioDevice::BufferLength();
  std::memcpy(vio->Buffer(), screen->ownCells, sizeof screen->ownCells);
  screen->cells = vio->Buffer();
  for (auto& flag : screen->changed) flag = 0;
  vio->ShowBuf(0, screen->vioBufLen);
  screen->updateMutex = a;
  screen->stopEvent = &a->stop;
  screen->doneEvent = &a->done;
  screen->windowAttached = 1;
  a->thread = std::thread(kur::UpdateThread, screen, a);
  screen->updateThread = static_cast<uint64_t>(a->thread.native_handle());
  return 0;
}

int KURDEINITVIOWINDOW(VirtualScreen* screen) {
  if (screen == nullptr) return 1;
  kur::HandleLock* h = kur::HandleLockOf(screen);
  if (!h->m.try_lock()) {
    std::fputs("ByeBye\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  kur::Detach(screen);
  h->m.unlock();
  return 0;
}

int KURSTOPVIDEOUPDATES(VirtualScreen* screen) {
  if (screen == nullptr) return 0;
  Attachment* a = kur::AttachmentOf(screen);
  // Under the update lock no display pass is under way, and none that
  // follows shows anything while the count is above 0.
  if (a != nullptr && !a->update.try_lock_for(std::chrono::milliseconds(100))) return KUR_RESULT_TIMEOUT;
  std::atomic_ref<int32_t>(screen->updatesStopped).fetch_add(1);
  if (a != nullptr) a->update.unlock();
  return 0;
}

int KURRESUMEVIDEOUPDATES(VirtualScreen* screen) {
  if (screen == nullptr) return 1;
  std::atomic_ref<int32_t> stopped(screen->updatesStopped);
  int32_t n = stopped.load();
  do {
    if (n <= 0) return KUR_RESULT_NOT_OWNER;
  } while (!stopped.compare_exchange_weak(n, n - 1));
  return 0;
}

int KURPOSHARDCURSOR(VirtualScreen* screen, int column, int row) {
  if (screen == nullptr) return 1;
  if (Attachment* a = kur::AttachmentOf(screen))
    a->vio->SetCursorPos(kur::ClampInt(row, 0, KUR_ROWS - 1), kur::ClampInt(column, 0, KUR_COLUMNS - 1));
  return 0;
}

int KURHARDCURSOROFF(VirtualScreen* screen) {
  if (screen == nullptr) return 1;
  if (Attachment* a = kur::AttachmentOf(screen)) a->vio->SetCursorVisible(false);
  return 0;
}

int KURHARDCURSORON(VirtualScreen* screen, int column, int row) {
  if (screen == nullptr) return 1;
  if (Attachment* a = kur::AttachmentOf(screen)) {
    a->vio->SetCursorVisible(true);
    a->vio->SetCursorPos(kur::ClampInt(row, 0, KUR_ROWS - 1), kur::ClampInt(column, 0, KUR_COLUMNS - 1));
  }
  return 0;
}

int KURSHOWBUF(VirtualScreen* screen) {
  if (screen == nullptr) return 1;
  if (Attachment* a = kur::AttachmentOf(screen)) {
    a->vio->ShowBuf(0, kur::VioDevice::BufferLength());
    a->vio->SetCursorPos(screen->curRow, screen->curCol);
  }
  return 0;
}

}  // extern "C"
