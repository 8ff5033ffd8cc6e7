// ftp_testhost ROOT USER PASSWORD PORT: serves the folder ROOT through
// libwelkaftp.so until it is killed (for the benchmark and for the test of
// the exports themselves). PORT is 1-65535 (through FTP()), or "any": a
// port of the system's choosing (through FtpServe()), told on the standard
// output as "Listening on port N" once the server listens.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestHost.h"

namespace {

int Usage(const char* what, const char* value) {
  std::fprintf(stderr, "ftp_testhost: %s '%s'\nusage: ftp_testhost ROOT USER PASSWORD PORT (1-65535, or any)\n", what,
               value);
  return 2;
}

// 1-65535 written in decimal digits alone; 0 for anything else.
unsigned PortNumber(const char* text) {
  if (!*text || std::strlen(text) > 5) return 0;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  return value <= 65535 ? value : 0;
}

void SayPort(uint16_t port, void*) {
  std::printf("Listening on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ftp_testhost ROOT USER PASSWORD PORT (1-65535, or any)\n");
    return 2;
  }
  struct stat st {};
  if (!*argv[1]) return Usage("ROOT is empty", argv[1]);
  if (stat(argv[1], &st) != 0) return Usage(std::strerror(errno), argv[1]);
  if (!S_ISDIR(st.st_mode)) return Usage("ROOT is not a folder", argv[1]);
  const bool any = std::strcmp(argv[4], "any") == 0;
  const unsigned port = any ? 0 : PortNumber(argv[4]);
  if (!any && port == 0) return Usage("PORT is not a port number", argv[4]);
  static ftptest::TestHost host(argv[1], argv[2], argv[3]);
  if (any) return FtpServe(0, host.Table(), SayPort, nullptr);
  return FTP(static_cast<uint16_t>(port), host.Table());
}
