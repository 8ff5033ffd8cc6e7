#pragma once

namespace tosser::run {

// The windowed build's process entry; always 0.
int TosserMain(int argc, char** argv);

}  // namespace tosser::run
