// The shared library exports exactly the C interface, and in C++ only the
// line classes of its own namespace (for the FTP library beside it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// Runs nm over the shared library's dynamic symbol table and keeps the defined global text ("T")
// symbols. It then checks two things: the unmangled names must equal the expected C set exactly,
// and every mangled name must sit in the lurva namespace as a plain or const-qualified nested
// name. Finally it loads the library with dlopen and calls Crc16Blk on "123456789". The call must
// return 0x31C3, which shows that an export resolves and computes.
TEST(Exports, ExactlyTheCInterfaceAndTheLineClasses) {
  const std::set<std::string> expected = {
      "ComHandleCreate", "ComOpen", "ComClose", "ComDeinit", "ComConnect", "ComDisConnect", "ComSetLineControl",
      "ComSetFlowControl", "ComSetDTR", "ComSetModemControl", "ComSetBPS", "ComGetBPS", "ComGetDCD", "ComGetCTS",
      "ComXONEnable", "ComXONDisable", "ComGetDCB", "ComSetDCB", "ComTXStart", "ComTXStop", "ComTXPurge",
      "ComTXCharImm", "ComTXChar", "ComTXString", "ComTXBlock", "ComTXEmpty", "ComTXFlush", "ComTXCount",
      "ComRXPurge", "ComRX", "ComRXBlock", "ComRXString", "ComRXEmpty", "ComRXCount", "ComPause", "ComResume",
      "ComSendCancel", "ComBreak", "ComGetHandle", "ComSetInherit", "ComIsA", "ComGetConName",
      "ComOpenNetServer", "ComGetNetConnect", "ComCloseNetServer", "ComOpenNetClient", "ComCanTCP",
      "ComLinkConnections", "Crc16Blk", "Crc16Str", "Crc32Blk", "Crc32Str", "TimeHSecSet", "TimeHSecLeft",
      "TimeHSecIsUp", "XferSendXModem", "XferRecvXModem", "XferSendYModem", "XferRecvYModem", "XferSendZModem",
      "XferRecvZModem", "__AA_1v", "__AA_2v", "__AA_3v"};
  const std::string cmd = std::string("nm -D --defined-only ") + LURVA_SO_PATH;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> functions;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    // All three fields must parse, or the line is skipped. The widths 63, 7 and 399 keep each
    // field inside its buffer. Only type "T" counts, so weak symbols such as inline or template
    // code are left out.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::string(type) == "T") functions.insert(name);
  }
  // pclose gives the shell's exit status, so a missing or failing nm fails here instead of
  // yielding an empty list.
  ASSERT_EQ(pclose(p), 0);
  std::set<std::string> c;
  for (const std::string& f : functions) {
    // rfind at position 0 is a prefix test; C++ mangled names begin with "_Z".
    if (f.rfind("_Z", 0) != 0) {
      c.insert(f);
    } else {
      // lurva::..., or a thunk into it; nothing of the platform layer.
      EXPECT_TRUE(f.find("N5lurva") != std::string::npos || f.find("NK5lurva") != std::string::npos) << f;
    }
  }
  EXPECT_EQ(c, expected);
  EXPECT_TRUE(functions.count("_ZN5lurva16SocketConnection7TxBlockEPKvjPj")) << "the socket line is not exported";

  void* lib = dlopen(LURVA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // dlsym returns void*, so it is cast to the signature the test calls with.
  auto crc = reinterpret_cast<uint32_t (*)(const void*, uint32_t)>(dlsym(lib, "Crc16Blk"));
  ASSERT_NE(crc, nullptr);
  EXPECT_EQ(crc("123456789", 9), 0x31C3u);
  dlclose(lib);
}
