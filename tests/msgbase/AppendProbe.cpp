// Appends messages to a message area and says how each append ended, one
// line each ("Ok", "EndUnknown <errno>", or the result's number); run by
// the tests under strace with a call on one of the area's files failing.
//
//   msgbase_append_probe <base> <count>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgHeader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <base> <count>\n", argv[0]);
    return 2;
  }
  msgbase::MsgArea area;
  if (!area.Open(argv[1], true)) {
    std::printf("not opened\n");
    return 1;
  }
  const int count = std::atoi(argv[2]);
  for (int n = 1; n <= count; ++n) {
    msgbase::MsgHeader h{};
    const std::string tag = std::to_string(n);
    std::strcpy(h.from, ("From " + tag).c_str());
    std::strcpy(h.subject, ("Subject " + tag).c_str());
    std::string stored = "Hi " + tag;
    h.textLength = static_cast<uint32_t>(stored.size() + 1);
    const std::string text = stored;
    stored.append(2, '\0');
    const msgbase::AppendOutcome outcome = area.Append(stored, text, h);
    if (outcome.result == msgbase::AppendResult::Ok)
      std::printf("Ok\n");
    else if (outcome.result == msgbase::AppendResult::EndUnknown)
      std::printf("EndUnknown %d\n", outcome.error);
    else
      std::printf("%d\n", static_cast<int>(outcome.result));
    std::fflush(stdout);
  }
  return 0;
}
