// A scratch BBS for the TIC phase inside the test process: inbound, HOLD
// and outbound folders, a file base in "Files" opened through libzarn, one
// file area (12: upload folder "Ul", download folder "Dl", AGE 3, RSEC1 10,
// copy-before-download) and helpers to write TICs and read back the base.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BbsFixture.h"

struct TicBaseEntry {
  std::string name;
  uint32_t size = 0, area = 0, secLevel = 0;
  uint16_t age = 0, date = 0;
  bool copyFile = false;
  std::string path;         // the stored directory, "UL\"
  std::string description;  // lines followed by LF
};

class TicFixture : public BbsFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reads the control file (the fixed lines and `extra`) and writes the
  // file-area control file; the log is then open at verbose level 2.
  int Configure(const std::string& extra, const std::string& fileControl);
  // TicProcess over the loaded configuration, the clock fixed at
  // 1700000000.
  int RunTic();
  // A TIC for a file: area, FILE, the CRC of `content` (unless crc says
  // otherwise: "none" leaves it out, anything else is written as given),
  // FROM and PW; `extra` lines are added. The file goes into Inbound too
  // unless content is empty.
  void Tic(const std::string& ticName, const std::string& area, const std::string& file,
           const std::string& content, const std::string& from, const std::string& pw,
           const std::string& crc = "", const std::string& extra = "");
  // The entry of a file in an area, read through libzarn.
  std::optional<TicBaseEntry> Entry(const std::string& name, uint32_t area);
  // The names of the files in a folder, sorted.
  std::vector<std::string> Files(const std::string& dir) const;
  // No log line holds the text.
  bool NeverLogged(const std::string& text);
};

// CRC-32 of a text as a TIC writes it ("1A2B3C4D").
std::string TicCrcText(const std::string& content);
