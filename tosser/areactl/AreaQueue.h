// "Area.Control.Queue" in the BBS directory: the area requests forwarded to
// uplinks that wait for the uplink to create the area. One line each:
//   "<requester> <uplink> <tag> <seconds> <Day dd Mon yy hh:mm>" CR LF
// with both addresses in the form "2.5047.14.0.fidonet" (an absent domain
// leaves the form ending in '.'). The tosser never creates the file: a
// system without it queues nothing. Every operation does nothing when it is
// missing.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tosser/ftn/Address.h"

namespace tosser::areactl {
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;

inline constexpr const char* kAreaQueueFile = "Area.Control.Queue";

// "2.5047.14.0.fidonet" and back; false when the word is no such address.
std::string QueueAddressText(const FtnAddress& a);
bool QueueAddressParse(std::string_view word, FtnAddress* out);

// True when a request for the tag through the uplink waits.
bool AreaQueueFind(const FtnAddress& uplink, std::string_view tag);

// The requesters of every waiting request for the tag through the uplink,
// in queue order; the queue stays as it is. *read (when given) is false when
// the queue is there and could not be read (none is returned then).
std::vector<NodeEntry> AreaQueueWaiting(const FtnAddress& uplink, std::string_view tag, bool* read = nullptr);

// Takes every waiting request for the tag through the uplink out of the
// queue and returns their requesters in queue order (none: empty). The
// queue is replaced through "Area.Control.Queue.New" and keeps its former
// content as "Area.Control.Queue.Old". *written (when given) is false when
// the queue could not be read or the new queue could not be put in place:
// the requests then stay queued.
std::vector<NodeEntry> AreaQueueTake(const FtnAddress& uplink, std::string_view tag, bool* written = nullptr);

// Appends the request unless the same requester waits for the same tag
// through the same uplink already; true when it was there. *written (when
// given) is false when the queue is there but could not be read or the
// request could not be added to it (the queue is left as it was).
bool AreaQueueAdd(const FtnAddress& requester, const FtnAddress& uplink, std::string_view tag, std::time_t now,
                  bool* written = nullptr);

}  // namespace tosser::areactl
