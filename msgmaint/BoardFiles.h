// The files of one board: "<dir>/<name><suffix>", the name found without
// regard to case where such a file exists.
#pragma once
#include <string>

#include "platform/Path.h"

namespace msgmaint {

inline std::string BoardFile(const std::string& dir, const std::string& name, const char* suffix) {
  return plat::ResolveForCreate(plat::JoinPath(dir, name + suffix));
}

}  // namespace msgmaint
