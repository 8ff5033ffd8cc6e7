// The chat server's users, areas and routing, and the life of one
// connection. One thread serves each connection: it reads the caller's
// packets and hands them to the router, and it sends what other threads
// have queued for its user. A user is shared between its own thread and
// every thread that routes to it; it is freed when the last of them lets go,
// so no thread ever queues to a freed user.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chat/ChatPacket.h"
#include "chat/ombrel/Presence.h"
#include "chat/ombrel/OmbrelLog.h"
#include "chat/ombrel/StatusScreen.h"
#include "comm/Lurva.h"
#include "platform/UniqueFd.h"

namespace ombrel {

struct Options {
  bool screen = true;       // status screen on the console
  bool verbose = false;     // LOG or DEBUG: verbose lines in the log
  bool echoLog = false;     // DEBUG: every log line also on the console
  uint16_t port = 2293;     // PORT=n; 0 lets the system pick one
  std::string logPath = "Ombrel.Log";
  std::string tempDir = "../Temp";  // presence files of registered users
  // Bytes (packets with their texts) queued for one member at most; a
  // member that reads nothing while others talk to it is dropped past it,
  // rather than the server growing without end.
  size_t queueCapBytes = 4u << 20;
  // Bytes queued for all members together at most. While the total is
  // past it, a member holding more than its share (the cap over the number
  // of users) is dropped when the next packet comes for it; the total thus
  // stays within the cap and one packet per member.
  size_t totalQueueCapBytes = 32u << 20;
  // How long a connection may stay unregistered, whatever it sends.
  uint32_t registerLimitMs = 30000;
  // Connections at once from one client address (the nodes of one system
  // all call from its address), and in all; the latter is lowered where
  // the descriptor limit would not serve it. A caller beyond either is
  // closed at once.
  int maxPerAddress = 64;
  int maxConnections = 200;
  std::string error;  // set: the arguments will not do (the text says why)
};

// Every argument is upper-cased; one that begins with '-' or '/' is an
// option: DEBUG (no screen, verbose, log on the console), LOG (verbose),
// PORT=n (the TCP port to listen on, 0 to 65535; 0 lets the system pick).
// Other arguments are ignored. A PORT value that is no such number leaves
// `error` naming it, and the program does not start.
Options ParseOptions(int argc, const char* const* argv);
// The caps on connections from the environment, over `o`'s:
// OMBREL_PER_ADDRESS and OMBREL_CONNECTIONS, each a number of 1 to 100000.
// One set to anything else leaves `error` naming it.
void ReadEnvironment(Options& o);

struct ChatArea;

// One packet waiting for a recipient. All recipients of one message share
// its text; the text goes when the last of their packets has been sent.
struct QueuedPacket {
  uint32_t type = 0;
  uint32_t time = 0;
  uint16_t from = 0;
  int32_t to = 0;
  std::shared_ptr<const std::string> text;
};

struct ChatUser {
  ChatUser();
  uint64_t seq = 0;  // order of registration; 0 while unregistered
  std::string name;
  uint32_t node = 0;
  // Guarded by the server's list lock.
  ChatArea* area = nullptr;
  // The presence file made for the user; unset when none was (a file of
  // the name was there already, or the folder would not do).
  std::optional<PresenceFile> presence;

  // The outgoing queue, appended by routing threads, drained by the user's own.
  std::mutex queueLock;
  std::deque<QueuedPacket> queue;
  std::atomic<uint32_t> queued{0};
  size_t queuedBytes = 0;  // under queueLock
  size_t sendingBytes = 0;  // taken from the queue, being sent; under queueLock
  // Set when the queue went over its cap: the user's thread ends the
  // connection at its next look.
  std::atomic<bool> overflowed{false};
  // Set (under queueLock) once the user has left the list: a routing thread
  // that found it before then queues nothing more for it.
  bool gone = false;
  // Readable while the user's thread has something to do (packets queued,
  // or the server stopping).
  plat::UniqueFd wake;
  void Wake();
  // The connection's socket (not owned; -1 when unknown), shut down when
  // the server stops, so a thread stuck sending to a caller that reads
  // nothing is let go.
  std::atomic<int> lineSocket{-1};
};

// Areas are made on demand and freed when their last member leaves.
struct ChatArea {
  std::string name;   // up to 255 characters
  std::string upper;  // the name upper-cased, its key
  std::map<uint64_t, std::shared_ptr<ChatUser>> members;  // in order of registration
};

class PresenceFolder;

// The list lock: shared by routing (which only looks recipients up under
// it), exclusive for registration, release, join and leave. A writer that
// waits keeps new readers out, so however many callers flood their areas
// it gets the lock once the look-ups under way are done; nothing is logged
// or sent with it held. Not recursive: a thread takes it once at a time.
class ListLock {
 public:
  ListLock();
  ~ListLock();
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// What the verbose look-up of a node tells: the users it examined, in the
// order of registration (the first kShown of them by name; the rest only
// counted), and the one it found.
struct NodeLookUp {
  static constexpr size_t kShown = OmbrelLog::kBudgetLines;
  uint32_t node = 0;
  std::vector<std::pair<std::string, uint32_t>> examined;
  size_t notShown = 0;
  std::optional<std::pair<std::string, uint32_t>> found;
};

class ChatServer {
 public:
  ChatServer(const Options& options, OmbrelLog& log, StatusScreen* screen);
  ~ChatServer();

  // Serves one accepted connection until it ends, then closes it.
  void ServeConnection(ComHandle* line);
  // Makes every connection thread end soon (the service then joins them).
  void StopAll();

  // Registration. False when the name cannot name a presence file (it must
  // be a single plain file name) or the user is registered already.
  bool Register(const std::shared_ptr<ChatUser>& user, const chat::ChatRegistration& reg);
  void Free(const std::shared_ptr<ChatUser>& user);
  void Join(ChatUser& user, std::string_view name);
  void Leave(ChatUser& user);
  // Routes a message whose sender is the registered user.
  void Route(ChatUser& sender, uint32_t type, int32_t to, std::string_view text);
  // Repaints the screen on the page and draws every registered user of it.
  void Repaint(int page);

  size_t UserCount();
  size_t AreaCount();
  size_t QueuedBytes() const { return totalQueued_.load(); }
  std::string AreaOf(const std::string& userName);  // "" when in none or unknown

  // Packets sent to one caller in one write at most.
  static constexpr size_t kSendBatch = 256;
  // How long a begun packet may take to arrive whole.
  static constexpr uint32_t kPacketTimeoutMs = 3072;

 private:
  std::shared_ptr<ChatUser> NewUser();
  bool HandlePacket(const std::shared_ptr<ChatUser>& user, chat::ChatPacket& packet);
  void Enqueue(ChatUser& user, QueuedPacket packet);
  // The members of the sender's area an area message of the type reaches
  // (the list lock held).
  void AreaRecipientsLocked(const ChatUser& sender, uint32_t type, bool emptyText,
                            std::vector<std::shared_ptr<ChatUser>>& out);
  // 0, or COM_ERR_CARRIER when the line died while sending.
  uint32_t Drain(ChatUser& user, ComHandle* line);
  // The first user registered with the node (the list lock held); with
  // `told`, the look-up as the verbose log tells it, to be written once the
  // lock is let go.
  std::shared_ptr<ChatUser> FirstOnNodeLocked(uint32_t node, NodeLookUp* told);
  void TellLookUp(const NodeLookUp& told);
  // Drops a user whose queue went over its cap.
  void DropOverflowed(ChatUser& user, size_t bytes);
  void DrawRow(const ChatUser& user);
  // Takes the user out of its area (the list lock held), freeing an area
  // left without members.
  void LeaveAreaLocked(ChatUser& user);
  // Empties the user's queue (its queue lock held).
  void ClearQueueLocked(ChatUser& user);

  Options options_;
  OmbrelLog& log_;
  StatusScreen* screen_;
  std::unique_ptr<PresenceFolder> presence_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> totalQueued_{0};  // bytes queued for every member together
  std::atomic<size_t> userCount_{0};

  // The list lock: users, areas and every user's area.
  ListLock listLock_;
  std::map<uint64_t, std::shared_ptr<ChatUser>> users_;
  std::unordered_map<std::string, std::shared_ptr<ChatUser>> byName_;  // upper-cased name
  std::unordered_map<uint32_t, std::map<uint64_t, std::shared_ptr<ChatUser>>> byNode_;
  std::unordered_map<std::string, std::unique_ptr<ChatArea>> areas_;  // by upper-cased name
  uint64_t nextSeq_ = 1;

  // Every connection's user, registered or not, so StopAll can wake them.
  std::mutex liveLock_;
  std::map<ChatUser*, std::weak_ptr<ChatUser>> live_;
};

// The listening side: accepts callers and gives each a thread, as long as
// the caps on connections from one address and in all allow.
class OmbrelService {
 public:
  // The cap on connections in all stays below the descriptor limit: each
  // connection may hold this many descriptors (its socket, its wake-up, its
  // presence file and the folder's while that is made), and this many are
  // left to the rest of the server.
  static constexpr int kDescriptorsPerConnection = 4;
  static constexpr int kDescriptorsForServer = 64;
  // Callers turned away are told in the log at most once in this time, in
  // one line with their number.
  static constexpr uint32_t kRefusalLogMs = 10000;

  OmbrelService(const Options& options, OmbrelLog& log, StatusScreen* screen);
  ~OmbrelService();  // Stop()
  // The cap on connections in all, after the descriptor limit.
  int MaxConnections() const { return maxConnections_; }

  // Opens the listening socket: 0, or the library's or the socket's error.
  uint32_t Listen();
  uint16_t port() const { return port_; }
  // Accepts callers on the calling thread until `stop` is set.
  void Run(const std::atomic<bool>& stop);
  // The same on a thread of its own.
  void Start();
  // Ends the accept loop and every connection, and waits for their threads.
  void Stop();
  ChatServer& server() { return server_; }

 private:
  // Accepts every caller waiting; how many it took.
  int AcceptPending();
  void Reap(bool all);
  // Whether a caller from `address` (IPv4, network order) may be served
  // (counted when so); else why not.
  const char* Admit(uint32_t address);
  void Release(uint32_t address);
  // Writes the line about callers turned away, once its time has come.
  void TellRefusals();

  ChatServer server_;
  OmbrelLog& log_;
  Options options_;
  ComNetServer* listener_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  struct Session {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Session> sessions_;

  int maxConnections_;
  std::mutex countLock_;
  int connections_ = 0;                            // under countLock_
  std::unordered_map<uint32_t, int> perAddress_;  // under countLock_
  // Callers turned away since the last line about them (the accept thread's).
  uint64_t refused_ = 0;
  std::string lastRefusal_;
  bool toldRefusal_ = false;
  uint32_t toldRefusalAt_ = 0;
};

}  // namespace ombrel
