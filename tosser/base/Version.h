// The tosser's name and version, as it shows them: on the screen at start,
// in the log's first line, in the tear line of its replies, in the TIC
// files it writes, as the author of its notices and in the headers of the
// packets it writes. A new version changes only this file.
#pragma once
#include <cstdint>
#include <string_view>

namespace tosser::run {

// Who wrote it: the author of the notices, the name before the version in
// tear lines ("--- Tollmoor - [KRN32] Build 3.05.00"), in the TIC files'
// "Created By" and in the log's "Begin, ... v3.05.00".
inline constexpr std::string_view kProductName = "Tollmoor - [KRN32] Build";
// Major, two-digit minor and two-digit revision.
inline constexpr std::string_view kVersionText = "3.05.00";
// Major and minor only ("3.05"), after the title on the screen at start.
inline constexpr std::string_view kVersionShort = kVersionText.substr(0, kVersionText.rfind('.'));
// The title on the screen at start: "TollMr (Vantri Mail Processor) 3.05".
inline constexpr std::string_view kProductTitle = "TollMr (Vantri Mail Processor)";

// The product code and revision in the headers of the packets it writes:
// none was ever assigned, so both stay 0.
inline constexpr uint8_t kPacketProductCode = 0;
inline constexpr uint8_t kPacketProductRevision = 0;

}  // namespace tosser::run
