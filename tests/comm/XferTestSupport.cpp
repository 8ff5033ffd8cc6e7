/*
 * Builds the test doubles and byte builders the transfer tests share. Recorder is installed as the
 * engine's control record: the engine calls its static callback, which decodes the data by code,
 * appends an Event under a mutex, and returns whatever `answer` says. FakeLine stands in for a
 * line with no real time: every write and every empty wait lets the `peer` script look at
 * `fromEngine` and queue bytes in `toEngine`, and its clock moves only on waits, sleeps and
 * cancels. MakePair, LinePair, PeerChannel and Peer connect real descriptors (a socket pair or a
 * pseudo-terminal) to our ComHandle or to a spawned program. The free functions at the end build
 * reference headers, subpackets and XModem blocks byte by byte, for scripts to send and for tests
 * to compare against.
 */
#include "XferTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Crc.h"

// Handed to posix_spawnp so that the spawned program inherits this process's environment.
extern char** environ;

namespace xfertest {

// Only the callback is set here; the engine reaches the recorder through the address of `control`.
Recorder::Recorder() { control.callback = &Recorder::Callback; }

int Recorder::Callback(int code, void* data, XferControl* control) {
  // The cast is valid only because the engine hands back the address of the `control` member,
  // which shares its address with the Recorder itself; a control record not embedded this way
  // would be misread.
  auto* self = reinterpret_cast<Recorder*>(control);
  // Polls are only counted, not stored, and `answer` sees an event with neither data nor time, so
  // a test can abort on the Nth poll without the event list growing.
  if (code == XFER_CB_POLL) {
    ++self->polls;
    Event e(code);
    return self->answer ? self->answer(code, e) : 0;
  }
  Event e(code);
  e.atMs = plat::MsCount();
  // When data is null, value stays 0 and text stays empty, whatever the code.
  if (data) {
    switch (code) {
      case XFER_CB_XMODEM_START:
      case XFER_CB_YMODEM_START:
      case XFER_CB_ZMODEM_START:
      case XFER_CB_BLOCK_SENDING:
      case XFER_CB_BLOCK_RECEIVED:
      case XFER_CB_FILE_END: e.value = *static_cast<int*>(data); break;
      case XFER_CB_ZDATA_SENT:
      case XFER_CB_ZDATA_WRITTEN:
      // An unsigned 32-bit count goes into the 64-bit value, so counts above INT_MAX stay
      // positive.
      case XFER_CB_RESUME: e.value = *static_cast<uint32_t*>(data); break;
      case XFER_CB_FILE_SENDING:
      case XFER_CB_FILE_OFFERED: {
        const auto* info = static_cast<XferFileInfo*>(data);
        // For example, path "dir/a.txt" with properties "5 13000000000" gives text "dir/a.txt|5
        // 13000000000".
        e.text = std::string(info->path) + "|" + info->properties;
        break;
      }
      // Any other code that comes with data is taken to carry a NUL-terminated string.
      default: e.text = static_cast<const char*>(data); break;
    }
  }
  {
    // The lock covers only the append: `answer` runs outside it, so an answer may call Saw or
    // Count without deadlocking on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(e);
  }
  return self->answer ? self->answer(code, e) : 0;
}

// Copies the codes under the lock, so the result is a snapshot even while the engine runs on
// another thread.
std::vector<int> Recorder::Codes() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<int> codes;
  for (const Event& e : events) codes.push_back(e.code);
  return codes;
}

bool Recorder::Saw(int code) { return Count(code) > 0; }

int Recorder::Count(int code) {
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  for (const Event& e : events) n += e.code == code;
  return n;
}

Event Recorder::First(int code) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const Event& e : events)
    if (e.code == code) return e;
  // When no event has the code, the result is an event with code -9999, value 0 and empty text.
  return Event(-9999);
}

Event Recorder::Last(int code) {
  std::lock_guard<std::mutex> lock(mutex);
  // Searches from the newest event backwards, so the most recent report of a repeated code wins.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->code == code) return *it;
  return Event(-9999);
}

// Gives the peer no turn: it returns only what earlier turns queued, and 0 once the queue is
// empty.
uint32_t FakeLine::Read(uint8_t* buffer, uint32_t capacity) {
  uint32_t n = 0;
  while (n < capacity && !toEngine.empty()) {
    buffer[n++] = toEngine.front();
    toEngine.pop_front();
  }
  return n;
}

void FakeLine::Turn() {
  // A script that keeps the engine busy for ever would hang the test: after
  // this many turns the line goes dead and the engine has to end.
  if (++turns_ > 2000000) {
    // With the carrier off, the next checked write fails, and Carrier() reports the loss.
    carrier = false;
    return;
  }
  // Without a peer script, a turn does nothing, so only bytes pushed beforehand are ever read.
  if (peer) peer(*this);
}

// Time moves only when the peer's turn left nothing to read, and then by the full wait. For
// example, now 1000 and a 10000 ms wait with a silent peer gives now 11000 and false.
bool FakeLine::WaitInput(uint32_t ms) {
  if (!toEngine.empty()) return true;
  Turn();
  if (!toEngine.empty()) return true;
  now += ms;
  return false;
}

uint32_t FakeLine::Write(const void* data, uint32_t length, bool checkCarrier) {
  // A checked write without carrier returns 0xFF08, records nothing and gives no turn; every other
  // write returns 0.
  if (checkCarrier && !carrier) return 0xFF08;
  fromEngine.append(static_cast<const char*>(data), length);
  // The peer gets its turn right after each write, so its answer is already queued when the engine
  // next reads.
  Turn();
  return 0;
}

void FakeLine::SendCancel() {
  ++cancels;
  // Each cancel costs 650 ms of line time, so the clock checks in tests see cancels as time spent.
  now += 650;
  // Thirty-one bytes: ten 0x18, ten backspaces, ten spaces and a CR, all appended to what the
  // engine sent.
  fromEngine.append(std::string(10, '\x18') + std::string(10, '\b') + std::string(10, ' ') + "\r");
  Turn();
}

namespace {

// cfmakeraw turns off echo, line editing and CR/LF translation on the terminal, so every byte
// crosses the pseudo-terminal unchanged.
void Raw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

ComHandle* Wrap(int fd) {
  ComHandle* h = nullptr;
  // Wraps an already open descriptor: the null name means no device is opened. Any nonzero status
  // throws.
  if (ComOpen(nullptr, fd, 0, 'N', 8, 1, 0, &h) != 0) throw std::runtime_error("ComOpen");
  return h;
}

// The first end is ours and is wrapped; the second is the pty slave or the other socket, which
// LinePair wraps and PeerChannel hands to a program.
void MakePair(Channel channel, int* first, int* second) {
  if (channel == Channel::kSocketPair) {
    int fds[2];
    // Close-on-exec for the same reason as the terminal below: a peer spawned for another case
    // must not hold these ends.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    *first = fds[0];
    *second = fds[1];
    return;
  }
  // Both ends are opened close-on-exec in one step: the cases run side by
  // side, and a peer spawned by another case between an open and a later
  // fcntl would keep this terminal's slave end, so that our end would not
  // see the hang-up when our own peer ends.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw std::runtime_error("posix_openpt");
  char name[64];
  // ptsname_r writes the slave's path into the 64-byte buffer; any failure closes the master
  // before throwing, so no descriptor is left open.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    throw std::runtime_error("ptsname");
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    throw std::runtime_error("open pty slave");
  }
  // Both ends are made raw, because a program reading the slave sees the slave's settings.
  Raw(master);
  Raw(slave);
  *first = master;
  *second = slave;
}

}  // namespace

LinePair::LinePair(Channel channel) {
  int x, y;
  MakePair(channel, &x, &y);
  // `a` gets the first end and `b` the second, so two engines can be run against each other over
  // one connection.
  a = Wrap(x);
  b = Wrap(y);
}

LinePair::~LinePair() {
  ComClose(a);
  ComClose(b);
}

PeerChannel::PeerChannel(Channel channel) {
  int x, y;
  MakePair(channel, &x, &y);
  // For a terminal, ours is the master and theirs the slave that Peer duplicates onto the
  // program's input and output.
  ours = Wrap(x);
  theirs.reset(y);
}

PeerChannel::~PeerChannel() {
  ComClose(ours);
  // Our ComHandle is closed before the program's descriptor is dropped.
  Handed();
}

// Drops this process's copy of the program's end. The spawned child keeps its own duplicates on 0
// and 1, so once it exits, no copy of that end is left and ours sees the hang-up.
void PeerChannel::Handed() {
  theirs.reset();
}

Peer::Peer(const std::vector<std::string>& argv, int fd, const std::string& dir, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The same descriptor becomes the program's input and output; dup2 onto 0 and 1 clears
  // close-on-exec on those copies, so they survive the exec.
  posix_spawn_file_actions_adddup2(&fa, fd, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  // Standard error goes to the log file, which is created or appended to, so several runs can
  // share one log.
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  // The pointers point into `argv`'s strings, which outlive the spawn call; posix_spawnp takes
  // non-const pointers but does not write through them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // argv[0] is searched in PATH. If the spawn fails, pid_ is -1, so Started() is false and Wait
  // returns -1 at once.
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Peer::~Peer() {
  // Wait(0) checks once and kills a program that is still running, so the destructor never blocks
  // on a live program.
  if (pid_ > 0) Wait(0);
}

void Peer::WaitUntilReading() const {
  if (pid_ <= 0) return;
  // The first two fields of the syscall file are the number of the call the
  // program sleeps in and its first argument: a read of descriptor 0.
  const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    // WNOWAIT leaves an exited child unreaped, so a later Wait still gets its exit code; an error
    // from waitid also ends the wait.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_) return;
    std::string line;
    {
      std::ifstream f(path);
      // If the syscall file cannot be read, for example because the process is gone, the wait
      // ends.
      if (!std::getline(f, line)) return;
    }
    // The prefix is the decimal number of read, a space, then "0x0 " for descriptor 0, so a read
    // of any other descriptor does not count.
    if (line.compare(0, reading.size(), reading) == 0) return;
    // Looks again every 200 microseconds until the one-minute limit.
    usleep(200);
  }
}

int Peer::Wait(uint32_t timeoutMs) {
  // After the child has been reaped, later calls return the stored status without waiting.
  if (pid_ <= 0) return status_;
  // `waited` counts 5 ms steps rather than measured time. For example, with timeoutMs 12 the child
  // is checked at 0, 5, 10 and 15 and is killed at the fourth check, so a kill comes at least one
  // step after the limit.
  for (uint32_t waited = 0;; waited += 5) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // An exit by signal also gives -1, so -1 alone does not tell a kill by us apart from a
      // crash.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (waited >= timeoutMs) {
      kill(pid_, SIGKILL);
      // The blocking waitpid reaps the killed child, so no zombie is left behind.
      waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = -1;
      return status_;
    }
    usleep(5000);
  }
}

std::string Payload(size_t length, uint32_t seed) {
  static const uint8_t kAwkward[] = {0x11, 0x13, 0x18, 0xFF, 0x91, 0x93, 0x10, 0x90, 0x0D, '@', 0x8D, 0x7F, 0x2A};
  std::mt19937 rng(seed);
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    const auto r = static_cast<uint32_t>(rng());  // 32 bits of the generator
    // About one byte in four (the two low bits zero) is taken from kAwkward, at an index of bits 8
    // and up modulo 13; the other bytes are bits 16 to 23. The same seed always gives the same
    // string, so tests rebuild the expected content by calling this again.
    s[i] = (r & 3) == 0 ? static_cast<char>(kAwkward[(r >> 8) % sizeof kAwkward]) : static_cast<char>(r >> 16);
  }
  return s;
}

void WriteFile(const std::string& path, const std::string& data, int64_t mtime) {
  {
    // The stream is closed at the end of this scope, before utimes, so a later flush cannot reset
    // the time just set.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // An mtime of 0 keeps the time of the write. Otherwise access and modification times are both
  // set to the given whole second.
  if (mtime) {
    timeval tv[2]{};
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(mtime);
    utimes(path.c_str(), tv);
  }
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ReadFileDescriptorText(int fd, uint32_t ms) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Each poll restarts the wait, so reading continues as long as bytes keep coming within ms of
  // each other; it stops on a quiet period, end of file or a read error.
  while (poll(&p, 1, static_cast<int>(ms)) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int64_t MTime(const std::string& path) {
  struct stat st {};
  // Follows links; any failure of stat gives -1.
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Only these seven values are escaped, as 0x18 followed by the value XOR 0x40. For example 0x11
// becomes 0x18 0x51 and 0x18 becomes 0x18 0x58; CR is passed through unescaped.
void Escape(std::string& out, uint8_t b) {
  switch (b) {
    case 0x10: case 0x11: case 0x13: case 0x18: case 0x90: case 0x91: case 0x93:
      out += '\x18';
      out += static_cast<char>(b ^ 0x40);
      break;
    default: out += static_cast<char>(b);
  }
}

// The frame starts with two '*', 0x18 and 'B', then the five header bytes as ten lowercase hex
// digits and the CRC-16 of those raw bytes (starting at 0) as four digits, high nibble first, then
// CR LF.
std::string HexFrame(const uint8_t h[5], int type) {
  std::string s = "**\x18" "B";
  const uint16_t crc = plat::Crc16Update(0, h, 5);
  for (int i = 0; i < 5; ++i) {
    s += kHex[h[i] >> 4];
    s += kHex[h[i] & 15];
  }
  s += kHex[(crc >> 12) & 15];
  s += kHex[(crc >> 8) & 15];
  s += kHex[(crc >> 4) & 15];
  s += kHex[crc & 15];
  s += "\r\n";
  // Types 3 and 8 end after CR LF; every other type gets a trailing 0x11.
  // HexHeadersEndWithXonExceptTheLastAnswers relies on this for kAck and kFin.
  if (type != 8 && type != 3) s += '\x11';
  return s;
}

}  // namespace

std::string HexHeader(int type, uint32_t pos) {
  // The position goes low byte first: type with 0x12345678 gives the bytes type, 0x78, 0x56, 0x34,
  // 0x12.
  const uint8_t h[5] = {static_cast<uint8_t>(type), static_cast<uint8_t>(pos), static_cast<uint8_t>(pos >> 8),
                        static_cast<uint8_t>(pos >> 16), static_cast<uint8_t>(pos >> 24)};
  return HexFrame(h, type);
}

std::string HexHeaderFlags(int type, uint8_t zf0) {
  // The flags go in the last of the five bytes, and the three bytes before it are zero.
  const uint8_t h[5] = {static_cast<uint8_t>(type), 0, 0, 0, zf0};
  return HexFrame(h, type);
}

std::string BinHeader(int type, uint32_t pos, bool crc32) {
  const uint8_t h[5] = {static_cast<uint8_t>(type), static_cast<uint8_t>(pos), static_cast<uint8_t>(pos >> 8),
                        static_cast<uint8_t>(pos >> 16), static_cast<uint8_t>(pos >> 24)};
  // '*', 0x18, then 'C' for a CRC-32 header or 'A' for a CRC-16 one; the header bytes and the
  // check are escaped, the lead-in is not.
  std::string s = "*\x18";
  s += crc32 ? 'C' : 'A';
  for (const uint8_t b : h) Escape(s, b);
  if (crc32) {
    // The CRC-32 starts from all ones and is inverted, then sent low byte first, each byte
    // escaped.
    const uint32_t crc = ~plat::Crc32Update(0xFFFFFFFFu, h, 5);
    for (int i = 0; i < 4; ++i) Escape(s, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    // The CRC-16 is sent high byte first, as the hex form writes it.
    const uint16_t crc = plat::Crc16Update(0, h, 5);
    Escape(s, static_cast<uint8_t>(crc >> 8));
    Escape(s, static_cast<uint8_t>(crc));
  }
  return s;
}

std::string Subpacket(const std::string& data, int end, bool crc32) {
  std::string s;
  // Data bytes are escaped, then 0x18 and the end byte go out unescaped. Both CRCs cover the data
  // and the end byte, but not that 0x18.
  for (const char c : data) Escape(s, static_cast<uint8_t>(c));
  s += '\x18';
  s += static_cast<char>(end);
  const auto endByte = static_cast<uint8_t>(end);
  if (crc32) {
    const uint32_t crc = ~plat::Crc32Byte(plat::Crc32Update(0xFFFFFFFFu, data.data(), data.size()), endByte);
    for (int i = 0; i < 4; ++i) Escape(s, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    const uint16_t crc = plat::Crc16Byte(plat::Crc16Update(0, data.data(), data.size()), endByte);
    Escape(s, static_cast<uint8_t>(crc >> 8));
    Escape(s, static_cast<uint8_t>(crc));
  }
  return s;
}

std::string XBlock(uint8_t number, const std::string& data, bool crc) {
  std::string s;
  // The first byte is 0x01 for exactly 128 data bytes and 0x02 for any other length; then the
  // block number and its complement follow (1 gives 0x01 0xFE).
  s += data.size() == 128 ? '\x01' : '\x02';
  s += static_cast<char>(number);
  s += static_cast<char>(~number);
  s += data;
  if (crc) {
    // The CRC-16 is sent high byte first. Without CRC, the check is the byte sum modulo 256: for
    // example, 128 bytes of 0x02 sum to 0x00.
    const uint16_t c = plat::Crc16Update(0, data.data(), data.size());
    s += static_cast<char>(c >> 8);
    s += static_cast<char>(c);
  } else {
    uint8_t sum = 0;
    for (const char ch : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ch));
    s += static_cast<char>(sum);
  }
  return s;
}

}  // namespace xfertest
