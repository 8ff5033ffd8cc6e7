// A server on 127.0.0.1 (a port of the system's choosing) serving a fresh
// temporary folder through the test host, with short limits so that the
// tests of time-outs take a second, not minutes.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "FtpTestClient.h"
#include "TestHost.h"
#include "comm/ftp/Server.h"
#include "support/TempDir.h"

namespace ftptest {

inline constexpr const char* kUser = "sysop";
inline constexpr const char* kPassword = "s3cret-Pw";

class FtpFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(welkaftp::ServerOptions{}); }
  void TearDown() override { StopServer(); }

  void StartServer(welkaftp::ServerOptions options) {
    StopServer();
    options.killGraceMs = 500;
    options.connectLimitMs = 3000;
    // Failed logins wait their delay, and the callers of one address (all
    // of them here) meet their cap, only in the tests of those.
    const welkaftp::ServerOptions defaults;
    if (options.loginDelayMs == defaults.loginDelayMs) options.loginDelayMs = 5;
    if (options.loginDelayMaxMs == defaults.loginDelayMaxMs) options.loginDelayMaxMs = 25;
    if (options.maxPerAddress == defaults.maxPerAddress) options.maxPerAddress = 1000;
    options_ = options;
    host_ = std::make_unique<TestHost>(dir_.path(), kUser, kPassword);
    server_ = std::make_unique<welkaftp::Server>(host_->Table(), options_);
    ASSERT_EQ(server_->Listen(0), 0u);
    thread_ = std::thread([this] { server_->Run(false); });
  }
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }

  uint16_t Port() const { return server_->Port(); }
  std::unique_ptr<FtpTestClient> LoggedIn() {
    auto c = std::make_unique<FtpTestClient>(Port());
    EXPECT_TRUE(c->Login(kUser, kPassword));
    return c;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  plattest::TempDir dir_;
  welkaftp::ServerOptions options_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<welkaftp::Server> server_;
  std::thread thread_;
};

// `n` bytes that are not all alike (fixed seed).
std::string RandomBytes(size_t n, unsigned seed = 1);

}  // namespace ftptest
