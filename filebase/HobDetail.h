// Pieces of HOB that its exports build on, reachable by the programs that
// carry HOB compiled in (and by its tests) but not exported.
#pragma once

namespace hob {

// The 8.3 rewrite of DOSFATNAME, applied whatever the file system:
// "Mail.Box\LongPacketName.pkt" -> "Mail.Box\LongPack.pkt",
// "Outbound.Mail" -> "Outbound.Mai", "long_file_name" -> "long_fil.nam".
void FatNameRewrite(char* path);

}  // namespace hob
