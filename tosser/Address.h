// FidoNet addresses: zone:net/node.point@domain.
#pragma once
#include <cstdint>
#include <string>

// One FidoNet node as the configuration knows it.
struct NodeEntry {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  std::string domain;
};

// Parses one address at *cursor and moves the cursor past it. Without a
// default list the address must carry its zone, net and domain itself:
// "2:5047/13.1@fidonet". Returns 0, or -1 when it does not parse.
int FtnAddressParse(const char** cursor, NodeEntry* target, const NodeEntry* defaultList);
