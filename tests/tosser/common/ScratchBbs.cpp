/*
 * Makes a fresh scratch folder the current directory for as long as a ScratchBbs lives and goes
 * back to the earlier directory when it ends, aborting when either change fails. It also reads
 * whole files and picks the message texts out of tosser log content.
 */
#include "ScratchBbs.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tosser/base/Version.h"

ScratchBbs::ScratchBbs() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) std::abort();
  oldDir_ = cwd;
  if (chdir(dir_.path().c_str()) != 0) std::abort();
}

ScratchBbs::~ScratchBbs() {
  // Leave the folder before it goes; a test that cannot go back stops here.
  if (chdir(oldDir_.c_str()) != 0) std::abort();
}

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LogLineTexts(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 23) continue;
    std::string text = line.substr(23);
    // rfind at position 0 is a prefix test: a line starting with the "Begin, " banner and the
    // product name is dropped, and so is a line of exactly 56 asterisks.
    if (text == std::string(56, '*') || text.rfind("Begin, " + std::string(tosser::run::kProductName), 0) == 0)
      continue;
    lines.push_back(text);
  }
  return lines;
}
