/*
 * TempDir makes a unique folder with mkdtemp under the given parent, else under $TMPDIR or /tmp,
 * and removes it with all its contents when destroyed. The file helpers write and read whole files
 * in binary mode, and ScopedIpcDir points VIPC at an ipc folder inside its own TempDir.
 */
#include "support/TempDir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plattest {

TempDir::TempDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = (t && *t) ? t : "/tmp";
  }
  std::string tmpl = base + "/vplat-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + base);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The ipc subfolder is only named here, not created.
ScopedIpcDir::ScopedIpcDir() { setenv("VIPC", (dir_.path() + "/ipc").c_str(), 1); }
ScopedIpcDir::~ScopedIpcDir() { unsetenv("VIPC"); }

}  // namespace plattest
