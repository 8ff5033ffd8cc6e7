// Inside the layer only: the life of a named object's file. Every open
// handle of a named semaphore or shared memory holds a shared OFD lock on
// byte 0 of the object's file; create and open first take byte 1
// exclusively (the gate), so "does any live program hold it" and "become a
// holder" are one step. A program that dies drops both with its descriptors.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Errors.h"
#include "platform/UniqueFd.h"

namespace plat::detail {

// Opens the object's file (creating it and its folders, mode 0700/0600, with
// `create`) and takes the gate. 0 with *fd holding it, or kInvalidName,
// kSemNotFound (no file and not `create`), or the failed call's code.
ApiRet OpenGatedObject(std::string_view name, bool create, UniqueFd* fd, std::string* path = nullptr);

// True while another open file description holds the object (or when that
// cannot be told: then the object counts as in use).
bool OthersHoldObject(int fd);

// Gives the object's file its blocks before anything is stored through a
// mapping of it: a full file system is then an error here (0 or an errno),
// not SIGBUS at the first store into a page that has no block.
int ReserveObjectSpace(int fd, size_t size);

// Makes the descriptor a holder of the object and opens the gate again.
void BecomeObjectHolder(int fd);

}  // namespace plat::detail
