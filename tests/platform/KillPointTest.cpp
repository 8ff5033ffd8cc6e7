#include "platform/KillPoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ChildProcess.h"
#include "platform/UniqueFd.h"

namespace {

// What a child passing kill points did: the points it got past (one byte
// on a pipe after each) and how it ended.
struct Passed {
  int points = 0;
  int end = 0;  // exit code, or 100 + signal
  std::string errors;  // its standard error
};

// Runs `points` kill points of `variable` in a child, with the variables
// set as `env` gives them (name=value; a name alone unsets it).
Passed PassPoints(const char* variable, int points, const std::vector<std::string>& env,
                  const char* other = nullptr) {
  plat::UniqueFd countIn, countOut, errIn, errOut;
  if (!plat::MakePipe(countIn, countOut) || !plat::MakePipe(errIn, errOut)) std::abort();
  plattest::Child child([&](int) {
    countIn.reset();
    errIn.reset();
    ::dup2(errOut.get(), 2);
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos)
        ::unsetenv(e.c_str());
      else
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    plat::KillPointsReset();
    for (int i = 0; i < points; ++i) {
      plat::KillPoint(variable);
      if (other) plat::KillPoint(other);
      const char c = 1;
      if (::write(countOut.get(), &c, 1) != 1) return 99;
    }
    return 0;
  });
  countOut.reset();
  errOut.reset();
  Passed p;
  char buf[256];
  for (ssize_t n; (n = ::read(countIn.get(), buf, sizeof buf)) > 0;) p.points += static_cast<int>(n);
  for (ssize_t n; (n = ::read(errIn.get(), buf, sizeof buf)) > 0;) p.errors.append(buf, static_cast<size_t>(n));
  p.end = child.Join();
  return p;
}

constexpr const char* kVar = "PLATFORM_TEST_KILL_AT";
constexpr const char* kOther = "PLATFORM_TEST_OTHER_KILL_AT";

TEST(KillPoint, ArmedEndsTheProcessAtTheNthPoint) {
  struct Case {
    std::string value;
    int passed;  // points got past before the kill (or all 5)
    int end;
  };
  const Case cases[] = {
      {"1", 0, 100 + SIGKILL}, {"3", 2, 100 + SIGKILL}, {"5", 4, 100 + SIGKILL},
      {"6", 5, 0},  // past the last point: the run ends as it would
      {"", 5, 0},   {"0", 5, 0}, {"junk", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    const Passed p = PassPoints(kVar, 5, {std::string(kVar) + "=" + c.value});
    EXPECT_EQ(p.points, c.passed);
    EXPECT_EQ(p.end, c.end);
    EXPECT_EQ(p.errors, "");
  }
  const Passed unset = PassPoints(kVar, 5, {kVar});
  EXPECT_EQ(unset.points, 5);
  EXPECT_EQ(unset.end, 0);
}

TEST(KillPoint, NegativeValueTracesEveryPoint) {
  const Passed p = PassPoints(kVar, 3, {std::string(kVar) + "=-1"});
  EXPECT_EQ(p.points, 3);
  EXPECT_EQ(p.end, 0);
  EXPECT_EQ(p.errors, "<kill point>\n<kill point>\n<kill point>\n");
}

TEST(KillPoint, EachVariableCountsItsOwnPoints) {
  // Both armed at 3: the first variable's third point comes first.
  const Passed both = PassPoints(kVar, 5, {std::string(kVar) + "=3", std::string(kOther) + "=3"}, kOther);
  EXPECT_EQ(both.points, 2);
  EXPECT_EQ(both.end, 100 + SIGKILL);
  // Only the other one armed: the first variable's points do not count for it.
  const Passed other = PassPoints(kVar, 5, {kVar, std::string(kOther) + "=4"}, kOther);
  EXPECT_EQ(other.points, 3);
  EXPECT_EQ(other.end, 100 + SIGKILL);
}

TEST(KillPoint, ResetCountsFromTheStartAgain) {
  plat::UniqueFd countIn, countOut;
  ASSERT_TRUE(plat::MakePipe(countIn, countOut));
  plattest::Child child([&](int) {
    countIn.reset();
    ::setenv(kVar, "2", 1);
    plat::KillPointsReset();
    plat::KillPoint(kVar);  // 1
    plat::KillPointsReset();
    plat::KillPoint(kVar);  // 1 again
    const char c = 1;
    if (::write(countOut.get(), &c, 1) != 1) return 99;
    plat::KillPoint(kVar);  // 2: killed
    return 0;
  });
  countOut.reset();
  char buf[8];
  EXPECT_EQ(::read(countIn.get(), buf, sizeof buf), 1);
  EXPECT_EQ(child.Join(), 100 + SIGKILL);
}

}  // namespace
