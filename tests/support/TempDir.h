// The tests' one scratch-folder helper: a folder for one test, removed with
// everything in it afterwards. Every test that needs a folder takes it here.
#pragma once
#include <string>
#include <string_view>

namespace plattest {

class TempDir {
 public:
  // Made under `parent` (default: $TMPDIR or /tmp).
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Small file helpers for the tests' fixtures.
void WriteFile(const std::string& path, std::string_view data);
std::string ReadFile(const std::string& path);

// Sets VIPC to a fresh folder for the lifetime of the object.
class ScopedIpcDir {
 public:
  ScopedIpcDir();
  ~ScopedIpcDir();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace plattest
