// The file base's save mutex: every program that changes the indexes or the
// descriptions of the base, or swaps its files, holds it meanwhile (the
// library for each change, the builder for its whole build, the re-indexer
// while it puts new indexes in place).
#pragma once
#include <cstdint>

namespace zarn {

inline constexpr const char* kSaveSemName = "\\SEM32\\ZarnSaveSem";
// How long a program waits for it before it calls the base busy.
inline constexpr uint32_t kSaveWaitMs = 5000;

}  // namespace zarn
