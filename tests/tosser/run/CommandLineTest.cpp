/*
 * Tests the command-line parser and the control-argument splitter by feeding them argument lists
 * and comparing the result fields. The table-driven tests run each case through the parser and tag
 * each failure with its arguments in brackets. The expectations cover phase bits, the stop reason
 * and the offending letter, flags and priority words, rescan address, tag and count, and splitting
 * a control argument into file and application.
 */
#include <gtest/gtest.h>

#include "tosser/config/ControlFile.h"
#include "tosser/run/CommandLine.h"
#include "tosser/base/RunState.h"

using namespace tosser::run;
using tosser::config::SplitControlArgument;

namespace {

struct LetterCase {
  std::vector<std::string> args;
  uint32_t phases;
  CommandStop stop;
  // The character the parser names when it stops, or 0 when it names none.
  char offending;
};

TEST(CommandLetters, PhaseLettersAndStops) {
  // The rows show that letters match in either case, that leading dashes or a slash are skipped,
  // and that two-letter words win over single letters. A stop keeps the phases read before it:
  // {"E","B","I"} yields Export, stops at 'B', and never reads "I".
  const LetterCase cases[] = {
      {{}, 0, CommandStop::None, 0},
      {{"A"}, 0, CommandStop::None, 0},
      {{"E"}, kPhaseExport, CommandStop::None, 0},
      {{"-e", "/i"}, kPhaseExport | kPhaseToss, CommandStop::None, 0},
      {{"--E"}, kPhaseExport, CommandStop::None, 0},
      {{"C", "M"}, kPhasePurge | kPhaseUpdateReq, CommandStop::None, 0},
      {{"FI"}, kPhaseTic, CommandStop::None, 0},
      {{"fi"}, kPhaseTic, CommandStop::None, 0},
      {{"RO"}, kPhaseRouting, CommandStop::None, 0},
      {{"R"}, 0, CommandStop::None, 0},  // upper-case R alone does nothing
      {{"NE", "NG", "E"}, kPhaseNoEchoes | kPhaseNoGroups | kPhaseExport, CommandStop::None, 0},
      {{"NE"}, kPhaseNoEchoes, CommandStop::None, 0},
      {{""}, 0, CommandStop::None, 0},
      {{"NX"}, 0, CommandStop::UnknownN, 'X'},
      {{"N"}, 0, CommandStop::UnknownN, '\0'},
      {{"E", "B", "I"}, kPhaseExport, CommandStop::UnknownCommand, 'B'},
      {{"7"}, 0, CommandStop::UnknownCommand, '7'},
      {{"."}, 0, CommandStop::UnknownCommand, '.'},
      {{"?"}, 0, CommandStop::Usage, 0},
      {{"r"}, 0, CommandStop::RescanSyntax, 0},
      {{"r", "2:5047/13@fidonet"}, 0, CommandStop::RescanSyntax, 0},
      {{"r", "5047/13", "ECHO"}, 0, CommandStop::RescanSyntax, 0},          // no zone
      {{"r", "2:5047/13", "ECHO"}, 0, CommandStop::RescanSyntax, 0},        // no domain
      // Behind the tag only a count may stand: "I" is none (it was once read as 0, every message).
      {{"E", "r", "2:5047/13@fidonet", "ECHO", "I"}, kPhaseExport, CommandStop::BadNumber, 0},
      {{"E", "r", "2:5047/13@fidonet", "ECHO"}, kPhaseExport, CommandStop::None, 0},
  };
  for (const auto& c : cases) {
    std::string label;
    // For example, {"E","B"} gives "[E][B]", and an empty argument shows as "[]".
    for (const auto& a : c.args) label += "[" + a + "]";
    CommandLetters cl = ParseCommandLetters(c.args);
    EXPECT_EQ(cl.phases, c.phases) << label;
    // The enums are cast to int so that gtest prints them as numbers.
    EXPECT_EQ(static_cast<int>(cl.stop), static_cast<int>(c.stop)) << label;
    EXPECT_EQ(cl.offending, c.offending) << label;
  }
}

TEST(CommandLetters, FlagsAndPriorities) {
  // "IP", "lp", "NP", "HP" and "MP" are read as whole priority words, in the order given.
  CommandLetters cl = ParseCommandLetters({"P", "f", "S", "x", "IP", "lp", "NP", "HP", "MP"});
  EXPECT_TRUE(cl.allowPartialModerated);
  EXPECT_TRUE(cl.allowFullModerated);
  EXPECT_TRUE(cl.noTossLogRequest);
  EXPECT_TRUE(cl.exportTossLogOnly);
  EXPECT_FALSE(cl.waitForRunning);
  EXPECT_EQ(cl.phases, 0u);  // IP and MP are priorities, not I and M
  const std::vector<PriorityLetter> want = {PriorityLetter::Idle, PriorityLetter::Low, PriorityLetter::Normal,
                                            PriorityLetter::High, PriorityLetter::Max};
  EXPECT_EQ(cl.priorities, want);

  // Each of these words, including "Hx" with a trailing letter, must set the wait flag without
  // adding any priority.
  for (const char* wait : {"W", "H", "L", "w", "Hx"}) {
    CommandLetters w = ParseCommandLetters({wait});
    EXPECT_TRUE(w.waitForRunning) << wait;
    EXPECT_TRUE(w.priorities.empty()) << wait;
  }
  EXPECT_TRUE(ParseCommandLetters({"T"}).exportTossLogOnly);
}

TEST(CommandLetters, RescanTakesAddressTagAndCount) {
  // The quotes around the tag are stripped and its case is kept, while the mixed-case domain is
  // still accepted.
  CommandLetters cl = ParseCommandLetters({"r", "2:5047/13.1@FidoNet", "\"LOCAL.CHAT\"", "5", "B"});
  ASSERT_TRUE(cl.rescan.has_value());
  EXPECT_EQ(cl.stop, CommandStop::None);  // letters after the rescan are not looked at
  EXPECT_EQ(cl.rescan->node.zone, 2);
  EXPECT_EQ(cl.rescan->node.net, 5047);
  EXPECT_EQ(cl.rescan->node.node, 13);
  EXPECT_EQ(cl.rescan->node.point, 1);
  EXPECT_EQ(cl.rescan->tag, "LOCAL.CHAT");
  EXPECT_EQ(cl.rescan->count, 5);

  CommandLetters one = ParseCommandLetters({"-r", "1:100/200@othernet", "ECHO"});
  ASSERT_TRUE(one.rescan.has_value());
  // With no count word after the tag, the count comes out as 1.
  EXPECT_EQ(one.rescan->count, 1);
}

// A rescan count is all digits and in range, else nothing is rescanned and
// the word is named; an address with a slip in it is no address.
TEST(CommandLetters, RescanCountsAndAddressesWithSlipsAreRefused) {
  struct Case {
    const char* count;
    int want;  // -1: refused
  } const counts[] = {{"0", 0},   {"5", 5},     {"007", 7},  {"2147483647", 2147483647}, {"5O", -1},
                      {"2O0", -1}, {"-1", -1},  {"+5", -1},  {"", -1},   {"2147483648", -1},
                      {"99999999999", -1},      {"0x10", -1}, {" 5", -1}, {"5 ", -1}};
  for (const Case& c : counts) {
    SCOPED_TRACE(std::string("[") + c.count + "]");
    const CommandLetters cl = ParseCommandLetters({"r", "2:5047/13@fidonet", "ECHO", c.count});
    if (c.want < 0) {
      EXPECT_EQ(cl.stop, CommandStop::BadNumber);
      // badWord holds the refused word as given, including the empty string.
      EXPECT_EQ(cl.badWord, c.count);
      EXPECT_FALSE(cl.rescan.has_value());
    } else {
      EXPECT_EQ(cl.stop, CommandStop::None);
      ASSERT_TRUE(cl.rescan.has_value());
      EXPECT_EQ(cl.rescan->count, c.want);
    }
  }
  // Letters inside a number, a second point part, or trailing text give RescanSyntax rather than
  // BadNumber.
  for (const char* address : {"2:5047/1x3@fidonet", "2:50a47/13@fidonet", "2:5047/13.1.2@fidonet", "2:5047/13@fidonet x"}) {
    const CommandLetters cl = ParseCommandLetters({"r", address, "ECHO", "5"});
    EXPECT_EQ(cl.stop, CommandStop::RescanSyntax) << address;
    EXPECT_FALSE(cl.rescan.has_value()) << address;
  }
}

TEST(ControlArgument, SplitsFileAndApplication) {
  struct Case {
    const char* arg;
    const char* file;
    const char* app;
  } cases[] = {
      {"TOLLMR.CTL", "TOLLMR.CTL", ""},
      {"TOLLMR.CTL(NETMAIL)", "TOLLMR.CTL", "NETMAIL"},
      {"ALT.CTL(NET(MAIL))x", "ALT.CTL", "NET(MAIL)"},
      {"ALT.CTL(NETMAIL", "ALT.CTL", "NETMAIL"},
      {"E", "E", ""},
  };
  for (const auto& c : cases) {
    std::string file, app;
    SplitControlArgument(c.arg, &file, &app);
    EXPECT_EQ(file, c.file) << c.arg;
    EXPECT_EQ(app, c.app) << c.arg;
  }
}

}  // namespace
