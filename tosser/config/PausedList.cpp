#include "tosser/config/PausedList.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/base/Log.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/Utility.h"

namespace tosser::config {
using namespace tosser::run;

namespace {

constexpr const char* kPausedList = "TollMr.Pse";
constexpr const char* kPausedListNew = "TollMr.Pse.New";
constexpr const char* kPausedListOld = "TollMr.Pse.Old";

}  // namespace

bool PausedListLoad(NodeLists& nodes) {
  LinePieces in(kWholeLine);
  if (!in.Open(kPausedList)) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return true;
    LogWrite("The paused-node list \"%s\" could not be opened: %s", kPausedList, std::strerror(err));
    return false;
  }
  std::string line;
  while (in.Next(line)) {
    StripCrLf(line);
    NodeEntry parsed;
    const char* cursor = line.c_str();
    if (FtnAddressParse(&cursor, &parsed, nodes.own.Head()) != 0) {
      LogVerbose(2, "Invalid address in paused address list \"%s\"", line.c_str());
      continue;
    }
    NodeEntry* known = nodes.KnownNodeFind(&parsed);
    if (!known) {
      LogWrite("Paused address not known: \"%s\"", line.c_str());
      continue;
    }
    known->paused = 1;
  }
  if (in.Failed()) {
    // Nodes the cut would leave out would get their echomail again, and
    // the list written at the end of the run would lose them for good.
    LogWrite("The paused-node list \"%s\" could not be read whole: %s", kPausedList, std::strerror(in.Error()));
    return false;
  }
  return true;
}

void PausedListSave(NodeLists& nodes) {
  if (!nodes.pausedChanged) return;
  FileDelete(kPausedListNew);
  plat::UniqueFd fd(plat::OpenFile(kPausedListNew, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (!fd) {
    LogWrite("Couldn't create %s -- errno = %d", kPausedListNew, errno);
    return;
  }
  std::string text;
  for (const NodeEntry* node = nodes.known.Head(); node; node = node->next)
    if (node->paused) text += FtnAddressText(*node) + "\r\n";
  bool written = plat::WriteAll(fd.get(), text.data(), text.size());
  if (written && fsync(fd.get()) != 0) written = false;
  fd.reset();
  if (!written) {
    // The old list stays as it is rather than give way to a half one.
    LogWrite("Couldn't write %s -- errno = %d", kPausedListNew, errno);
    FileDelete(kPausedListNew);
    return;
  }
  // The list is never missing: ".Old" is only a second name of the old
  // list (none when the link cannot be made: the old list is never moved
  // aside), and the new one takes the list's name in one step.
  FileDelete(kPausedListOld);
  if (::link(kPausedList, kPausedListOld) != 0 && errno != ENOENT)
    LogWrite("Couldn't keep %s as %s -- errno = %d", kPausedList, kPausedListOld, errno);
  if (text.empty()) {
    FileDelete(kPausedListNew);
    if (::unlink(kPausedList) != 0 && errno != ENOENT) {
      LogWrite("Couldn't delete %s -- errno = %d", kPausedList, errno);
      return;
    }
  } else if (::rename(kPausedListNew, kPausedList) != 0) {
    LogWrite("Couldn't rename %s to %s -- errno = %d", kPausedListNew, kPausedList, errno);
    FileDelete(kPausedListNew);
    return;
  }
  nodes.pausedChanged = false;
}

}  // namespace tosser::config
