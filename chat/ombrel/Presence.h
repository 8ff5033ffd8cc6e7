// The presence files of registered users: "<temp folder>/<user name>",
// holding "He's on Ombrel.", for the node programs to see who is in chat.
// Names come from callers, and the folder is shared with the node programs
// (their NODEn.BSY and the like), so a file is made only when the name is a
// single plain file name and nothing of that name is there yet, inside the
// folder itself (no link is followed out of it); and a file is deleted only
// when it is still the one made for that user.
#pragma once
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace ombrel {

// A presence file this server made, held open while its user is on: the
// file cannot go and another take its identity (device and inode) meanwhile.
struct PresenceFile {
  plat::UniqueFd fd;
};

class PresenceFolder {
 public:
  enum class Made { Yes, Exists, Failed };

  explicit PresenceFolder(std::string folder) : folder_(std::move(folder)) {}
  // Makes the file and writes the text. Exists (and nothing written) when a
  // file or link of the name is there already; Failed when the name or the
  // folder will not do.
  Made Create(std::string_view name, PresenceFile* made);
  // Deletes the file when it is still the one Create made; false otherwise.
  bool Remove(std::string_view name, const PresenceFile& made);

 private:
  [[nodiscard]] int OpenFolder() const;
  std::string folder_;
};

}  // namespace ombrel
