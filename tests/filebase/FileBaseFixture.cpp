/*
 * Builds sample file bases for the tests. StandardSample describes a fixed set of files over three
 * download directories, and MakeDiskFiles puts matching files on disk. WriteBaseRaw writes
 * File.Data, File.Paths, File.Descriptions and the three indexes byte by byte, while
 * WriteBaseWithLibrary builds the same sample through the zarn library's own calls.
 * MakeStandardBase chains the sample, the disk files and the raw write under bbsDir/Files.
 * DescriptionLines reads back a description through the library.
 */
#include "FileBaseFixture.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "filebase/Zarn.h"
#include "filebase/ZarnKeys.h"
#include "kelvak/Kelvak.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "support/TempDir.h"

namespace filebasetest {

namespace {

// Fills only the fields every sample names; the uploader "Sysop" and security level 10 are fixed,
// and every other field keeps the SampleFile default.
SampleFile File(const char* name, uint32_t area, uint16_t date, uint32_t pathIndex, uint32_t size,
                const char* description) {
  SampleFile f;
  f.name = name;
  f.area = area;
  f.date = date;
  f.pathIndex = pathIndex;
  f.size = size;
  f.description = description;
  f.uploader = "Sysop";
  f.secLevel = 10;
  return f;
}

// The stored lines of a description in loader form, as the format keeps
// them: a line that would begin with ';' or ':' gets the escape byte 0x10.
std::string StoredLines(const std::string& description) {
  std::string out;
  size_t start = 0;
  while (start < description.size()) {
    size_t end = description.find('\n', start);
    if (end == std::string::npos) end = description.size();
    const std::string line = description.substr(start, end - start);
    // A line already starting with 0x10 is escaped too, so a leading escape byte is never
    // ambiguous; ";not a header" is stored as 0x10 followed by ";not a header\r\n". A final "\n"
    // ends the loop without adding an empty line, but inner empty lines still give "\r\n".
    if (!line.empty() && (line[0] == ';' || line[0] == ':' || line[0] == '\x10')) out += '\x10';
    out += line + "\r\n";
    start = end + 1;
  }
  return out;
}

// A dead block: the first byte of the header and of every line becomes ':'.
std::string Dead(std::string block) {
  // Marks the byte at i, then jumps past the next LF; for example ";OLDFILE.ZIP 1\r\n" becomes
  // ":OLDFILE.ZIP 1\r\n". A block without a final LF stops after marking its last line.
  for (size_t i = 0; i < block.size();) {
    block[i] = ':';
    const size_t lf = block.find('\n', i);
    if (lf == std::string::npos) break;
    i = lf + 1;
  }
  return block;
}

}  // namespace

std::string StoredPath(const std::string& dir) {
  std::string p = plat::AsciiUpper(dir);
  // An empty path becomes a lone backslash; "/tmp/dl" becomes "/TMP/DL\", and a trailing '/' or
  // '\' is kept as it is.
  if (p.empty() || (p.back() != '\\' && p.back() != '/')) p += '\\';
  return p;
}

FileRecord RecordOf(const SampleFile& f) {
  FileRecord r;
  // Zeroed first, so padding and unused bytes are zero and a blank sample yields an all-zero
  // record.
  std::memset(&r, 0, sizeof r);
  if (f.blank) return r;
  std::strncpy(r.name, f.name.c_str(), FILE_NAME_MAX);
  r.size = f.size;
  std::strncpy(r.uploader, f.uploader.c_str(), FILE_UPLOADER_MAX);
  r.pathIndex = f.pathIndex;
  r.secLevel = f.secLevel;
  r.area = f.area;
  if (f.freeFile) r.flags1 |= FILE_FLAG1_FREE_FILE;
  if (!f.listable) r.flags2 |= FILE_FLAG2_NOT_LISTABLE;
  r.timesDl = f.timesDl;
  r.age = f.age;
  r.cost = f.cost;
  r.group = f.group;
  r.date = f.date;
  return r;
}

SampleBase StandardSample(const std::string& bbsDir) {
  SampleBase b;
  // Each file's pathIndex (0, 1 or 2) selects one of these directories.
  b.paths = {bbsDir + "/Downloads/Area1", bbsDir + "/Downloads/Big_Area", bbsDir + "/Uploads"};
  auto& f = b.files;
  f.push_back(File("README.TXT", 1, FileDateMake(1999, 12, 31), 0, 120,
                   "Read me first\n\n;not a header\n:not dead\n"));
  f.push_back(File("NODELIST.Z26", 1, FileDateMake(2026, 1, 2), 0, 2000, "Weekly nodelist\n"));
  f.push_back(File("a_long_file_name_number_1.zip", 1, FileDateMake(2000, 1, 1), 0, 300, "First of two\n"));
  f.push_back(File("OLDFILE.ZIP", 1, FileDateMake(1985, 3, 4), 0, 50, "Gone\n"));
  // OLDFILE.ZIP keeps a slot in File.Data but gets no disk file, no index keys, and a description
  // block written dead.
  f.back().blank = true;
  f.back().onDisk = false;
  f.push_back(File("a_long_file_name_number_2.zip", 2, FileDateMake(2026, 5, 17), 1, 400, "Second of two\n"));
  f.push_back(File("FUTURE.ZIP", 2, FileDateMake(2030, 1, 2), 1, 10, ""));
  std::string many;
  for (int i = 1; i <= 12; ++i) many += "line " + std::to_string(i) + "\n";
  f.push_back(File("MANY.TXT", 3, FileDateMake(2024, 2, 29), 1, 77, many.c_str()));
  f.back().freeFile = true;
  // 70000 is above 65535 and the cost is negative, so both values are out of the everyday range.
  f.back().timesDl = 70000;
  f.back().cost = -5;
  f.back().age = 18;
  f.back().group = 3;
  // Multi-digit areas; README.TXT appears again in area 10000, so the name index holds a duplicate
  // key.
  f.push_back(File("0README.TXT", 1000, FileDateMake(2020, 6, 1), 2, 11, ""));
  f.push_back(File("ALPHA.ZIP", 1000, FileDateMake(2021, 7, 4), 2, 12, "Alpha\n"));
  f.push_back(File("NEXT.ZIP", 1001, FileDateMake(2022, 1, 1), 2, 13, ""));
  f.push_back(File("README.TXT", 10000, FileDateMake(2023, 3, 3), 2, 14, "Far area\n"));
  f.push_back(File("ZED.ZIP", 10001, FileDateMake(2019, 11, 11), 2, 15, ""));
  f.push_back(File("zulu.txt", 1, FileDateMake(2026, 5, 17), 0, 16, "Lower-case name\n"));
  f.back().listable = false;
  f.back().uploader = "A. Uploader";
  return b;
}

void MakeDiskFiles(const SampleBase& base) {
  for (const std::string& dir : base.paths)
    if (plat::MakeDirectories(dir) != 0) throw std::runtime_error("cannot make " + dir);
  for (const SampleFile& f : base.files)
    if (f.onDisk && !f.blank) plattest::WriteFile(base.paths.at(f.pathIndex) + "/" + f.name, std::string(f.size, 'x'));
}

void WriteBaseRaw(const std::string& filesDir, const SampleBase& base) {
  if (plat::MakeDirectories(filesDir) != 0) throw std::runtime_error("cannot make " + filesDir);
  std::string paths;
  for (const std::string& dir : base.paths) {
    FilePathRecord rec;
    std::memset(&rec, 0, sizeof rec);
    const std::string text = StoredPath(dir);
    // Each directory, upper-cased and with its trailing backslash, must fit rec.path.
    std::memcpy(rec.path, text.data(), text.size());
    rec.cr = '\r';
    rec.lf = '\n';
    paths.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
  std::string data, descriptions;
  for (const SampleFile& f : base.files) {
    FileRecord rec = RecordOf(f);
    if (!f.description.empty()) {
      // For README.TXT in area 1 the header ";README.TXT 1\r\n" is 15 bytes, so the first record's
      // descOffset is 15 and points at its first stored line.
      const std::string header = ";" + f.name + " " + std::to_string(f.area) + "\r\n";
      const std::string block = header + StoredLines(f.description);
      // A blank file's block is still written but dead, and its record keeps descOffset 0.
      if (f.blank) {
        descriptions += Dead(block);
      } else {
        rec.descOffset = static_cast<uint32_t>(descriptions.size() + header.size());
        descriptions += block;
      }
    }
    // Every sample, blank included, takes a slot, so sample i lies at i * FILE_RECORD_SIZE, which
    // the index offsets below rely on.
    data.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
  plattest::WriteFile(filesDir + "/File.Data", data);
  plattest::WriteFile(filesDir + "/File.Paths", paths);
  plattest::WriteFile(filesDir + "/File.Descriptions", descriptions);

  KelvakTree* tree = INITBPLUS();
  KelvakKey* key = INITKEY(tree);
  // The name and dated indexes are made with 1 and the area-name index with 0; the repeated
  // README.TXT is why the name index needs the 1.
  KelvakIndex* name = MAKEINDEX(tree, (filesDir + "/File.Name.Index").c_str(), 1);
  KelvakIndex* dated = MAKEINDEX(tree, (filesDir + "/File.Area.Dated.Index").c_str(), 1);
  KelvakIndex* areaName = MAKEINDEX(tree, (filesDir + "/File.Area.Name.Index").c_str(), 0);
  if (!tree || !key || !name || !dated || !areaName) throw std::runtime_error("cannot make the indexes");
  auto add = [&](KelvakIndex* index, const std::string& text, uint32_t offset) {
    SETKEY(key, text.c_str());
    SETRECORDOFFSET(key, offset);
    // ADDKEY must return 1; any other result, such as a refused key in the area-name index,
    // throws.
    if (ADDKEY(tree, key, index) != 1) throw std::runtime_error("cannot add key " + text);
  };
  for (size_t i = 0; i < base.files.size(); ++i) {
    const SampleFile& f = base.files[i];
    if (f.blank) continue;
    const auto offset = static_cast<uint32_t>(i * FILE_RECORD_SIZE);
    add(areaName, zarn::AreaNameKey(f.area, f.name), offset);
    add(dated, zarn::DatedKey(f.area, f.date), offset);
    add(name, zarn::NameKey(f.name), offset);
  }
  DEINITKEY(tree, key);
  // The indexes are only written out here, and a result other than 1 throws.
  if (DEINITBPLUS(tree) != 1) throw std::runtime_error("cannot write the indexes");
}

uint32_t WriteBaseWithLibrary(const std::string& filesDir, const SampleBase& base) {
  if (plat::MakeDirectories(filesDir) != 0) return ZARN_OPEN_DATA;
  FileBaseHandle* h = nullptr;
  uint32_t rc = ZARNOPEN(filesDir.c_str(), &h, 1);
  if (rc != ZARN_OK) return rc;
  for (const std::string& dir : base.paths)
    if ((rc = ZARNWRITEFILEPATH(h, -1, dir.c_str())) != ZARN_OK) break;
  for (size_t i = 0; rc == ZARN_OK && i < base.files.size(); ++i) {
    const SampleFile& f = base.files[i];
    ZARNZEROFILERECORD(h);
    ZARNSETFILENAME(h, f.name.c_str());
    ZARNSETFILESIZE(h, f.size);
    ZARNSETUPLOADER(h, f.uploader.c_str());
    ZARNSETPATHINDEX(h, f.pathIndex);
    ZARNSETSECLEVEL(h, f.secLevel);
    ZARNSETFILEAREA(h, f.area);
    ZARNSETFREEFILE(h, f.freeFile);
    ZARNSETLISTABLE(h, f.listable);
    ZARNSETTIMESDL(h, f.timesDl);
    ZARNSETAGE(h, f.age);
    ZARNSETCOST(h, f.cost);
    ZARNSETGROUP(h, f.group);
    ZARNSETFILEDATE(h, &f.date);
    ZARNSETINDEXRECORDOFFSET(h, -1);
    ZARNSETINDEXFILENAME(h, f.name.c_str());
    ZARNSETINDEXAREANUMBER(h, f.area);
    ZARNSETINDEXENTRYDATE(h, &f.date);
    // The record and its index entries are set before the description, and the record is written
    // again once the description is set.
    if ((rc = ZARNSETFILERECORD(h)) != ZARN_OK || (rc = ZARNADDINDEXENTRIES(h)) != ZARN_OK) break;
    if (!f.description.empty()) {
      if ((rc = ZARNSETFILEDESCRIPTION(h, f.description.c_str())) != ZARN_OK || (rc = ZARNSETFILERECORD(h)) != ZARN_OK)
        break;
    }
    // A blank sample is first stored in full, then its index entries are deleted, its description
    // cleared and its record zeroed, so its slot stays taken but empty.
    if (f.blank) {
      if ((rc = ZARNDELETEINDEXENTRIES(h)) != ZARN_OK || (rc = ZARNSETFILEDESCRIPTION(h, nullptr)) != ZARN_OK) break;
      ZARNZEROFILERECORD(h);
      if ((rc = ZARNSETFILERECORD(h)) != ZARN_OK) break;
    }
  }
  // The handle is closed on every path, and rc carries the first failing call's code, or ZARN_OK.
  ZARNCLOSE(h);
  return rc;
}

std::vector<std::string> DescriptionLines(FileBaseHandle* h) {
  std::vector<std::string> lines;
  char buf[ZARN_LINE_SIZE];
  // The reset makes reading start at the description's first line; the loop ends when a read
  // returns 0.
  ZARNRESETDESCFILEPTR(h);
  while (ZARNREADDESCRIPTIONLINE(h, buf) != 0) lines.push_back(buf);
  return lines;
}

SampleBase MakeStandardBase(const std::string& bbsDir) {
  SampleBase base = StandardSample(bbsDir);
  MakeDiskFiles(base);
  WriteBaseRaw(bbsDir + "/Files", base);
  return base;
}

}  // namespace filebasetest
