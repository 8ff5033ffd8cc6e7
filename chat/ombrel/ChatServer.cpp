#include "chat/ombrel/ChatServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "comm/LineAccess.h"
#include "chat/ombrel/Presence.h"
#include "platform/Clock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"

namespace ombrel {

namespace {

uint32_t NowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

// Texts of messages sent to one node are the two callers' own business.
bool IsPrivateType(uint32_t type) {
  return type == chat::kTypeNodeMsg || type == chat::kTypeNodeMsg2 || type >= chat::kTypeAppFirst;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = plat::AsciiUpper(argv[i] ? argv[i] : "");
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    const std::string name = arg.substr(1);
    if (name == "DEBUG") {
      o.screen = false;
      o.verbose = true;
      o.echoLog = true;
    } else if (name == "LOG") {
      o.verbose = true;
    } else if (name.rfind("PORT=", 0) == 0) {
      // Digits only, as strtoul would also take a sign or blanks.
      const std::string value = std::string(argv[i]).substr(6);
      const bool digits = !value.empty() && value.size() <= 5 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const unsigned long port = digits ? strtoul(value.c_str(), nullptr, 10) : 0;
      if (!digits || port > 65535) {
        o.error = "bad port \"" + value + "\" in " + argv[i] + ": give a number from 0 to 65535";
      } else {
        o.port = static_cast<uint16_t>(port);
      }
    }
  }
  return o;
}

void ReadEnvironment(Options& o) {
  struct Setting {
    const char* name;
    int* value;
  };
  for (const Setting& s : {Setting{"OMBREL_PER_ADDRESS", &o.maxPerAddress}, Setting{"OMBREL_CONNECTIONS", &o.maxConnections}}) {
    const char* text = std::getenv(s.name);
    if (!text) continue;
    const std::string value(text);
    const bool digits = !value.empty() && value.size() <= 6 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long n = digits ? strtoul(value.c_str(), nullptr, 10) : 0;
    if (n < 1 || n > 100000) {
      o.error = std::string("bad number \"") + value + "\" in " + s.name + ": give a number from 1 to 100000";
      return;
    }
    *s.value = static_cast<int>(n);
  }
}

ChatUser::ChatUser() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ChatUser::Wake() {
  const uint64_t one = 1;
  if (wake) {
    const ssize_t n = write(wake.get(), &one, sizeof one);
    (void)n;  // the counter is only a doorbell
  }
}

ListLock::ListLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The system's default lets readers in while a writer waits; with callers
  // routing all the time a registration could wait for ever.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ListLock::~ListLock() { pthread_rwlock_destroy(&lock_); }
void ListLock::lock() { pthread_rwlock_wrlock(&lock_); }
void ListLock::unlock() { pthread_rwlock_unlock(&lock_); }
void ListLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void ListLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

ChatServer::ChatServer(const Options& options, OmbrelLog& log, StatusScreen* screen)
    : options_(options), log_(log), screen_(screen), presence_(std::make_unique<PresenceFolder>(options.tempDir)) {}

ChatServer::~ChatServer() = default;

std::shared_ptr<ChatUser> ChatServer::NewUser() {
  auto user = std::make_shared<ChatUser>();
  if (!user->wake) return nullptr;
  std::lock_guard lock(liveLock_);
  live_[user.get()] = user;
  return user;
}

void ChatServer::StopAll() {
  stopping_ = true;
  std::lock_guard lock(liveLock_);
  for (auto& [raw, weak] : live_) {
    auto u = weak.lock();
    if (!u) continue;
    if (const int sock = u->lineSocket.load(); sock >= 0) shutdown(sock, SHUT_RDWR);
    u->Wake();
  }
}

void ChatServer::DrawRow(const ChatUser& user) {
  if (screen_) screen_->DrawUser(user.node, user.name, user.area ? user.area->name : "", user.queued.load());
}

void ChatServer::LeaveAreaLocked(ChatUser& user) {
  ChatArea* area = std::exchange(user.area, nullptr);
  if (!area) return;
  area->members.erase(user.seq);
  if (area->members.empty()) areas_.erase(area->upper);
}

void ChatServer::ClearQueueLocked(ChatUser& user) {
  totalQueued_ -= user.queuedBytes;
  user.queue.clear();
  user.queuedBytes = 0;
  user.queued = 0;
}

bool ChatServer::Register(const std::shared_ptr<ChatUser>& user, const chat::ChatRegistration& reg) {
  const std::string asked(chat::CutAtNul(std::string_view(reg.name, sizeof reg.name)));
  if (!plat::IsPlainComponent(asked)) {
    log_.Write("Registration refused for node %u: \"%s\" is no plain name", reg.node, Printable(asked).c_str());
    return false;
  }
  std::string name = asked;
  std::optional<std::string> sameName;  // told once the lock is let go
  {
    std::unique_lock lock(listLock_);
    if (user->seq != 0) return false;
    if (auto same = byName_.find(plat::AsciiUpper(name)); same != byName_.end()) {
      sameName = same->second->name;
      // A name in use gets the user count appended (Bob -> Bob3); should
      // that be taken too, the next free number, so no two users ever
      // share a presence file.
      for (size_t n = users_.size(); byName_.count(plat::AsciiUpper(name)); ++n) name = asked + std::to_string(n);
      if (!plat::IsPlainComponent(name)) {
        lock.unlock();
        log_.Verbose("FindUser: Found %s returning record", Printable(*sameName).c_str());
        return false;
      }
    }
    user->name = name;
    user->node = reg.node;
    user->seq = nextSeq_++;
    user->area = nullptr;
    users_[user->seq] = user;
    userCount_ = users_.size();
    byName_[plat::AsciiUpper(name)] = user;
    byNode_[user->node][user->seq] = user;
    DrawRow(*user);
  }
  if (sameName) log_.Verbose("FindUser: Found %s returning record", Printable(*sameName).c_str());
  log_.Verbose("%s is registered with the server", Printable(name).c_str());
  PresenceFile made;
  switch (presence_->Create(name, &made)) {
    case PresenceFolder::Made::Yes:
      user->presence = std::move(made);
      break;
    case PresenceFolder::Made::Exists:
      log_.Write("A file named %s is in the temp folder already: it is not this server's, and is left alone",
                 Printable(name).c_str());
      break;
    case PresenceFolder::Made::Failed:
      log_.Write("Cannot make the presence file of %s", Printable(name).c_str());
      break;
  }
  return true;
}

void ChatServer::Free(const std::shared_ptr<ChatUser>& user) {
  log_.Verbose("Looking to free user %s", Printable(user->name).c_str());
  if (user->seq == 0) return;  // never registered: no file, nobody to unlink
  // Only the file made for this user, and only while it is still that file.
  if (user->presence) (void)presence_->Remove(user->name, *user->presence);
  user->presence.reset();
  {
    std::unique_lock lock(listLock_);
    if (!users_.count(user->seq)) return;
    users_.erase(user->seq);
    userCount_ = users_.size();
    byName_.erase(plat::AsciiUpper(user->name));
    auto it = byNode_.find(user->node);
    if (it != byNode_.end()) {
      it->second.erase(user->seq);
      if (it->second.empty()) byNode_.erase(it);
    }
    LeaveAreaLocked(*user);
    if (screen_) screen_->BlankUser(user->node);
  }
  // Packets still queued for the user go with it; their texts with the last
  // holder. A routing thread that found the user before it left queues
  // nothing after this.
  std::lock_guard q(user->queueLock);
  user->gone = true;
  ClearQueueLocked(*user);
}

void ChatServer::Join(ChatUser& user, std::string_view text) {
  std::string name(chat::CutAtNul(text));
  if (name.empty()) return;
  if (name.size() > 255) name.resize(255);
  std::unique_lock lock(listLock_);
  const auto self = users_.find(user.seq);
  if (self == users_.end()) return;  // not (or no longer) registered
  const std::string key = plat::AsciiUpper(name);
  if (user.area && user.area->upper == key) return;  // there already
  LeaveAreaLocked(user);
  auto& slot = areas_[key];
  if (!slot) {
    slot = std::make_unique<ChatArea>();
    slot->name = name;
    slot->upper = key;
  }
  user.area = slot.get();
  slot->members[user.seq] = self->second;
}

void ChatServer::Leave(ChatUser& user) {
  std::unique_lock lock(listLock_);
  LeaveAreaLocked(user);
}

std::shared_ptr<ChatUser> ChatServer::FirstOnNodeLocked(uint32_t node, NodeLookUp* told) {
  if (told) {
    // The look-up as the log tells it: every user examined, in the order
    // of registration, up to the one returned. Only names are taken here;
    // the lines are made and written after the lock is let go.
    told->node = node;
    for (auto& [seq, user] : users_) {
      if (told->examined.size() < NodeLookUp::kShown) {
        told->examined.emplace_back(user->name, user->node);
      } else {
        ++told->notShown;
      }
      if (user->node == node) {
        told->found.emplace(user->name, user->node);
        return user;
      }
    }
    return nullptr;
  }
  auto it = byNode_.find(node);
  return (it == byNode_.end() || it->second.empty()) ? nullptr : it->second.begin()->second;
}

void ChatServer::TellLookUp(const NodeLookUp& told) {
  log_.Verbose("Looking for user %u", told.node);
  for (const auto& [name, node] : told.examined)
    log_.Verbose("Found %s on node %u based on node search, returning record", Printable(name).c_str(), node);
  // A caller's lines past its budget are only counted; these would be too.
  log_.Skip(told.notShown);
  if (told.found)
    log_.Verbose("FindUser:Found %s on node %u based on node search, returning record",
                 Printable(told.found->first).c_str(), told.found->second);
}

void ChatServer::DropOverflowed(ChatUser& user, size_t bytes) {
  if (user.overflowed.exchange(true)) return;
  log_.Notice("%s reads nothing: %zu bytes queued, over its cap of %zu (%zu queued for all); dropping the user",
             Printable(user.name).c_str(), bytes, options_.queueCapBytes, totalQueued_.load());
  // The user's own thread may be stuck sending to it: the shutdown frees it.
  if (const int sock = user.lineSocket.load(); sock >= 0) shutdown(sock, SHUT_RDWR);
  user.Wake();
}

void ChatServer::Enqueue(ChatUser& user, QueuedPacket packet) {
  if (user.overflowed.load()) return;
  log_.Verbose("Queing packet for User %s", Printable(user.name).c_str());
  bool wasEmpty;
  uint32_t count;
  size_t bytes;
  {
    std::lock_guard lock(user.queueLock);
    if (user.gone) return;
    // Each packet counts with its whole text, though recipients share it:
    // what matters is what this one member holds up.
    const size_t size = chat::kHeaderSize + chat::kBodySize + packet.text->size();
    const size_t share = options_.totalQueueCapBytes / std::max<size_t>(1, userCount_.load());
    const size_t holds = user.queuedBytes + user.sendingBytes + size;
    const bool overTotal = totalQueued_.load() + size > options_.totalQueueCapBytes && holds > share;
    if (holds > options_.queueCapBytes || overTotal) {
      bytes = holds;
      ClearQueueLocked(user);
      count = 0;
      wasEmpty = false;
    } else {
      wasEmpty = user.queue.empty();
      user.queue.push_back(std::move(packet));
      user.queuedBytes += size;
      totalQueued_ += size;
      count = ++user.queued;
      bytes = 0;
    }
  }
  if (bytes != 0) return DropOverflowed(user, bytes);
  log_.Verbose("Packet #%u Que'd for User %s", count, Printable(user.name).c_str());
  if (wasEmpty) user.Wake();
}

void ChatServer::AreaRecipientsLocked(const ChatUser& sender, uint32_t type, bool emptyText,
                                      std::vector<std::shared_ptr<ChatUser>>& out) {
  // Area messages reach only areas whose names have 1 to 10 characters.
  const ChatArea* area = sender.area;
  if (!area || area->name.empty() || area->name.size() > 10 || emptyText) return;
  if (!(type == chat::kTypeAreaMsg || type == chat::kTypeAreaMsg2 || type >= chat::kTypeAppFirst)) return;
  out.reserve(area->members.size());
  for (auto& [seq, member] : area->members)
    if (member->node != sender.node) out.push_back(member);
}

void ChatServer::Route(ChatUser& sender, uint32_t type, int32_t to, std::string_view rawText) {
  const std::string_view cut = chat::CutAtNul(rawText);
  const uint16_t from = static_cast<uint16_t>(sender.node);
  const std::string shown = (IsPrivateType(type) && !log_.verbose()) ? std::string("(private)") : Printable(cut);
  log_.Write("Server Sending MsgFrom = %u, Type = %u, MsgTo = %d, Text = %s", from, type, to, shown.c_str());
  auto text = std::make_shared<const std::string>(cut);
  const uint32_t now = NowSeconds();
  const bool verbose = log_.verbose();
  // Under the list lock the recipients are only looked up; the log lines
  // and the queueing come after, so a writer waits for no disk and no
  // recipient.
  std::vector<std::shared_ptr<ChatUser>> recipients;
  std::optional<NodeLookUp> told;
  int32_t bodyTo = to;
  bool notFound = false;
  {
    std::shared_lock lock(listLock_);
    if (sender.seq == 0) return;
    if (type == chat::kTypeAreaMsg || type == chat::kTypeAreaMsg2) {
      // The area is the registered sender's own, whatever another user of
      // the same node may have joined; the look-up is only told in the log.
      if (verbose) FirstOnNodeLocked(sender.node, &told.emplace());
      bodyTo = 0;
      AreaRecipientsLocked(sender, type, text->empty(), recipients);
    } else if (type == chat::kTypeNodeMsg || type == chat::kTypeNodeMsg2 || type >= chat::kTypeAppFirst) {
      auto target = FirstOnNodeLocked(static_cast<uint32_t>(to), verbose ? &told.emplace() : nullptr);
      if (target) {
        recipients.push_back(std::move(target));
      } else {
        notFound = true;
        if (type >= chat::kTypeAppFirst && to != -1) AreaRecipientsLocked(sender, type, text->empty(), recipients);
      }
    }
  }
  if (told) TellLookUp(*told);
  if (notFound && type == chat::kTypeNodeMsg) log_.Verbose("Did not find User!");
  for (const auto& r : recipients) Enqueue(*r, {type, now, from, bodyTo, text});
}

uint32_t ChatServer::Drain(ChatUser& user, ComHandle* line) {
  std::vector<QueuedPacket> batch;
  size_t batchBytes = 0;
  {
    std::lock_guard lock(user.queueLock);
    const size_t n = std::min(user.queue.size(), kSendBatch);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batchBytes += chat::kHeaderSize + chat::kBodySize + user.queue.front().text->size();
      batch.push_back(std::move(user.queue.front()));
      user.queue.pop_front();
    }
    // The batch counts as queued until it is sent: a caller that reads
    // nothing holds it as much as its queue.
    user.queuedBytes -= batchBytes;
    user.sendingBytes = batchBytes;
    user.queued -= static_cast<uint32_t>(n);
  }
  if (batch.empty()) return 0;
  struct Sent {
    ChatServer* server;
    ChatUser& user;
    size_t bytes;
    ~Sent() {
      std::lock_guard lock(user.queueLock);
      user.sendingBytes = 0;
      server->totalQueued_ -= bytes;
    }
  } sent{this, user, batchBytes};
  std::vector<uint8_t> bytes;
  for (const QueuedPacket& p : batch) {
    log_.Verbose("Begin send qued packet for %s", Printable(user.name).c_str());
    chat::AppendMessagePacket(bytes, p.type, p.time, p.from, p.to, *p.text);
  }
  // Without the carrier test: a dead socket fails the write anyway, and the
  // next look at the line finds the carrier gone.
  const uint32_t rc = ComTXBlock(line, bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  log_.Verbose("End send qued packet for %s", Printable(user.name).c_str());
  return rc != 0 ? COM_ERR_CARRIER : 0;
}

bool ChatServer::HandlePacket(const std::shared_ptr<ChatUser>& user, chat::ChatPacket& packet) {
  const uint32_t type = packet.header.type;
  log_.Verbose("Received Packet Type %d", static_cast<int>(type));
  if (user->seq == 0) {
    // Until it has registered, a connection may do nothing else.
    return type == chat::kTypeRegister && Register(user, packet.registration);
  }
  if (type == chat::kTypeRegister) {
    log_.Verbose("%s is registered already", Printable(user->name).c_str());
    return true;
  }
  if (type == chat::kTypeJoinArea) {
    if (packet.body.length == 0) return true;
    Join(*user, packet.text);
    std::string area;
    {
      std::shared_lock lock(listLock_);
      if (!user->area) return true;
      area = user->area->name;
      DrawRow(*user);
    }
    log_.Verbose("%s is now in Area %s", Printable(user->name).c_str(), Printable(area).c_str());
  } else if (type == chat::kTypeLeaveArea) {
    std::string area;
    {
      std::shared_lock lock(listLock_);
      if (!user->area) return true;
      area = user->area->name;
    }
    log_.Verbose("Removing %s from area %s", Printable(user->name).c_str(), Printable(area).c_str());
    Leave(*user);
    std::shared_lock lock(listLock_);
    DrawRow(*user);
  } else if (chat::IsMessageType(type) && packet.body.length != 0) {
    Route(*user, type, packet.body.to, packet.text);
  }
  return true;
}

void ChatServer::ServeConnection(ComHandle* line) {
  auto user = NewUser();
  if (!user) {
    ComClose(line);
    return;
  }
  OmbrelLog::ThreadBudget logBudget(log_);  // what this caller may add to the log
  log_.Verbose("Client Thread Begin");
  const int sock = lurva::LineSocket(line);
  chat::ChatPacketParser parser;
  {
    std::lock_guard lock(liveLock_);  // StopAll looks at it under this lock
    user->lineSocket = sock;
  }
  std::vector<uint8_t> input(16384);
  const uint32_t connected = plat::MsCount();
  uint32_t packetStart = 0;  // when the packet in progress began
  bool wasInPacket = false;
  // The line is looked at when its socket woke the thread (or at the start,
  // or after a read, since the library may hold more bytes than the socket
  // shows); a wake by the queue alone goes straight to sending.
  bool lookAtLine = true;
  bool outputDead = false;
  for (;;) {
    if (stopping_) break;
    if (user->overflowed) break;
    uint16_t peek = 0;
    const uint8_t checkCarrier = outputDead ? 0 : 1;
    uint32_t rc = lookAtLine ? ComRX(line, &peek, 0, 1, checkCarrier) : COM_ERR_NODATA;
    if (rc == COM_ERR_CARRIER) break;
    bool busy = false;
    if (rc == 0) {
      uint16_t count = 0;
      ComRXCount(line, &count);
      const uint32_t want = std::clamp<uint32_t>(count, 1, static_cast<uint32_t>(input.size()));
      uint32_t got = 0;
      rc = ComRXBlock(line, input.data(), want, 0, checkCarrier, &got);
      // A caller that hung up right after sending: what it sent before is
      // handled as if it had stayed, and the hang-up after it.
      const bool hungUp = rc == COM_ERR_CARRIER;
      bool close = false;
      bool tookPacket = false;
      for (size_t off = 0; off < got && !close;) {
        off += parser.Feed(std::span<const uint8_t>(input.data() + off, got - off));
        while (auto packet = parser.Take()) {
          tookPacket = true;
          if (!HandlePacket(user, *packet)) {
            close = true;
            break;
          }
        }
        if (parser.error() != chat::ChatPacketParser::Error::None) {
          log_.Verbose(parser.error() == chat::ChatPacketParser::Error::TooLong ? "Packet too long" : "BAD Packet");
          close = true;
        }
      }
      if (close || hungUp) break;
      // A packet has its time from its first byte on: one that trickles in
      // a byte at a time does not get it again with every byte.
      if (parser.InPacket() && (!wasInPacket || tookPacket)) packetStart = plat::MsCount();
      wasInPacket = parser.InPacket();
      busy = got > 0;
    }
    // A line that died under our output ends the connection only once what
    // the caller sent before it hung up is read: the passes go on, without
    // the carrier test (the failed write took the carrier), while they find
    // input.
    if (!outputDead && Drain(*user, line) == COM_ERR_CARRIER) {
      outputDead = true;
      lookAtLine = true;
      continue;
    }
    if (busy) continue;
    if (outputDead) break;
    int waitMs = 1000;
    if (parser.InPacket()) {
      const uint32_t left = plat::MsLeft(plat::MsCount(), packetStart + kPacketTimeoutMs);
      if (left == 0) {
        log_.Verbose("Packet not received whole");
        break;
      }
      waitMs = static_cast<int>(left);
    }
    if (user->seq == 0) {
      // A connection that never registers would hold its thread and its
      // descriptors for ever.
      const uint32_t left = plat::MsLeft(plat::MsCount(), connected + options_.registerLimitMs);
      if (left == 0) {
        log_.Verbose("Connection not registered in time");
        break;
      }
      waitMs = std::min(waitMs, static_cast<int>(left));
    }
    bool queued;
    {
      std::lock_guard lock(user->queueLock);
      queued = !user->queue.empty();
    }
    if (queued) continue;
    pollfd fds[2] = {{sock, POLLIN, 0}, {user->wake.get(), POLLIN, 0}};
    if (sock < 0) waitMs = std::min(waitMs, 64);  // no descriptor to sleep on: poll the line
    poll(fds, 2, waitMs);
    lookAtLine = sock < 0 || fds[0].revents != 0;
    uint64_t sink;
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(user->wake.get(), &sink, sizeof sink);
      (void)n;
    }
  }
  {
    std::lock_guard lock(liveLock_);
    user->lineSocket = -1;
    live_.erase(user.get());
  }
  ComClose(line);
  if (user->seq != 0) Free(user);
}

void ChatServer::Repaint(int page) {
  if (!screen_) return;
  screen_->Paint(page);
  std::shared_lock lock(listLock_);
  for (auto& [seq, user] : users_) DrawRow(*user);
}

size_t ChatServer::UserCount() {
  std::shared_lock lock(listLock_);
  return users_.size();
}

size_t ChatServer::AreaCount() {
  std::shared_lock lock(listLock_);
  return areas_.size();
}

std::string ChatServer::AreaOf(const std::string& userName) {
  std::shared_lock lock(listLock_);
  auto it = byName_.find(plat::AsciiUpper(userName));
  return (it == byName_.end() || !it->second->area) ? std::string() : it->second->area->name;
}

// ---- the listening side ----

namespace {

// `wanted`, lowered to what the descriptor limit serves.
int DescriptorCap(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = limit.rlim_cur > OmbrelService::kDescriptorsForServer
                          ? (limit.rlim_cur - OmbrelService::kDescriptorsForServer) /
                                OmbrelService::kDescriptorsPerConnection
                          : 0;
  return static_cast<int>(std::max<rlim_t>(1, std::min<rlim_t>(room, static_cast<rlim_t>(wanted))));
}

}  // namespace

OmbrelService::OmbrelService(const Options& options, OmbrelLog& log, StatusScreen* screen)
    : server_(options, log, screen),
      log_(log),
      options_(options),
      maxConnections_(DescriptorCap(std::max(1, options.maxConnections))) {}

const char* OmbrelService::Admit(uint32_t address) {
  std::lock_guard lock(countLock_);
  if (connections_ >= maxConnections_) return "connections in all";
  int& mine = perAddress_[address];
  if (mine >= options_.maxPerAddress) {
    if (mine == 0) perAddress_.erase(address);
    return "connections from its address";
  }
  ++mine;
  ++connections_;
  return nullptr;
}

void OmbrelService::Release(uint32_t address) {
  std::lock_guard lock(countLock_);
  auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
  --connections_;
}

void OmbrelService::TellRefusals() {
  if (refused_ == 0) return;
  const uint32_t now = plat::MsCount();
  if (toldRefusal_ && now - toldRefusalAt_ < kRefusalLogMs) return;
  log_.Write("Turned away %llu caller(s) over the caps of %d connections from one address and %d in all; the last %s",
             static_cast<unsigned long long>(refused_), options_.maxPerAddress, maxConnections_,
             lastRefusal_.c_str());
  refused_ = 0;
  toldRefusal_ = true;
  toldRefusalAt_ = now;
}

OmbrelService::~OmbrelService() { Stop(); }

uint32_t OmbrelService::Listen() {
  if (!ComCanTCP()) return COM_ERR_BADARG;
  NetServerParams params{0, NET_SERVER_TCP2, 0, options_.port, 0};
  const uint32_t rc = ComOpenNetServer(&listener_, &params);
  if (rc != 0) return rc;
  port_ = lurva::ServerPort(listener_);
  // The library listens with a short backlog; callers arriving together
  // would wait for their SYN to be sent again. The system's maximum instead
  // (listen again only changes the backlog).
  if (const int sock = lurva::ServerSocket(listener_); sock >= 0) (void)listen(sock, SOMAXCONN);
  return 0;
}

int OmbrelService::AcceptPending() {
  int taken = 0;
  for (;;) {
    ComHandle* line = nullptr;
    if (ComGetNetConnect(listener_, &line, 0) != 0 || !line) return taken;
    ++taken;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int sock = lurva::LineSocket(line);
    const uint32_t address =
        sock >= 0 && getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET
            ? peer.sin_addr.s_addr
            : 0;
    if (const char* over = Admit(address)) {
      // Closed at once: a flood from one address (or from many) takes no
      // thread and no more descriptors than the caps allow.
      char from[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
      ComClose(line);
      ++refused_;
      lastRefusal_ = std::string("from ") + from + ", over the cap of " + over;
      TellRefusals();
      continue;
    }
    log_.Verbose("ChatServer Connection Received");
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([this, line, done, address] {
        server_.ServeConnection(line);
        Release(address);
        *done = true;
      });
      sessions_.push_back({std::move(t), done});
    } catch (const std::system_error&) {
      ComClose(line);  // no thread for it: the caller is turned away
      Release(address);
    }
  }
}

void OmbrelService::Reap(bool all) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void OmbrelService::Run(const std::atomic<bool>& stop) {
  const int sock = lurva::ServerSocket(listener_);
  while (!stop && !stop_) {
    pollfd p{sock, POLLIN, 0};
    if (sock >= 0) {
      poll(&p, 1, 200);
    } else {
      plat::SleepMs(200);
    }
    // A caller waiting that cannot be taken (no descriptor left, say) keeps
    // the socket readable: wait a little rather than spin on it.
    if (listener_ && AcceptPending() == 0 && (p.revents & POLLIN)) plat::SleepMs(100);
    Reap(false);
    TellRefusals();
  }
}

void OmbrelService::Start() {
  acceptThread_ = std::thread([this] { Run(stop_); });
}

void OmbrelService::Stop() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  server_.StopAll();
  Reap(true);
  if (listener_) ComCloseNetServer(listener_);
  listener_ = nullptr;
}

}  // namespace ombrel
