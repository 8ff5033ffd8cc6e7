// Bit rates through termios2: the kernel's interface that takes any rate,
// not only the B* constants. It lives in a file of its own because the
// kernel's termios header and the C library's cannot meet in one unit.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace lurva {

int SetTtySpeed(int fd, uint32_t bps) {
  if (bps == 0) return EINVAL;  // B0 would hang the line up
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

int GetTtySpeed(int fd, uint32_t* bps) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  *bps = t.c_ospeed;
  return 0;
}

}  // namespace lurva

namespace lurva {

int SetTtyModes(int fd, uint32_t iflag, uint32_t oflag, uint32_t cflag, uint32_t lflag, const uint8_t* cc,
                unsigned ccCount) {
  // The C library refuses modes whose speed bits say "other rate", so the
  // modes go through termios2 with the speed the line already has.
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  const tcflag_t speedBits = CBAUD | (CBAUD << IBSHIFT);
  t.c_iflag = iflag;
  t.c_oflag = oflag;
  t.c_cflag = (cflag & ~speedBits) | (t.c_cflag & speedBits);
  t.c_lflag = lflag;
  for (unsigned i = 0; i < ccCount && i < NCCS; ++i) t.c_cc[i] = cc[i];
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

}  // namespace lurva
