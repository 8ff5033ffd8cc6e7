// Area-control replies and the rewrite of the echo area file.
#pragma once

namespace tosser::stubs {

int AreaChangeMessagesSend();
// 0, -1 when a file cannot be opened, -2 when a rename fails.
int AreaFileRewrite(int fullAddresses);

}  // namespace tosser::stubs
