// The tosser tests' scratch BBS folder: a fresh folder from the shared
// scratch-folder helper, made the current directory (the tosser works in
// its BBS directory), and removed with everything in it once the old
// directory is current again. Every tosser fixture builds its BBS in one.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

class ScratchBbs {
 public:
  ScratchBbs();
  ~ScratchBbs();
  ScratchBbs(const ScratchBbs&) = delete;
  ScratchBbs& operator=(const ScratchBbs&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string PathOf(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  std::string oldDir_;
  plattest::TempDir dir_;
};

// The whole content of a file ("" when it cannot be read).
std::string FileContent(const std::string& path);

// The texts of the tosser's log lines in a log file's content: the
// 23-character prefix, the CR and the banner lines left out.
std::vector<std::string> LogLineTexts(const std::string& content);
