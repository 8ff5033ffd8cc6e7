// The entry points the library hands to the host's callbacks. They are not
// exported: the host reaches them only through the pointers it is given.
#pragma once
#include <cstdint>

#include "ftp/Welkaftp.h"

namespace welkaftp {

int FtpHostCopyString(const char* source, char* destination, uint32_t size);
int FtpHostReply(::FtpSession* s, int code, int count, const char* const* lines);
int FtpHostSendList(::FtpSession* s, int count, const char* const* lines);
int FtpHostSendFile(::FtpSession* s, const char* path);
int FtpHostReceiveFile(::FtpSession* s, const char* path);

}  // namespace welkaftp
