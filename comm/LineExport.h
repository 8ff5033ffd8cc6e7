// liblurva.so exports, beside its C interface, the C++ line classes the
// system's FTP library builds on (sockets, Telnet, the line clock and the
// socket binding), so that a process holds one copy of them.
#pragma once

#define LURVA_LINE_API __attribute__((visibility("default")))
