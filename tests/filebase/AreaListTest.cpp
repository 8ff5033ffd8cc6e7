#include "filebase/AreaList.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(AreaKeywordLookupTest, PrefixesCaseAndTables) {
  struct Case {
    const char* word;
    int fileCode;  // in the file base tools' table
    int allCode;   // in the table of all 34
  };
  const Case cases[] = {
      {"", 0, 0},
      {"AREABEGIN", 1, 1},
      {"a", 1, 1},             // the first keyword beginning with A
      {"areaend", 2, 2},
      {"AREAE", 2, 2},
      {"NUM", 19, 19},
      {"number", 19, 19},
      {"NUMBERS", 0, 0},       // longer than the keyword: would have to match a blank
      {"NAMEX", 0, 0},
      {"P", 21, 21},           // PASSWORD comes before PATH
      {"PAT", 0, 32},
      {"D", 20, 20},           // DESC before DLPATH
      {"DL", 25, 25},
      {"F", 17, 17},           // FLAGS before FORCETO
      {"S", 13, 13},
      {"SFLAGS2", 16, 16},
      {"LIST", 0, 27},
      {"USENET", 0, 34},
      {"TIMEBACK", 0, 33},
      {"NAME\tFiles", 0, 0},   // a tab does not end the keyword
      {"X", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AreaKeywordLookup(kFileAreaKeywordTable, c.word), c.fileCode) << c.word;
    EXPECT_EQ(AreaKeywordLookup(kAllAreaKeywordTable, c.word), c.allCode) << c.word;
  }
}

TEST(AreaLineSplitTest, KeywordAndValue) {
  struct Case {
    std::string raw;
    std::string keyword, value;
    int code;
  };
  const Case cases[] = {
      {"NAME    Uploads", "NAME", "Uploads", 3},
      {"  \tNAME  \t  My Files  \t ", "NAME", "My Files", 3},
      {"NAME", "NAME", "", 3},
      {"NUMBER\t5", "NUMBER\t5", "5", 0},  // tab-separated: no keyword
      {"", "", "", 0},
      {" \t ", "", "", 0},
      {"DESC a\r\n", "DESC", "a", 20},
      {std::string("NAME ab\0cd", 10), "NAME", "ab", 3},
  };
  for (const auto& c : cases) {
    AreaLine l = AreaLineSplit(c.raw, 99, kFileAreaKeywordTable);
    EXPECT_EQ(l.keyword, c.keyword) << c.raw;
    EXPECT_EQ(l.value, c.value) << c.raw;
    EXPECT_EQ(l.code, c.code) << c.raw;
  }
  // The line buffer holds 99 characters, leading blanks included.
  AreaLine l = AreaLineSplit("   DESC " + std::string(200, 'd'), 99, kFileAreaKeywordTable);
  EXPECT_EQ(l.value, std::string(91, 'd'));
}

TEST(AreaNumberTest, AtolInThirtyTwoBits) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {{"12", 12},       {" -7", -7},           {"+3x", 3},          {"x3", 0},
                        {"", 0},          {"2147483647", INT32_MAX}, {"99999999999", INT32_MAX},
                        {"-99999999999", INT32_MIN}, {"\t 10241", 10241}};
  for (const auto& c : cases) EXPECT_EQ(AreaNumber(c.text), c.value) << c.text;
}

class FileAreaListFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = dir_ / "File_Areas";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int Load(const std::string& text, size_t maxChars = 99) {
    areas_.clear();
    reports_.clear();
    FileAreaLoadOptions o;
    o.maxLineChars = maxChars;
    o.report = [this](const std::string& r) { reports_.push_back(r); };
    return FileAreaListLoad(Write(text), areas_, o);
  }
  plattest::TempDir dir_;
  std::vector<FileAreaRecord> areas_;
  std::vector<std::string> reports_;
};

TEST_F(FileAreaListFile, FieldsOfOneArea) {
  ASSERT_EQ(Load("AREABEGIN\r\n"
                 "NAME     Uploads\r\n"
                 "DESC     New files\r\n"
                 "AGE      18\r\n"
                 "RSEC1    10\r\nRSEC2 11\r\nRFLAGS1 12\r\nRFLAGS2 13\r\n"
                 "WSEC1 20\r\nWSEC2 21\r\nWFLAGS1 22\r\nWFLAGS2 23\r\n"
                 "SSEC1 30\r\nSSEC2 31\r\nSFLAGS1 32\r\nSFLAGS2 33\r\n"
                 "FLAGS    4353\r\n"
                 "COSTPERK -2\r\n"
                 "NUM      17\r\n"
                 "UL       C:\\Files\\Up\r\n"
                 "DLPATH   C:\\Files\\Down\r\n"
                 "PASSWORD secret\r\n"
                 "ADDRESS  1:2/3@fidonet\r\n"
                 "FORCETO  Sysop\r\n"
                 "LIBPATH  X\r\n"
                 "AREAEND\r\n"),
            0);
  ASSERT_EQ(areas_.size(), 1u);
  const FileAreaRecord& a = areas_[0];
  EXPECT_EQ(a.name, "Uploads");
  EXPECT_EQ(a.description, "New files");
  EXPECT_EQ(a.age, 18);
  EXPECT_EQ(a.readSecurity1, 10);
  EXPECT_EQ(a.readFlags2, 13);
  EXPECT_EQ(a.writeSecurity1, 20);
  EXPECT_EQ(a.writeFlags2, 23);
  EXPECT_EQ(a.sysopSecurity1, 30);
  EXPECT_EQ(a.sysopFlags2, 33);
  EXPECT_EQ(a.flags, 4353);
  EXPECT_EQ(a.costPerK, -2);
  EXPECT_EQ(a.number, 17);
  EXPECT_EQ(a.uploadPath, "C:\\Files\\Up");
  EXPECT_EQ(a.downloadPath, "C:\\Files\\Down");
  EXPECT_EQ(a.password, "secret");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FileAreaListFile, BlocksKeptDroppedAndSkipped) {
  ASSERT_EQ(Load("\n"
                 "AREABEGIN\nNAME One\n\n  \nNUMBER 1\nAREAEND\n"
                 "\n"
                 // 10241 drops the whole block, the rest of it is skipped.
                 "AREABEGIN\nNAME Big\nNUMBER 10241\nDESC ignored\nAREAEND\n"
                 "AREABEGIN\nNAME Two\nNUMBER 2\nAREAEND\n"
                 // A second AREABEGIN forgets what came before it.
                 "AREABEGIN\nNAME Lost\nDESC lost\nAREABEGIN\nNAME Three\nNUMBER 3\nAREAEND\n"
                 // A keyword behind a tab is no keyword.
                 "AREABEGIN\nNAME Four\nNUMBER\t9\nNUMBER 4\nAREAEND\n"
                 // NUMBER without a value is 0: dropped.
                 "AREABEGIN\nNAME Zero\nNUMBER\nAREAEND\n"
                 // No NUMBER line at all: kept with number 0.
                 "AREABEGIN\nNAME Unnumbered\nAREAEND\n"
                 "AREAEND\n"
                 "NAME outside any block\n"
                 // A password of 40 characters keeps its first 35.
                 "AREABEGIN\nNAME Five\nNUMBER 5\nPASSWORD " + std::string(35, 'p') + "XXXXX\nAREAEND\n"
                 // Never ended: never added.
                 "AREABEGIN\nNAME Open\nNUMBER 6\n"),
            0);
  std::vector<std::pair<std::string, int32_t>> got;
  for (const auto& a : areas_) got.emplace_back(a.name, a.number);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int32_t>>{
                     {"One", 1}, {"Two", 2}, {"Three", 3}, {"Four", 4}, {"Unnumbered", 0}, {"Five", 5}}));
  EXPECT_EQ(areas_[2].description, "");
  EXPECT_EQ(areas_[5].password, std::string(35, 'p'));
  EXPECT_EQ(reports_, (std::vector<std::string>{"Invalid filearea Big", "Invalid filearea Zero"}));
}

TEST_F(FileAreaListFile, LongLinesAreCutNotReread) {
  // Behind 99 characters the rest of a line is dropped: it must not turn
  // into a line of its own and change the area.
  const std::string desc = "DESC " + std::string(94, 'd');
  ASSERT_EQ(Load("AREABEGIN\nNAME Long\nNUMBER 7\n" + desc + "NUMBER 10241\nAREAEND\n"), 0);
  ASSERT_EQ(areas_.size(), 1u);
  EXPECT_EQ(areas_[0].number, 7);
  EXPECT_EQ(areas_[0].description, std::string(94, 'd'));
  // The tosser reads 255 characters; its paths are cut to 128.
  ASSERT_EQ(Load("AREABEGIN\nNUMBER 8\nULPATH " + std::string(200, 'u') + "\nAREAEND\n", 255), 0);
  ASSERT_EQ(areas_.size(), 1u);
  EXPECT_EQ(areas_[0].uploadPath, std::string(128, 'u'));
}

TEST_F(FileAreaListFile, CrLfAndEndOfFileMark) {
  ASSERT_EQ(Load("AREABEGIN\r\nNAME A\r\nNUMBER 1\r\nAREAEND\r\n\x1A"
                 "AREABEGIN\r\nNAME B\r\nNUMBER 2\r\nAREAEND\r\n"),
            0);
  ASSERT_EQ(areas_.size(), 1u);
  EXPECT_EQ(areas_[0].name, "A");
}

// A block that another AREABEGIN or the end of the list cuts short is
// dropped as before, but the caller is told which one, so a builder can
// refuse a list that would lose an area in silence.
TEST_F(FileAreaListFile, BlocksCutShortAreNamed) {
  std::vector<std::string> cuts;
  FileAreaLoadOptions o;
  o.cutShort = [&cuts](const std::string& name, size_t line, bool atEnd) {
    cuts.push_back(name + "@" + std::to_string(line) + (atEnd ? " end" : " begin"));
  };
  std::vector<FileAreaRecord> areas;
  ASSERT_EQ(FileAreaListLoad(Write("AREABEGIN\nNAME One\nNUMBER 1\nAREAEND\n"
                                   "AREABEGIN\nNAME Two\nNUMBER 2\n"
                                   "AREABEGIN\nNAME Three\nNUMBER 3\nAREAEND\n"
                                   // Skipped after an invalid number: no block under way.
                                   "AREABEGIN\nNAME Big\nNUMBER 10241\n"
                                   "AREABEGIN\nNAME Four\nNUMBER 4\n"),
                             areas, o),
            0);
  EXPECT_EQ(cuts, (std::vector<std::string>{"Two@5 begin", "Four@15 end"}));
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[1].name, "Three");
}

// An editor's UTF-8 byte-order mark before the first AREABEGIN does not
// hide the first area; one anywhere else is text like any other.
TEST_F(FileAreaListFile, ByteOrderMarkIsSkipped) {
  ASSERT_EQ(Load("\xEF\xBB\xBF" "AREABEGIN\r\nNAME First\r\nNUMBER 1\r\nAREAEND\r\n"
                 "AREABEGIN\r\nNAME Second\r\nNUMBER 2\r\nAREAEND\r\n"),
            0);
  ASSERT_EQ(areas_.size(), 2u);
  EXPECT_EQ(areas_[0].name, "First");
  ASSERT_EQ(Load("\xEF\xBB\xBF\r\nAREABEGIN\nNAME A\nNUMBER 1\nAREAEND\n\xEF\xBB\xBF" "AREABEGIN\nNUMBER 2\nAREAEND\n"),
            0);
  ASSERT_EQ(areas_.size(), 1u);
  EXPECT_EQ(areas_[0].name, "A");
}

// A list that cannot be read whole is no shorter list: the loader fails
// and says why (a folder gives EISDIR on its first read).
TEST_F(FileAreaListFile, ReadErrorIsAFailure) {
  ASSERT_EQ(mkdir((dir_ / "Folder").c_str(), 0755), 0);
  std::vector<FileAreaRecord> areas;
  std::vector<std::string> reports;
  FileAreaLoadOptions o;
  o.report = [&reports](const std::string& r) { reports.push_back(r); };
  EXPECT_EQ(FileAreaListLoad(dir_ / "Folder", areas, o), -1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Error " + std::to_string(EISDIR) + " reading the area list"), std::string::npos)
      << reports[0];
}

TEST_F(FileAreaListFile, MissingFile) {
  std::vector<FileAreaRecord> areas;
  EXPECT_EQ(FileAreaListLoad(dir_ / "nothing", areas), -1);
  EXPECT_TRUE(areas.empty());
}

}  // namespace
