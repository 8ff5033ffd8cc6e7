// Free space of a file system (in place of the system's file-system
// information query).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace plat {

// Bytes an ordinary writer may still use on the file system that holds
// `path` (a file or directory, resolved case-blind; "" is the current
// directory), as a 64-bit count. Nothing when it cannot be told (the path
// does not exist).
std::optional<uint64_t> FreeDiskBytes(std::string_view path);

}  // namespace plat
