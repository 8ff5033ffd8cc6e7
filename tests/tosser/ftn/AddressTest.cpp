// FidoNet addresses: the parser's forms, completion from a default list, the
// own-address and known-node lookups, text forms and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BbsFixture.h"
#include "tosser/ftn/Address.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "TestRunStore.h"

using namespace tosser::ftn;
using namespace tosser::config;

namespace {

class AddressTest : public BbsFixture {
 protected:
  // Appends own addresses given as complete texts.
  void Own(std::initializer_list<const char*> texts) {
    for (const char* t : texts) {
      auto e = std::make_unique<NodeEntry>();
      const char* cursor = t;
      ASSERT_EQ(FtnAddressParse(&cursor, e.get(), nullptr), 0) << t;
      TestRunStore().nodes.own.Append(std::move(e));
    }
  }
};

FtnAddress Addr(uint16_t z, uint16_t n, uint16_t f, uint16_t p, const char* d) {
  FtnAddress a;
  a.zone = z, a.net = n, a.node = f, a.point = p, a.domain = d;
  return a;
}

TEST_F(AddressTest, ParserForms) {
  Own({"1:2/1.0@fidonet"});
  struct Case {
    const char* text;
    bool withDefault;
    int rc;
    const char* address;   // FtnAddressText of the result
    const char* password;
    const char* rest;      // where the cursor stops
  } cases[] = {
      {"1:2/3.4@fidonet", false, 0, "1:2/3.4@fidonet", "", ""},
      {"fidonet#1:2/3.4", false, 0, "1:2/3.4@fidonet", "", ""},
      {"1:2/3@fidonet.org", false, 0, "1:2/3.0@fidonet", "", ""},
      {"fidonet.org#1:2/3", false, 0, "1:2/3.0@fidonet", "", ""},
      {"FidoNet.Ftn#1:2/3", false, 0, "1:2/3.0@FidoNet", "", ""},
      {"1:2/3@fidonet.ORGANISATION rest", false, 0, "1:2/3.0@fidonet", "", " rest"},
      {"  *  1:2/3@fidonet", false, 0, "1:2/3.0@fidonet", "", ""},
      {"1:2/3@fidonet(secret) 2:5", false, 0, "1:2/3.0@fidonet", "secret", " 2:5"},
      {"1:2/3.4(pw)\tnext", true, 0, "1:2/3.4@fidonet", "pw", "\tnext"},
      {"1:2/3@fidonet\tnext", false, 0, "1:2/3.0@fidonet", "", "\tnext"},
      {"1:2/3", false, -1, "", "", ""},               // no domain without a default list
      {"mid__1:2/3@fidonet", false, -1, "", "", ""},
      {"mid__", true, -1, "", "", ""},
      {"2/3", true, 0, "1:2/3.0@fidonet", "", ""},
      {"3", true, 0, "1:2/3.0@fidonet", "", ""},
      {"4.5", true, 0, "1:2/4.5@fidonet", "", ""},
      {"0", true, 0, "1:2/0.0@fidonet", "", ""},       // a node text beginning with '0' counts
      {"3@othernet", true, 0, "1:2/3.0@othernet", "", ""},
      {"+", true, -1, "", "", ""},
      {"SAME", true, -1, "", "", ""},
      {"", true, -1, "", "", ""},
      {"-1", true, -1, "", "", ""},
      {"1:70000/1@fidonet", false, -1, "", "", ""},    // out of range
      {"1:2/3@toolongdomain", false, -1, "", "", ""},  // a domain becomes part of file names
      {"1:2/3@fido.net", false, -1, "", "", ""},
      {"1:2/3@..", false, -1, "", "", ""},
      {"1:2/3@fi/do", false, -1, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NodeEntry n;
    n.domain = "stale";
    n.pktPassword = "stale";
    const char* cursor = c.text;
    ASSERT_EQ(FtnAddressParse(&cursor, &n, c.withDefault ? TestRunStore().nodes.own.Head() : nullptr), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(cursor, c.text);
      EXPECT_TRUE(n.pktPassword.empty());
      continue;
    }
    EXPECT_EQ(FtnAddressText(n), c.address);
    EXPECT_EQ(n.pktPassword, c.password);
    EXPECT_STREQ(cursor, c.rest);
  }
}

// A sysop's slip: FtnAddressParseWhole refuses a number with other
// characters in it or a piece written twice, where FtnAddressParse (the
// reading of packets, TIC files, requests and the command line) goes on
// taking the leading digits as it always did. Every form both take gives
// the same address and leaves the cursor at the same place.
TEST_F(AddressTest, WholeNumbersRefuseWhatLeadingDigitsMisread) {
  Own({"2:5047/13@fidonet"});
  struct Case {
    const char* text;
    const char* leading;  // FtnAddressParse: address and password, "-" for -1
    bool whole;           // FtnAddressParseWhole takes it the same way
  } cases[] = {
      // Mistyped: another node, net or point, or the default node.
      {"1x6", "2:5047/1.0@fidonet", false},
      {"2:5047/13x", "2:5047/13.0@fidonet", false},
      {"2:50a47/13.1", "2:50/13.1@fidonet", false},
      {"2x:5047/13", "2:5047/13.0@fidonet", false},
      {"2:5047/13.1x", "2:5047/13.1@fidonet", false},
      {"13x@fidonet", "2:5047/13.0@fidonet", false},
      {"14x(pw)", "2:5047/14.0@fidonet pw", false},
      {"1-6", "2:5047/1.0@fidonet", false},
      {"6O", "2:5047/6.0@fidonet", false},
      {"x.1", "2:5047/13.1@fidonet", false},
      {"13.1.2", "2:5047/1.2@fidonet", false},
      {"2:5047:13/1", "5047:13/1.0@fidonet", false},
      {"2:5047/13/14", "2:13/14.0@fidonet", false},
      // Refused by both.
      {"x6", "-", false},
      {"+6", "-", false},
      {"2:5047/13@fido.net", "-", false},
      // Taken alike.
      {"14", "2:5047/14.0@fidonet", true},
      {"007", "2:5047/7.0@fidonet", true},
      {"0", "2:5047/0.0@fidonet", true},
      {"5047/14.1", "2:5047/14.1@fidonet", true},
      {"14.0", "2:5047/14.0@fidonet", true},
      {".1", "2:5047/13.1@fidonet", true},
      {"*2:5047/14", "2:5047/14.0@fidonet", true},
      {"1:2/3@othernet", "1:2/3.0@othernet", true},
      {"fidonet#1:2/3.4", "1:2/3.4@fidonet", true},
      {"fidonet.org#1:2/3", "1:2/3.0@fidonet", true},
      {"1:2/3@fidonet.org", "1:2/3.0@fidonet", true},
      {"14(pw) 15", "2:5047/14.0@fidonet pw", true},
      {"2:5047/14\t15", "2:5047/14.0@fidonet", true},
  };
  const NodeEntry* defaults = TestRunStore().nodes.own.Head();
  auto parse = [defaults](auto parser, const char* text, const char** rest) {
    NodeEntry n;
    *rest = text;
    if (parser(rest, &n, defaults, nullptr) != 0) return std::string("-");
    return FtnAddressText(n) + (n.pktPassword.empty() ? "" : " " + n.pktPassword);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char *leadingRest = nullptr, *wholeRest = nullptr;
    EXPECT_EQ(parse(FtnAddressParse, c.text, &leadingRest), c.leading);
    const std::string whole = parse(FtnAddressParseWhole, c.text, &wholeRest);
    if (c.whole) {
      EXPECT_EQ(whole, c.leading);
      EXPECT_EQ(wholeRest, leadingRest);
    } else {
      EXPECT_EQ(whole, "-");
      EXPECT_EQ(wholeRest, c.text);  // the cursor stays where it was
    }
  }
}

TEST_F(AddressTest, CompletionWalksTheDefaultList) {
  Own({"1:2/1@fidonet", "2:7/1@othernet", "2:8/1@thirdnet"});
  struct Case {
    const char* text;
    const char* address;
  } cases[] = {
      {"7/5", "2:7/5.0@othernet"},    // the zone of the first entry in net 7
      {"9/5", "1:9/5.0@fidonet"},     // no entry in net 9: the first entry's zone
      {"2:9/5", "2:9/5.0@thirdnet"},  // the last domain of zone 2, no entry in 2:9
      {"2:7/5", "2:7/5.0@othernet"},  // stops at the entry of 2:7
      {"2:7/5@mynet", "2:7/5.0@mynet"},
  };
  for (const Case& c : cases) {
    NodeEntry n;
    const char* cursor = c.text;
    ASSERT_EQ(FtnAddressParse(&cursor, &n, TestRunStore().nodes.own.Head()), 0) << c.text;
    EXPECT_EQ(FtnAddressText(n), c.address) << c.text;
  }
}

// Completing from a known node uses the known list's indexes; the result
// must be the one of walking the list from that node.
TEST_F(AddressTest, CompletionFromKnownNodesMatchesTheWalk) {
  std::mt19937 rng(31337);
  const char* const domains[] = {"fidonet", "othernet", "thirdnet"};
  for (int i = 0; i < 300; ++i) {
    NodeEntry n;
    n.zone = static_cast<uint16_t>(1 + rng() % 3);
    n.net = static_cast<uint16_t>(1 + rng() % 6);
    n.node = static_cast<uint16_t>(rng() % 40);
    n.domain = domains[rng() % 3];
    ASSERT_NE(TestRunStore().nodes.KnownNodeFind(&n), nullptr);
  }
  // The same chain again, outside the known list: completion walks it.
  NodeList copy;
  std::vector<NodeEntry*> known, copied;
  for (NodeEntry* k = TestRunStore().nodes.known.Head(); k; k = k->next) {
    known.push_back(k);
    copied.push_back(copy.Append(std::make_unique<NodeEntry>(*k)));
  }
  for (int i = 0; i < 5000; ++i) {
    NodeEntry target;
    target.zone = static_cast<uint16_t>(rng() % 4);
    target.net = static_cast<uint16_t>(rng() % 8);
    target.domain = rng() % 4 == 0 ? "mynet" : "";
    NodeEntry walked = target;
    const size_t start = rng() % known.size();
    FtnAddressComplete(&target, known[start]);
    FtnAddressComplete(&walked, copied[start]);
    ASSERT_EQ(FtnAddressText(target), FtnAddressText(walked)) << i;
  }
}

TEST_F(AddressTest, OwnAddressLookupsAndAkaChoice) {
  Own({"1:2/1.0@fidonet", "2:7/1@fidonet", "3:5/1@othernet"});
  EXPECT_EQ(TestRunStore().nodes.IsOwnAddress(Addr(1, 2, 1, 5, "fidonet")), 1);
  EXPECT_EQ(TestRunStore().nodes.IsOwnAddress(Addr(1, 2, 1, 5, "FIDONET")), 1);
  EXPECT_EQ(TestRunStore().nodes.IsOwnAddress(Addr(1, 2, 1, 5, "")), 1);
  EXPECT_EQ(TestRunStore().nodes.IsOwnAddress(Addr(1, 2, 1, 5, "othernet")), 0);
  EXPECT_EQ(TestRunStore().nodes.IsOwnAddress(Addr(1, 2, 2, 0, "fidonet")), 0);

  NodeEntry* first = TestRunStore().nodes.own.Head();
  NodeEntry* second = first->next;
  NodeEntry* third = second->next;
  EXPECT_EQ(TestRunStore().nodes.OwnAddressFind(Addr(2, 7, 1, 0, "FidoNet")), second);
  EXPECT_EQ(TestRunStore().nodes.OwnAddressFind(Addr(2, 7, 1, 0, "")), second);
  EXPECT_EQ(TestRunStore().nodes.OwnAddressFind(Addr(2, 7, 1, 1, "fidonet")), nullptr);
  EXPECT_EQ(TestRunStore().nodes.OwnAddressFind(Addr(2, 7, 1, 0, "othernet")), nullptr);

  struct Case {
    FtnAddress dest;
    NodeEntry* expect;
  } cases[] = {
      {Addr(2, 5, 6, 0, "fidonet"), second},     // same zone
      {Addr(2, 7, 6, 0, "fidonet"), second},     // same zone and net
      {Addr(1, 9, 9, 0, "fidonet.org"), first},  // domains compared up to their first '.'
      {Addr(3, 5, 9, 0, "othernet"), third},
      {Addr(9, 9, 9, 0, "elsewhere"), first},    // another domain
      {Addr(2, 7, 6, 0, ""), first},             // no domain: no candidate
  };
  for (const Case& c : cases) EXPECT_EQ(AkaChoose(&c.dest, first), c.expect) << FtnAddressText(c.dest);
  EXPECT_EQ(AkaChoose(nullptr, first), first);
  EXPECT_EQ(AkaChoose(&cases[0].dest, nullptr), nullptr);
}

TEST_F(AddressTest, KnownNodesAndPasswordsKeepTheFirstMatch) {
  auto parse = [](const char* text, NodeEntry* n) {
    const char* cursor = text;
    return FtnAddressParse(&cursor, n, nullptr);
  };
  NodeEntry a;
  ASSERT_EQ(parse("2:5047/14@fidonet(pw1)", &a), 0);
  NodeEntry* known = TestRunStore().nodes.KnownNodeRegister(&a);
  ASSERT_NE(known, nullptr);
  EXPECT_TRUE(a.domain.empty());  // the new record took the texts over
  EXPECT_EQ(known->pktPassword, "pw1");

  NodeEntry same;
  same.zone = 2, same.net = 5047, same.node = 14;
  EXPECT_EQ(TestRunStore().nodes.KnownNodeFind(&same), known);  // no domain asked for
  same.domain = "fido";
  EXPECT_EQ(TestRunStore().nodes.KnownNodeFind(&same), known);  // the known domain begins with it
  NodeEntry other;
  ASSERT_EQ(parse("2:5047/14@othernet", &other), 0);
  NodeEntry* second = TestRunStore().nodes.KnownNodeFind(&other);
  EXPECT_NE(second, known);
  EXPECT_EQ(TestRunStore().nodes.known.Size(), 2u);

  struct Case {
    FtnAddress query;
    const char* password;  // null: none
  } cases[] = {
      {Addr(2, 5047, 14, 0, "fidonet"), "pw1"},
      {Addr(2, 5047, 14, 0, "FIDONET"), "pw1"},
      {Addr(2, 5047, 14, 0, ""), "pw1"},
      {Addr(2, 5047, 14, 0, "othernet"), nullptr},
      {Addr(2, 5047, 14, 1, "fidonet"), nullptr},
  };
  for (const Case& c : cases) {
    const std::string* pw = TestRunStore().nodes.PktPasswordFind(c.query);
    EXPECT_EQ(pw ? pw->c_str() : "(none)", std::string(c.password ? c.password : "(none)"))
        << FtnAddressText(c.query);
  }

  // A node registered again is listed twice and carries the new password.
  NodeEntry again;
  ASSERT_EQ(parse("2:5047/14@fidonet(pw2)", &again), 0);
  EXPECT_EQ(TestRunStore().nodes.PktPasswordRegister(&again), known);
  EXPECT_EQ(TestRunStore().nodes.passworded.size(), 2u);
  EXPECT_EQ(*TestRunStore().nodes.PktPasswordFind(Addr(2, 5047, 14, 0, "")), "pw2");
  // Nothing to register without a password.
  NodeEntry none;
  ASSERT_EQ(parse("2:5047/99@fidonet", &none), 0);
  EXPECT_EQ(TestRunStore().nodes.PktPasswordRegister(&none), &none);
  EXPECT_EQ(TestRunStore().nodes.passworded.size(), 2u);
}

TEST_F(AddressTest, TextFormsRoundTrip) {
  const FtnAddress addresses[] = {Addr(2, 5047, 13, 0, "fidonet"), Addr(65535, 65535, 65535, 65535, "x"),
                                  Addr(1, 1, 0, 7, "Oth_N-1")};
  for (const FtnAddress& a : addresses) {
    for (const std::string& text : {FtnAddressText(a), FtnAddressDomainText(a)}) {
      NodeEntry back;
      const char* cursor = text.c_str();
      ASSERT_EQ(FtnAddressParse(&cursor, &back, nullptr), 0) << text;
      EXPECT_EQ(FtnAddressText(back), FtnAddressText(a));
      EXPECT_EQ(*cursor, '\0');
    }
  }
  EXPECT_EQ(FtnAddressDomainText(Addr(2, 5047, 13, 1, "fidonet")), "fidonet#2:5047/13.1");
  EXPECT_EQ(FtnAddressFileName(Addr(2, 5047, 13, 0, "FidoNet")), "2.5047.13.0.fidonet");
  EXPECT_EQ(FtnAddressFileName(Addr(2, 5047, 13, 0, "")), "2.5047.13.0.");

  struct Cut {
    const char* in;
    const char* out;
  } cuts[] = {
      {"Out\\P.2.5047.13.0..PKT", "Out\\P.2.5047.13.0..PKT"},  // the pair begins at the fifth dot
      {"R.2.5047.13.0.x..y", "R.2.5047.13.0.x"},
      {"Out.Dir\\2.5047.13.0.d..x", "Out.Dir\\2.5047.13.0.d"},  // dots of the path count
      {"a..b", "a..b"},
      {"2.5047.13.0.fidonet", "2.5047.13.0.fidonet"},
  };
  for (const Cut& c : cuts) EXPECT_EQ(OutboundNameCut(c.in), c.out) << c.in;
}

TEST_F(AddressTest, ParsesFromSeveralThreadsAtOnce) {
  Own({"2:5047/13@fidonet"});
  const NodeEntry* defaults = TestRunStore().nodes.own.Head();
  const char* const texts[] = {"2:5047/14", "15.1", "fidonet#1:2/3.4", "3:4/5@othernet(pw)", "bogus"};
  std::vector<std::string> expected;
  for (const char* t : texts) {
    NodeEntry n;
    const char* cursor = t;
    expected.push_back(FtnAddressParse(&cursor, &n, defaults) == 0 ? FtnAddressText(n) + n.pktPassword : "-");
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(3, 0);
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round)
        for (size_t i = 0; i < std::size(texts); ++i) {
          NodeEntry n;
          const char* cursor = texts[i];
          const std::string got =
              FtnAddressParse(&cursor, &n, defaults) == 0 ? FtnAddressText(n) + n.pktPassword : "-";
          if (got != expected[i]) ++mismatches[t];
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(3, 0));
}

// Random text made of the characters addresses are written with: the parser
// never reads outside the text, what it accepts is an address that reads
// back the same, and the strict form takes a part of it.
TEST_F(AddressTest, RandomTextNeverBreaksTheParser) {
  Own({"2:5047/13@fidonet", "1:2/3@othernet"});
  std::mt19937 rng(4711);
  const std::string alphabet = "0123456789:/.@#()* \t\rabfmdiOR_-";
  for (int i = 0; i < 30000; ++i) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    // Exactly as long as the text, so a read past its end is caught.
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    std::memcpy(buf.get(), text.c_str(), text.size() + 1);
    for (const NodeEntry* defaults : {static_cast<const NodeEntry*>(nullptr), static_cast<const NodeEntry*>(TestRunStore().nodes.own.Head())}) {
      NodeEntry n, whole;
      const char* cursor = buf.get();
      const char* wholeCursor = buf.get();
      const bool wholeTaken = FtnAddressParseWhole(&wholeCursor, &whole, defaults) == 0;
      if (FtnAddressParse(&cursor, &n, defaults) != 0) {
        ASSERT_FALSE(wholeTaken) << text;
        continue;
      }
      // What the strict form takes, the lenient one takes the same way.
      if (wholeTaken) {
        ASSERT_EQ(FtnAddressText(whole) + whole.pktPassword, FtnAddressText(n) + n.pktPassword) << text;
        ASSERT_EQ(wholeCursor, cursor) << text;
      }
      ASSERT_GE(cursor, buf.get());
      ASSERT_LE(cursor, buf.get() + text.size());
      ASSERT_TRUE(DomainIsValid(n.domain)) << text;
      ASSERT_FALSE(n.domain.empty()) << text;
      ASSERT_NE(n.zone, 0) << text;
      ASSERT_NE(n.net, 0) << text;
      const std::string back = FtnAddressText(n);
      NodeEntry again;
      const char* c2 = back.c_str();
      ASSERT_EQ(FtnAddressParse(&c2, &again, nullptr), 0) << text << " -> " << back;
      ASSERT_EQ(FtnAddressText(again), back);
    }
  }
}

}  // namespace
