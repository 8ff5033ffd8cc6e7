// The outcomes of the platform's put-in-place calls in test expectations:
// kPlaced, NotPlaced(errno), NotFlushed(errno), shown by name on a failure.
#pragma once
#include <ostream>

#include "platform/Path.h"

namespace plat {

inline void PrintTo(const PlaceResult& r, std::ostream* os) {
  const char* name = r.outcome == Placed::Done ? "Done" : r.outcome == Placed::NotDone ? "NotDone" : "NotFlushed";
  *os << name << "(" << r.error << ")";
}

}  // namespace plat

namespace plattest {

inline constexpr plat::PlaceResult kPlaced{plat::Placed::Done, 0};
inline constexpr plat::PlaceResult NotPlaced(int err) { return {plat::Placed::NotDone, err}; }
inline constexpr plat::PlaceResult NotFlushed(int err) { return {plat::Placed::NotFlushed, err}; }

}  // namespace plattest
