/*
 * Holds the one process-wide configuration, built on first use, and finds echo areas by tag.
 */
#include "tosser/Config.h"

#include <strings.h>

TosserConfig& Cfg() {
  static TosserConfig config;
  return config;
}

EchoArea* EchoAreaFind(const std::string& tag) {
  for (auto& area : Cfg().echoAreas)
    if (strcasecmp(area->tag.c_str(), tag.c_str()) == 0) return area.get();
  return nullptr;
}
