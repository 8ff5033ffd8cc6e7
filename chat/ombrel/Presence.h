// The presence files of registered users: "<temp folder>/<user name>",
// holding "He's on Ombrel.", for the node programs to see who is in chat.
// Names come from callers, so a file is made and deleted only when the name
// is a single plain file name, and only inside the folder itself (no link
// is followed out of it).
#pragma once
#include <string>
#include <string_view>

namespace ombrel {

class PresenceFolder {
 public:
  explicit PresenceFolder(std::string folder) : folder_(std::move(folder)) {}
  // Creates the file when missing (an existing one is not truncated) and
  // writes the text at its start. False when the name or the folder will not do.
  bool Create(std::string_view name);
  // Deletes the file; false when there was none or the name will not do.
  bool Remove(std::string_view name);

 private:
  [[nodiscard]] int OpenFolder() const;
  std::string folder_;
};

}  // namespace ombrel
