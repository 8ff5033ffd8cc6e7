/*
 * Finishes the loaded configuration and keeps the echo area list and its tag index in step: the
 * list owns each area, while the index maps the upper-cased tag to a raw pointer, the first area
 * of a tag winning because emplace never replaces an entry.
 */
#include "tosser/config/Config.h"

#include <algorithm>

#include "platform/Path.h"
#include "platform/TextCase.h"

namespace tosser::config {

namespace {

}  // namespace

void ConfigPathsConvert(TosserConfig& cfg) {
  if (cfg.dupePath.empty()) cfg.dupePath = "Dupes";
  for (std::string* path : {&cfg.groupOut, &cfg.msgDir, &cfg.outbound, &cfg.messages, &cfg.flagsPath, &cfg.dupePath})
    *path = plat::NormalizePath(*path);
}

std::string FirstInbound(const TosserConfig& cfg) {
  return cfg.inbound.empty() ? std::string() : plat::NormalizePath(cfg.inbound.front());
}

EchoArea* EchoAreaFind(const TosserConfig& cfg, const std::string& tag) {
  const auto& index = cfg.echoIndex;
  auto it = index.find(plat::AsciiUpper(tag));
  return it == index.end() ? nullptr : it->second;
}

EchoArea* TosserConfig::EchoAreaAppend(std::unique_ptr<EchoArea> area) {
  EchoArea* raw = area.get();
  echoAreas.push_back(std::move(area));
  echoIndex.emplace(plat::AsciiUpper(raw->tag), raw);
  return raw;
}

void TosserConfig::EchoAreaRemove(EchoArea* area) {
  // The key is taken before the erase, which destroys the area and its tag.
  const std::string key = plat::AsciiUpper(area->tag);
  auto& areas = echoAreas;
  areas.erase(std::remove_if(areas.begin(), areas.end(), [area](const auto& a) { return a.get() == area; }),
              areas.end());
  // Another area of the same tag, if any, takes the index entry over.
  echoIndex.erase(key);
  // Scans in list order, so the earliest remaining area of the tag becomes the indexed one.
  for (const auto& a : areas)
    if (plat::AsciiUpper(a->tag) == key) {
      echoIndex.emplace(key, a.get());
      break;
    }
}

}  // namespace tosser::config
