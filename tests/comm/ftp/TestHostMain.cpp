// ftp_testhost ROOT USER PASSWORD PORT: serves the folder ROOT through
// libwelkaftp.so's FTP() until it is killed (for the benchmark and for the
// test of the export itself).
#include <cstdio>
#include <cstdlib>

#include "TestHost.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ftp_testhost ROOT USER PASSWORD PORT\n");
    return 2;
  }
  static ftptest::TestHost host(argv[1], argv[2], argv[3]);
  return FTP(static_cast<uint16_t>(std::atoi(argv[4])), host.Table());
}
