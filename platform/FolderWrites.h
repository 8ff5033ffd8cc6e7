// Tells whether a program that fills a folder of its own put two files
// under one name: a name created or moved in twice (a file removed and made
// again), or written and closed twice (written over in place). An archiver
// that drops the members' paths does that for two members of one name, the
// second taking the place of the first.
#pragma once
#include <string>

#include "platform/UniqueFd.h"

namespace plat {

class FolderWrites {
 public:
  FolderWrites() = default;
  FolderWrites(const FolderWrites&) = delete;
  FolderWrites& operator=(const FolderWrites&) = delete;

  // Starts watching the files directly in `folder` (an existing path as on
  // disk). 0, or the errno of the call that failed (ENOSPC or EMFILE: no
  // watch to be had now); nothing can then be told.
  [[nodiscard]] int Start(const std::string& folder);

  struct Seen {
    // False when the kernel dropped events or they could not be read:
    // nothing can be ruled out.
    bool complete = true;
    // The first name written twice, empty when none was.
    std::string twice;
  };
  // What the folder saw since Start (the events are read up to now; a
  // program that has ended has put all of its own there). Ends the watch.
  Seen Finish();

 private:
  UniqueFd fd_;
};

}  // namespace plat
