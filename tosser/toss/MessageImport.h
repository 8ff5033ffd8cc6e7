// The toss's import into the message bases: which area a message goes to,
// whether its text is compressed or keeps its SEEN-BY and PATH lines, what
// its header says once stored, and the personal-mail notice. The appending
// itself (locks at the files' ends, all or nothing) is msgbase::MsgArea.
//
// One area is current at a time; its files stay open across messages and
// are switched when a message for another area comes. While a packet is
// tossed the toss keeps the ends of the areas it writes locked, so an append
// is three writes; the BBS waits about kMsgAreaHoldMs at most to append.
// Worker thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "tosser/config/Config.h"
#include "tosser/config/RunContext.h"
#include "msgbase/MsgHeader.h"

namespace tosser::toss {

class TossBatch;
using tosser::config::EchoArea;
using tosser::config::GroupArea;
using tosser::config::TosserConfig;
using msgbase::MsgHeader;

// The blocks the packet reader cut off a message, written back behind the
// text with KEEPPATH (SPTH before it, PATH after it) and KEEPSEENBYS
// (SEEN-BY after it); empty views are left out.
struct MsgTextBlocks {
  std::string_view spth;
  std::string_view seenBy;
  std::string_view path;
};

// The toss's writer into the message bases: the areas it keeps open, the
// ends it holds, the watch on their folders, and its totals. One writer per
// toss (the toss session's); a test may own one of its own.
class MessageWriter {
 public:
  MessageWriter();
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Makes a message area current: 0, 1 when the number is in no message
  // area (logged at verbose level 2), -1 when its files cannot be opened
  // (logged). Existing files are never truncated; missing ones are created.
  // With NOINDEXES no ".Index" file is opened or created.
  int Open(const TosserConfig& cfg, int32_t areaNumber);
  // Closes the files of every area the writer has open (the end of the toss).
  void Close();
  // The writer holds the ends of the areas it appends to (see
  // msgbase::MsgArea::HoldEnds) for at most kMsgAreaHoldMs at a time, then
  // appends without holding for kMsgAreaRestMs, so that another writer
  // polling for its end lock gets in (the BBS waits 10 s for it). Before
  // anything that may take a while between messages (the archiver, routing,
  // the end of a folder's packets) the toss calls this to let every other
  // writer in.
  void LetGo();
  // True while the writer holds no ends so that others get in (or is about
  // to let go of them): appends now are written as they come.
  bool Resting() const;
  // The current area's number, 0 when none.
  int32_t Current() const;

  // The writer's own totals for the toss report.
  struct Totals {
    uint32_t passThrough = 0;      // echomail of echoes without a message base
    uint32_t netmailImported = 0;  // netmail stored by MessageImport
  };
  Totals& Counts();

  // The toss's batch: gathered messages are kept behind held ends until it
  // is flushed (none: every message is written as it comes). The batch
  // learns from the writer's folder watch whether base files went.
  void UseBatch(TossBatch* batch);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
using MessageImportTotals = MessageWriter::Totals;
inline constexpr uint32_t kMsgAreaHoldMs = 1000;
inline constexpr uint32_t kMsgAreaRestMs = 50;

// Appends one message: the text (it ends at its first NUL or the end of the
// view) and its header. The area is the echo area's message area, else the
// group's, else NETAREA. Returns 0, or -1 when the message was not stored:
// a text of kludge lines only, a pass-through echo (area number 0, counted),
// an area that cannot be opened, a user base that cannot be read (whether
// the message is personal mail is not known), a locking conflict or a
// failed write.
// `count` is only shown in the status line. On success the header holds the
// text offset and length, the import date and the adjusted attribute and
// status words, as written.
int MessageImport(MessageWriter& writer, const run::RunContext& ctx, std::string_view text, MsgHeader& header, const EchoArea* echo,
                  const GroupArea* group, uint32_t count, const MsgTextBlocks& blocks = {});

// Which of a group's run counters holds its imports (shown in the status
// line as "(imports + 1)").
inline constexpr size_t kGroupCounterImported = 0;

}  // namespace tosser::toss
