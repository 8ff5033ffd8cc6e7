// A base as one text to compare after a kill: every live record (its
// fields, description and directory), how many of them the indexes fail to
// find, and how many entries the area listings and the name index hold
// against the live records. Shared by the kill tests and the checker the
// crash campaign runs.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filebase/FbTools.h"
#include "filebase/Zarn.h"

namespace filebasetest {

inline std::string BaseState(const std::string& filesDir) {
  FileBaseHandle* h = nullptr;
  if (const uint32_t rc = ZARNOPEN(filesDir.c_str(), &h, 0); rc != ZARN_OK)
    return "the base does not open: " + std::to_string(rc) + "\n";
  struct Live {
    std::string line, name;
    uint32_t area;
    int32_t offset;
  };
  std::vector<Live> live;
  std::map<uint32_t, size_t> perArea;
  ZARNRESETFILEPTR(h);
  std::vector<char> desc(ZARN_DESCRIPTION_SIZE);
  char name[31], uploader[20], path[ZARN_PATH_SIZE];
  while (ZARNRAWREADFILERECORD(h) == ZARN_OK) {
    ZARNGETFILENAME(h, name);
    if (!name[0]) continue;
    uint16_t date = 0;
    ZARNGETFILEDATE(h, &date);
    ZARNGETFILEDESCRIPTION(h, desc.data());
    ZARNGETPATHNAME(h, path);
    const uint32_t area = ZARNGETFILEAREA(h);
    std::string line = std::string(name) + "|" + std::to_string(area) + "|" + std::to_string(ZARNGETFILESIZE(h)) + "|" +
                       std::to_string(date) + "|" + ZARNGETUPLOADER(h, uploader) + "|" +
                       std::to_string(ZARNGETSECLEVEL(h)) + "|" + std::to_string(ZARNGETTIMESDL(h)) + "|" +
                       std::to_string(ZARNGETCOPYFILE(h)) + std::to_string(ZARNGETLISTABLE(h)) +
                       std::to_string(ZARNGETDLABLE(h)) + "|" + fbtools::PathKey(path) + "|" + desc.data();
    for (char& c : line)
      if (c == '\n') c = '/';
    live.push_back({line, name, area, ZARNGETINDEXRECORDOFFSET(h)});
    ++perArea[area];
  }
  size_t missing = 0, names = 0;
  for (const Live& l : live)
    if (ZARNFINDEXACT(h, l.name.c_str(), l.area) != ZARN_OK || ZARNGETINDEXRECORDOFFSET(h) != l.offset) ++missing;
  std::vector<std::string> lines;
  for (const Live& l : live) lines.push_back(l.line);
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  s += "not found through the indexes: " + std::to_string(missing) + "\n";
  for (const auto& [area, n] : perArea) {
    size_t listed = 0;
    for (uint32_t rc = ZARNLISTFIRST(h, area, 0, 0, nullptr); rc == ZARN_OK && ZARNGETFILEAREA(h) == area;
         rc = ZARNLISTNEXT(h))
      ++listed;
    s += "area " + std::to_string(area) + ": " + std::to_string(listed) + " listed of " + std::to_string(n) + "\n";
  }
  for (uint32_t rc = ZARNFIRSTNAME(h); rc == ZARN_OK; rc = ZARNFINDNEXTNAME(h)) ++names;
  ZARNCLOSE(h);
  s += "name index: " + std::to_string(names) + " of " + std::to_string(live.size()) + "\n";
  return s;
}

}  // namespace filebasetest
