#include "tosser/ftn/ForwardLines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "TestRunStore.h"

using namespace tosser::ftn;
using namespace tosser::config;

namespace {

NetNodeList Pairs(std::initializer_list<NetNodePair> p) { return NetNodeList(p); }

std::string Show(const NetNodeList& list) {
  std::string s;
  for (const NetNodePair& p : list) s += std::to_string(p.net) + "/" + std::to_string(p.node) + " ";
  return s;
}

std::string Visible(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "<CR>";
    else if (c == '\001') out += "^A";
    else out += c;
  }
  return out;
}

TEST(SeenByPathParse, Table) {
  struct Case {
    std::string text;
    bool path;
    const char* want;  // pairs as "net/node " each; nullptr: no list
  } cases[] = {
      {"SEEN-BY: 5047/15 13 14 5020/1", false, "5020/1 5047/13 5047/14 5047/15 "},
      {"SEEN-BY: 5047/13\rSEEN-BY: 14 5020/1\r", false, "5020/1 5047/13 5047/14 "},
      // A bare first word gives the net as well.
      {"SEEN-BY: 5 6", false, "5/5 5/6 "},
      // Pairs seen twice are kept once.
      {"SEEN-BY: 1/2 1/2 2", false, "1/2 "},
      // The list ends at a line of another kind, and at the text's NUL.
      {"SEEN-BY: 1/2\r\001PATH: 3/4\rSEEN-BY: 5/6", false, "1/2 "},
      {std::string("SEEN-BY: 1/2\0SEEN-BY: 9/9", 25), false, "1/2 "},
      // Words that are no number, net 0 and values beyond 16 bits are passed over.
      {"SEEN-BY: abc 0/5 1/70000 1/2 x/3 4", false, "1/2 1/4 "},
      {"SEEN-BY:\t1/2\t3", false, "1/2 1/3 "},
      {"", false, ""},
      {"Hello", false, ""},
      // PATH keeps its order and repeats.
      {"\001PATH: 5047/14 5020/1 5047/14", true, "5047/14 5020/1 5047/14 "},
      {"\001PATH: 5047/14\r\001PATH: 15", true, "5047/14 5047/15 "},
      {"SEEN-BY: 1/2", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.text));
    auto list = c.path ? PathParse(c.text) : SeenByParse(c.text);
    ASSERT_TRUE(list);
    EXPECT_EQ(Show(*list), c.want);
  }
}

TEST(SeenByPathParse, TooManyPairsGiveNoList) {
  std::string text;
  for (size_t i = 0; i < kMaxSeenByPairs + 1; ++i)
    text += (i % 10 == 0 ? (i ? "\rSEEN-BY: " : "SEEN-BY: ") : " ") + std::to_string(1 + i / 1000) + "/" +
            std::to_string(i % 1000 + 1);
  EXPECT_FALSE(SeenByParse(text));
  // One pair fewer is a list.
  text = text.substr(0, text.rfind(' '));
  ASSERT_TRUE(SeenByParse(text));
  EXPECT_EQ(SeenByParse(text)->size(), kMaxSeenByPairs);
}

TEST(SeenByPathWrite, LinesWrapAndNameTheNetOnce) {
  // Twenty nodes of one net: the first item of each line is net/node, the
  // others bare nodes; a line ends once it is longer than 65 characters.
  NetNodeList list;
  for (uint16_t n = 10; n < 30; ++n) list.push_back({5047, n});
  list.push_back({5048, 1});
  std::string out = "body";
  const size_t n = SeenByWrite(list, out);
  const std::string want =
      "body\r"
      "SEEN-BY: 5047/10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27\r"
      "SEEN-BY: 5047/28 29 5048/1\r";
  EXPECT_EQ(Visible(out), Visible(want));
  EXPECT_EQ(n, want.size() - 4);

  // PATH: the own address goes last, as a bare node in the same net; a
  // line ends once it is longer than 67.
  NetNodeList path;
  for (uint16_t k = 0; k < 12; ++k) path.push_back({static_cast<uint16_t>(100 + k), 1});
  FtnAddress own{2, 111, 7, 0, "fidonet"};
  out.clear();
  PathWrite(&path, own, out);
  EXPECT_EQ(Visible(out), Visible("\001PATH: 100/1 101/1 102/1 103/1 104/1 105/1 106/1 107/1 108/1 109/1 110/1\r"
                                  "\001PATH: 111/1 7\r"));
  out.clear();
  PathWrite(nullptr, own, out);
  EXPECT_EQ(Visible(out), Visible("\001PATH: 111/7\r"));

  // An empty SEEN-BY set still ends the body's last line.
  out.clear();
  SeenByWrite({}, out);
  EXPECT_EQ(out, "\r");
}

TEST(SeenByPathWrite, WrittenLinesParseBack) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    NetNodeList list;
    const int n = std::uniform_int_distribution<int>(1, 300)(rng);
    for (int i = 0; i < n; ++i)
      list.push_back({static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 40)(rng)),
                      static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65535)(rng))});
    SeenBySort(list);
    std::string out;
    SeenByWrite(list, out);
    auto back = SeenByParse(out.substr(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
    for (size_t start = 1, end; start < out.size(); start = end + 1) {
      end = out.find('\r', start);
      EXPECT_LE(end - start, 65u + 12u) << out.substr(start, end - start);
    }
  }
}

TEST(SpthParse, Table) {
  struct Case {
    const char* text;
    std::vector<SpthAddress> want;
  } cases[] = {
      {"\001SPTH: fidonet#2:5047/13", {{2, 5047, 13, 0, "fidonet"}}},
      // Each item names what changed; the rest comes from the address before.
      {"\001SPTH: fidonet#2:5047/13 14 :5020/1 #1:2/3.4 .5 othernet",
       {{2, 5047, 13, 0, "fidonet"},
        {2, 5047, 14, 0, "fidonet"},
        {2, 5020, 1, 0, "fidonet"},
        {1, 2, 3, 4, "fidonet"},
        {1, 2, 3, 5, "fidonet"},
        {1, 2, 3, 5, "othernet"}}},
      {"\001SPTH fidonet#2:5047/13\r\001SPTH: 14.1", {{2, 5047, 13, 0, "fidonet"}, {2, 5047, 14, 1, "fidonet"}}},
      // Nothing is taken before domain, zone, net and node are all known.
      {"\001SPTH: 2:5047/13 #2 fidonet", {{2, 5047, 13, 0, "fidonet"}}},
      // The domain keeps 8 characters; other characters are passed over.
      {"\001SPTH: verylongdomain#1:2/3 ,, 4", {{1, 2, 3, 0, "verylong"}, {1, 2, 4, 0, "verylong"}}},
      // The list ends at a line of another kind.
      {"\001SPTH: fido#1:2/3\r\001PATH: 2/4", {{1, 2, 3, 0, "fido"}}},
      {"Hello", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.text));
    auto list = SpthParse(c.text);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, c.want);
  }
}

class SpthWriteTest : public BbsFixture {};

TEST_F(SpthWriteTest, ItemsNameWhatChangedAndParseBack) {
  const FtnAddress own{2, 5047, 13, 0, "fidonet"};
  // No incoming SPTH: the PATH pairs open the line in the own zone and domain.
  NetNodeList path = Pairs({{5020, 1}, {5020, 2}, {5047, 14}});
  std::string out;
  SpthWrite(&path, nullptr, own, out);
  EXPECT_EQ(Visible(out), Visible("\001SPTH: fidonet#2:5020/1 2 :5047/14 13\r"));

  // An incoming list is repeated; PATH pairs are left out unless
  // ADDPATHTOSPTH; a point that changes back to 0 is named.
  SpthList in = {{1, 2, 3, 4, "othernet"}, {1, 2, 5, 0, "othernet"}};
  out.clear();
  SpthWrite(&path, &in, own, out);
  EXPECT_EQ(Visible(out), Visible("\001SPTH: othernet#1:2/3.4 5.0 fidonet#2:5047/13\r"));
  auto back = SpthParse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (SpthList{in[0], in[1], {2, 5047, 13, 0, "fidonet"}}));

  SpthOptions options;
  options.addPathToSpth = true;
  out.clear();
  SpthWrite(&path, &in, own, out, options);
  EXPECT_EQ(Visible(out), Visible("\001SPTH: othernet#1:2/3.4 5.0 :5020/1 2 :5047/14 fidonet#2/13\r"));
  back = SpthParse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 6u);
  EXPECT_EQ((*back)[4], (SpthAddress{1, 5047, 14, 0, "othernet"}));

  // STRIPPATHFROMSPTH leaves out pairs the incoming list has.
  options.stripPathFromSpth = true;
  in.push_back({1, 5020, 2, 0, "othernet"});
  out.clear();
  SpthWrite(&path, &in, own, out, options);
  EXPECT_EQ(Visible(out), Visible("\001SPTH: othernet#1:2/3.4 5.0 :5020/2 1 :5047/14 fidonet#2/13\r"));
}

TEST_F(SpthWriteTest, LongListsWrapAndRoundTrip) {
  std::mt19937 rng(11);
  const char* domains[] = {"fidonet", "othernet", "x-net"};
  for (int round = 0; round < 40; ++round) {
    SpthList in;
    const int n = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < n; ++i) {
      SpthAddress a;
      a.domain = domains[std::uniform_int_distribution<int>(0, 2)(rng)];
      a.zone = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 3)(rng));
      a.net = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 3)(rng));
      a.node = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 3)(rng));
      a.point = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 0 : rng() % 3);
      in.push_back(a);
    }
    const FtnAddress own{2, 5047, 13, 1, "fidonet"};
    std::string out;
    SpthWrite(nullptr, &in, own, out);
    for (size_t start = 0, end; start < out.size(); start = end + 1) {
      end = out.find('\r', start);
      EXPECT_LE(end - start, 78u);
    }
    auto back = SpthParse(out);
    ASSERT_TRUE(back);
    SpthList want = in;
    want.push_back({2, 5047, 13, 1, "fidonet"});
    EXPECT_EQ(*back, want) << Visible(out);
  }
}

class SeenBySetTest : public BbsFixture {
 protected:
  NodeEntry* Known(const std::string& text) {
    auto entry = std::make_unique<NodeEntry>();
    const char* cursor = text.c_str();
    EXPECT_EQ(FtnAddressParse(&cursor, entry.get(), nullptr), 0) << text;
    return TestRunStore().nodes.KnownNodeFind(entry.get());
  }
};

TEST_F(SeenBySetTest, TinyAndLinkSets) {
  AddOwnAddress("2:5047/13@fidonet");
  AddOwnAddress("1:2/3@fidonet");
  EchoArea area;
  area.tag = "TEST";
  area.links = {Known("2:5047/14@fidonet"), Known("2:5047/15.1@fidonet"), Known("1:9/9@fidonet"),
                Known("2:5020/1@fidonet")};
  // Tiny: every link without a point and the own address towards the source.
  FtnAddress source = *area.links[0];
  auto tiny = SeenByTinyMake(area.links, &source, TestRunStore().nodes.own.Head());
  ASSERT_TRUE(tiny);
  EXPECT_EQ(Show(*tiny), "9/9 5020/1 5047/13 5047/14 ");
  FtnAddress zone1{1, 9, 9, 0, "fidonet"};
  tiny = SeenByTinyMake(area.links, &zone1, TestRunStore().nodes.own.Head());
  ASSERT_TRUE(tiny);
  EXPECT_EQ(Show(*tiny), "2/3 9/9 5020/1 5047/14 ");

  // Links added after the kept incoming pairs: only those in the source's
  // zone, without the source.
  NetNodeList list = Pairs({{100, 1}, {100, 2}, {100, 3}});
  EXPECT_EQ(SeenByLinksAdd(list, 2, area.links, &source, false), 3u);
  SeenBySort(list);
  EXPECT_EQ(Show(list), "100/1 100/2 5020/1 ");
}

}  // namespace
