// Named mutex and event semaphores shared by the programs of one BBS
// installation ("\SEM32\TOLLMR.RUN", "\SEM32\VantriVorex\TollMr" ...).
//
// They live in the named-object directory: $VIPC when set, else "IPC" in the
// directory the program started in (the current directory when the layer
// first needed it), created with mode 0700; a relative $VIPC is taken from
// that start directory too. "\SEM32\VantriVorex\Scanner"
// maps to "<dir>/SEM32/VANTRIVOREX/SCANNER". A name containing ".." is refused.
//
// Each object is a small shared file; every open handle holds a shared OFD
// lock on it, so "is it open anywhere" is a lock test and a process that dies
// drops its handles by itself.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "platform/Errors.h"

namespace plat {

// The named-object directory, created (0700) when missing.
std::string IpcDirectory();

// The file that stands for an object name, or nothing for a refused name.
std::optional<std::string> IpcPath(std::string_view objectName);

struct SharedSemFile;  // the mapped shared state, private to the layer

// A mutex owned by a thread, recursive for its owner. When the owning
// process dies, the next requester gets kSemOwnerDied and holds the mutex.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();  // Close()
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // 0; kDuplicateName while any live process has the name open;
  // kInvalidName for a refused name. With owned, the calling thread holds it
  // from the moment the name can be opened: no other program can open and
  // request it first.
  [[nodiscard]] ApiRet Create(std::string_view name, bool owned);
  // 0; kSemNotFound when no live process has the name open.
  [[nodiscard]] ApiRet Open(std::string_view name);
  // 0 (held), kSemOwnerDied (held; the previous owner died holding it),
  // kTimeout, kInvalidHandle when not open. timeoutMs may be kWaitForever.
  [[nodiscard]] ApiRet Request(uint32_t timeoutMs);
  // 0, kNotOwner when the calling thread does not hold it.
  ApiRet Release();
  // Releases what the calling thread still holds and closes the handle.
  void Close();
  bool IsOpen() const { return sem_ != nullptr; }

 private:
  SharedSemFile* sem_ = nullptr;
};

// An event semaphore with a post count shared between processes.
class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  [[nodiscard]] ApiRet Create(std::string_view name, bool posted = false);  // as NamedMutex::Create
  [[nodiscard]] ApiRet Open(std::string_view name);                         // as NamedMutex::Open
  // Adds one to the post count and wakes waiters; kAlreadyPosted when it was
  // posted already (the count still grows).
  ApiRet Post();
  // Sets the count to 0 and gives the old count; kAlreadyReset when it was 0.
  ApiRet Reset(uint32_t* oldCount = nullptr);
  ApiRet Query(uint32_t* count);
  // Returns 0 at once while posted, else waits for a post or the time-out.
  ApiRet Wait(uint32_t timeoutMs);
  void Close();
  bool IsOpen() const { return sem_ != nullptr; }

 private:
  SharedSemFile* sem_ = nullptr;
};

}  // namespace plat
