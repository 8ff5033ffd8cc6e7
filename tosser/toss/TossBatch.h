// The toss gathers the writes of many messages and writes them together:
// the copies a message makes for packets (the links', and any other), and,
// while the toss holds an area's ends, the message's text, index record and
// header. A flush first writes everything the batch holds into one record of
// the batch log "TOLLMR.BA$" (beside the resume file), then the files, one
// write each, then the resume file's position behind the batch, and then
// empties the log. A run killed in the middle of a flush leaves the record:
// the next run's start completes the batch from it before anything else is
// written (what an area lacks is appended, a packet's write finished), and
// sets the resume file behind the batch. So a kill costs what it did when
// every message was written as it came: nothing lost, at most the message
// in hand twice. A batch that cannot be written whole (a full disk, a base
// file that went from its folder meanwhile) is taken back out of every file
// it went into, and the toss stops in front of it for the next run: the
// message in hand and everything behind it are neither stored nor passed on
// in that run (the toss looks at Failed after every step that may flush);
// its messages' dupe keys go into the rings only once it is written. What a
// message writes after a flush in its middle (its personal-mail append, an
// area that had to let go of its ends) goes straight to the files, so the
// resume position moves behind it once it is done and no later batch that
// fails takes the toss back to before it.
//
// Only plain echomail is gathered (a known area, from one of its links, no
// kludged AREA or SEEN-BY lines, no files to forward). Anything else flushes
// the batch first and is written as it goes, as is a message to be noted as
// personal mail and an append that cannot hold its area's ends; so does
// every point where the toss lets others in (held ends let go, packets
// closed, the end of a packet).
//
// At a routing only the packets must be whole: FlushPackets writes
// a record of the areas' bytes (the packets' bytes go into the packets
// alone, which are the toss's own until it routes them), the packets, and a
// mark behind the record that they went; the areas' writes stay kept for
// the batch's flush, whose record holds only what came since. The next
// run's start takes a routing without its mark back out of its packets and
// tosses its messages again, completes the areas from every other record,
// and the packets of the batch's own record when it has no mark. A batch
// that cannot be written then is taken back but for the marked records'
// messages, which the next run stores from the log before it goes on behind
// them.
//
// Worker thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "msgbase/MsgArea.h"
#include "tosser/config/Config.h"
#include "tosser/mailstore/DupeRing.h"

namespace tosser::ftn {
class PacketDeferral;
}  // namespace tosser::ftn

namespace tosser::toss {

// The resume file: the packet being tossed and the offset to go on from.
inline constexpr const char* kResumeFileName = "TOLLMR.SF$";
// The batch log.
inline constexpr const char* kBatchLogName = "TOLLMR.BA$";

// The batch of one toss (the toss session's). Begin starts the toss's
// batching, End closes it; between them each flush is one transaction:
// begun with the batch's record, committed once every file took its bytes,
// and otherwise taken back out of every file, on every path out of it.
class TossBatch {
 public:
  TossBatch();
  ~TossBatch();
  TossBatch(const TossBatch&) = delete;
  TossBatch& operator=(const TossBatch&) = delete;

  // Starts a toss. Batches are gathered when the run can afford them: no
  // file-size limit, and room to spare on the file systems the toss writes
  // (a batch that cannot be written stops the toss). `commit` writes a
  // position into the resume file. A written batch's dupe keys go into
  // `dupes`. The packets of `deferral` (the run's) keep their bytes while
  // a message is gathered; the batch writes them.
  void Begin(const config::TosserConfig& cfg, mailstore::DupeRings& dupes, ftn::PacketDeferral& deferral,
             std::function<void(uint64_t)> commit);
  // The end of the toss: nothing is gathered any more; the log goes unless
  // the toss stopped.
  void End(bool stopped);
  // The packet being tossed: its name as the resume file has it, the file
  // itself, and the position the resume file holds now.
  void Packet(const std::string& resumePath, const std::string& file, uint64_t position);
  // Where the next message begins. A batch that is big or old enough is
  // flushed; with nothing gathered the position goes into the resume file.
  void At(uint64_t position);
  // Whether the writes of the message in hand are gathered. Turning it off
  // flushes what is gathered first.
  void Gather(bool gather);
  bool Gathering() const;
  // Flushes what is gathered; the resume position becomes the start of the
  // message in hand. False when the batch could not be written (or went
  // into a file no longer in its folder): it is taken back, the resume file
  // keeps its start, and the toss stops (Failed).
  bool Flush();
  // Writes the packets' gathered bytes only (before they are closed and
  // routed); the areas' stay gathered. False as Flush.
  bool FlushPackets();
  bool Failed() const;
  // An area that kept its first append of the batch (MsgArea::DeferWrites).
  void Area(msgbase::MsgArea* area);
  // Whether the batch holds writes of the area (which must not close before
  // they are flushed).
  bool HasArea(const msgbase::MsgArea* area) const;
  // The dupe keys of gathered messages go into their rings when the batch
  // is written (a batch taken back leaves none): Key keeps one while
  // gathering (false when nothing is gathered: the caller adds it at once),
  // Keyed tells whether a key is kept.
  bool Key(const config::EchoArea* area, uint32_t crc, uint32_t serial);
  bool Keyed(const config::EchoArea* area, uint32_t crc, uint32_t serial) const;
  // How a flush learns whether message base files went from their folders
  // or were replaced since the last look (the import's folder watch).
  void Watch(std::function<bool()> changed);

  // Tests: batches may be gathered (the default) or never; a hook called
  // after each write of a flush (0 the log record, then each area, then
  // each packet; in a flush of the packets alone 100 the record, then each
  // packet, then the mark), where a test may end the process as a kill
  // would. Areas written side by side (a batch of many) are not called
  // for, only counted. While a hook is set the batch is never flushed for
  // its age, so its flushes fall where the mail puts them however slow the
  // machine is.
  void Allow(bool allow);
  void FlushHook(std::function<void(int step)> hook);

  struct Impl;

 private:
  std::unique_ptr<Impl> b_;
};

// At the start of a run, before anything is written: completes the batch a
// killed run left in the log. False when it could not be completed; then it
// stays for the next run and nothing is tossed meanwhile (the run's
// TossRun::batchBlocked).
bool TossBatchRecover();

}  // namespace tosser::toss
