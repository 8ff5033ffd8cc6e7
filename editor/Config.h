// What the editor loads at start-up and keeps unchanged until it ends: the
// table of BBS directories, the BBS configuration (the running BBS's shared
// memory, else "BBS_Configuration", else the built-in record), the user
// groups of "System\Groups" and the file areas of "System\File_Areas".
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filebase/AreaList.h"
#include "platform/LittleEndian.h"
#include "platform/SharedMemory.h"

namespace kandrel {

struct Console;

// The thirteen BBS directories, with the environment's overrides.
struct DirectoryTable {
  std::string nodeList = ".\\Mailer\\NodeList";            // VNODELIST
  std::string messageBases = ".\\Message_Bases";           // VMSG
  std::string messageIndexes = ".\\Message_Bases";         // VMSG, then VMIDX
  std::string outbound = ".\\Mailer\\Outbound_Mail";       // VOUTBOUND
  std::string flags = ".\\Mailer\\Flags";                  // VFLAGS
  std::string menus = "Menus";                             // VMENU
  std::string help = "Help";                               // VHELP
  std::string text = "Text";                               // VTEXT
  std::string news = "System\\SysNews";                    // VNEWS
  std::string system = "System";                           // VSYSTEM
  std::string miscNews = "System\\MiscNews";               // VMISCNEWS
  std::string packets = ".\\Mailer\\Packets";              // VPACKETS
  std::string personalMail = ".\\Personal_Mail";
};
// Applies the environment variables in table order (values cut at 255).
DirectoryTable LoadDirectoryTable();

// The BBS configuration record: 4744 bytes, little-endian.
inline constexpr size_t kBbsConfigSize = 4744;
inline constexpr const char* kBbsConfigSharedName = "\\SHAREMEM\\VANTRI\\BBS.0";
inline constexpr const char* kBbsConfigFileName = "BBS_Configuration";

// Offsets of the new-user defaults.
namespace cfg {
inline constexpr size_t kValue558 = 16, kExpiryDays = 20, kValue562 = 22, kTimePerDay = 26;
inline constexpr size_t kSecurity1 = 28, kSecurity2 = 32, kFlagSet1 = 36, kFlagSet2 = 40;
inline constexpr size_t kMaxUlk = 44, kMaxDlk = 48, kGroup = 60, kTimePerCall = 652, kMaxBank = 1606;
inline constexpr size_t kSysopName = 1940;
}  // namespace cfg

class BbsConfig {
 public:
  BbsConfig() { FillBuiltIn(); }
  // Zeroes the record and sets the built-in values.
  void FillBuiltIn();
  // The shared memory of the running BBS when it is there (read-only, used
  // in place), else the built-in record with the start of
  // "BBS_Configuration" read over it. 0, or -2 when no configuration file
  // was found or it cannot be read: the built-in record stays, and the file
  // is never created or written. `report` receives the complaint.
  int Load(const std::function<void(const std::string&)>& report);
  bool FromSharedMemory() const { return shared_.IsOpen(); }

  const uint8_t* data() const { return shared_.IsOpen() ? shared_.bytes().data() : builtIn_.data(); }
  uint16_t U16(size_t off) const { return plat::GetLe16(data() + off); }
  uint32_t U32(size_t off) const { return plat::GetLe32(data() + off); }

 private:
  std::array<uint8_t, kBbsConfigSize> builtIn_{};
  plat::SharedMemory shared_;
};

// The path of a configuration file: the current directory and the
// directories of PATH, APATH and DPATH (the first hit), then "System\name",
// "Mailer\name" and "name" when they hold more than zero bytes; else empty.
std::string ConfigFileFind(const std::string& name);

// One user group of "System\Groups".
struct GroupRecord {
  std::string name, password;
  int32_t number = 0;
  int32_t flags = 0;  // kGroup...
  int32_t timePerDay = 0, timePerCall = 0, expiryDays = 0, expireTo = 0, maxBank = 0;
  int32_t maxUlk = 0, maxDlk = 0, ratio = 0;
  int32_t security1 = 0, security2 = 0, flagSet1 = 0, flagSet2 = 0;
};
inline constexpr int32_t kGroupReplacesFlags = 0x01, kGroupSetsSecurity = 0x02, kGroupSetsTime = 0x08;
inline constexpr const char* kGroupsFile = "System\\Groups";

extern const AreaKeyword kGroupKeywordTable[];
extern const AreaKeyword kProtocolKeywordTable[];
extern const AreaKeyword kEventKeywordTable[];
inline int GroupKeywordLookup(std::string_view word) { return AreaKeywordLookup(kGroupKeywordTable, word); }
inline int ProtocolKeywordLookup(std::string_view word) { return AreaKeywordLookup(kProtocolKeywordTable, word); }
inline int EventKeywordLookup(std::string_view word) { return AreaKeywordLookup(kEventKeywordTable, word); }

// Everything start-up loads.
struct EditorConfig {
  DirectoryTable directories;
  BbsConfig bbs;
  std::vector<GroupRecord> groups;
  std::vector<FileAreaRecord> fileAreas;

  const GroupRecord* GroupByNumber(int32_t number) const;
  // Case-blind; a group without a name never matches.
  const GroupRecord* GroupByName(const std::string& name) const;
  const FileAreaRecord* FileArea(int32_t number) const;
};

// Loads "System\Groups" into groups. 0, -1 when the file is missing
// ("No group file" reported), -2 when it is there but cannot be opened or
// read to its end (reported with the error; the groups read are not the
// list). Invalid groups are reported and skipped.
int GroupsLoad(const std::string& path, std::vector<GroupRecord>& groups,
               const std::function<void(const std::string&)>& report);
// Loads "System\File_Areas". 0, -1 (silently) when it is missing, -2 when
// it is there but cannot be opened or read to its end, or memory runs out
// (reported with the error; the areas read are not the list).
int FileAreasLoad(const std::string& path, std::vector<FileAreaRecord>& areas,
                  const std::function<void(const std::string&)>& report);

// Lists the groups in pages of 21 and returns the key that ended the list.
int GroupsList(Console& con, const std::vector<GroupRecord>& groups);

}  // namespace kandrel
