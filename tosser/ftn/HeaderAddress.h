// The origin and destination of a message header as addresses, both ways.
// Only zone, net, node and point travel: the header holds no domain, so a
// domain on the address side is neither written nor touched.
#pragma once
#include "msgbase/MsgHeader.h"
#include "tosser/ftn/Address.h"

namespace tosser::ftn {

// The header's origin (destination) becomes `a`: 2:5047/13.1 -> origZone 2,
// origNet 5047, origNode 13, origPoint 1.
inline void HeaderOrigin(msgbase::MsgHeader& h, const FtnAddress& a) {
  h.origZone = a.zone;
  h.origNet = a.net;
  h.origNode = a.node;
  h.origPoint = a.point;
}
inline void HeaderDest(msgbase::MsgHeader& h, const FtnAddress& a) {
  h.destZone = a.zone;
  h.destNet = a.net;
  h.destNode = a.node;
  h.destPoint = a.point;
}

// `a` takes the header's origin (destination); its domain stays as it was.
// A NodeEntry is filled the same way.
inline void OriginOfHeader(FtnAddress& a, const msgbase::MsgHeader& h) {
  a.zone = h.origZone;
  a.net = h.origNet;
  a.node = h.origNode;
  a.point = h.origPoint;
}
inline void DestOfHeader(FtnAddress& a, const msgbase::MsgHeader& h) {
  a.zone = h.destZone;
  a.net = h.destNet;
  a.node = h.destNode;
  a.point = h.destPoint;
}

}  // namespace tosser::ftn
