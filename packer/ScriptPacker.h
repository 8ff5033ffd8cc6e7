// Trasko's work: a script source ("name.srx") becomes a packed script
// ("name.erx", see ErxFormat.h).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trasko {

// Exit codes of the program.
inline constexpr int kExitOk = 0;         // packed
inline constexpr int kExitKey = 1;        // the TRASKO_KEY setting was refused
inline constexpr int kExitSource = 2;     // the source cannot be opened or read
inline constexpr int kExitTooLarge = 3;   // the script is too large for the format
inline constexpr int kExitOutput = 4;     // the ".erx" cannot be written
inline constexpr int kExitPack = 5;       // compression or encipherment failed (memory)
inline constexpr int kExitUsage = 6;      // not exactly one argument: the usage shown

// Raw deflate (RFC 1951, no zlib or gzip wrapper) at level 9 through
// Crypto++, collected from its byte queue. May throw what Crypto++ throws.
std::vector<uint8_t> DeflateScript(std::span<const uint8_t> source);

// The whole ".erx" image of `source` under `packingKey`. kExitOk, or
// kExitTooLarge / kExitPack with a reason in `error`.
int BuildErx(std::span<const uint8_t> source, const std::string& packingKey, std::vector<uint8_t>& image,
             std::string& error);

// Packs `name` + ".srx" into `name` + ".erx" (names found case-blind). The
// ".erx" is written under a temporary name and renamed into place only
// when complete: a run that fails, whatever the reason, leaves an existing
// ".erx" as it was. Returns one of the exit codes above, with a reason in
// `error` when it is not kExitOk.
int PackScript(std::string_view name, const std::string& packingKey, std::string& error);

// The program: arguments as main gets them; the usage and failures go to
// stderr. Returns the exit code.
int TraskoMain(int argc, char** argv);

}  // namespace trasko
