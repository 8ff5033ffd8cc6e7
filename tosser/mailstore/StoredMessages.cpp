/*
 * Writes one netmail as a numbered "*.MSG" file. `numbers` keeps the next number to try for each
 * folder, so probing starts there and not from 1. Each candidate is created exclusively; the
 * packed header, the text and a NUL are then written in one go, and a failed write removes the
 * file.
 */
#include "tosser/mailstore/StoredMessages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace tosser::mailstore {

uint32_t StoredMessageWrite(const config::TosserConfig& cfg, StoredMessageNumbers& numbers, std::string_view text,
                            const MsgHeader& header) {
  const std::string dir = cfg.messages.empty() ? std::string(".") : plat::NormalizePath(cfg.messages);
  // try_emplace starts a new folder at 1, and the reference updates the map in place.
  uint32_t& next = numbers.try_emplace(dir, 1).first->second;
  // A counter that wrapped to 0 restarts at 1, since 0 means failure.
  if (next == 0) next = 1;
  plat::UniqueFd fd;
  std::string path;
  uint32_t n = next;
  for (;;) {
    path = plat::JoinPath(dir, std::to_string(n) + ".MSG");
    fd.reset(plat::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (fd) break;
    // EEXIST means the number is taken, so the next is tried: with next at 5 and 5.MSG present,
    // 6.MSG is tried. Any other error gives up.
    if (errno != EEXIST) return 0;
    if (++n == 0) return 0;  // every number is taken
  }

  StoredMsgHeader out{};
  // The name is cut to 35 of the field's 36 bytes; the header was zeroed at 192.
  plat::SlotCopy(out.from, plat::SlotText(header.from).substr(0, 35));
  plat::SlotCopy(out.to, plat::SlotText(header.to).substr(0, 35));
  plat::SlotCopy(out.subject, plat::SlotText(header.subject).substr(0, 69));
  std::memcpy(out.date, header.date, sizeof out.date);
  out.destNode = header.destNode;
  out.origNode = header.origNode;
  out.cost = header.cost;
  out.origNet = header.origNet;
  out.destNet = header.destNet;
  out.attribute = header.attribute;
  std::string bytes(reinterpret_cast<const char*>(&out), sizeof out);
  bytes.append(plat::UpToNul(text));
  bytes.push_back('\0');
  if (!plat::WriteAll(fd.get(), bytes.data(), bytes.size())) {
    fd.reset();
    ::unlink(plat::ResolveForCreate(path).c_str());
    return 0;
  }
  // The counter moves on only after a whole write.
  next = n + 1;
  return n;
}


}  // namespace tosser::mailstore
