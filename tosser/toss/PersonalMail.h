// The toss's personal-mail notices: for every message stored for a user of
// the BBS an entry goes into that user's file (msgbase/PersonalMail.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msgbase/MsgHeader.h"
#include "msgbase/PersonalMail.h"

namespace tosser::toss {
using msgbase::MsgHeader;

// The pause between attempts on a personal-mail file held by the BBS.
inline constexpr uint32_t kPersonalMailRetryPauseMs = 500;

// -1 when the header's to name is no user of the open user base (see
// UserLookup.h), else the result of PersonalMailAppend.
// True when the message is to a user of this BBS (its notice would be written).
bool PersonalMailWanted(const MsgHeader& header);
int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber,
                       uint32_t retryPauseMs = kPersonalMailRetryPauseMs);

// Appends an entry to the personal-mail file of the user whose record lies
// at `recordOffset` of "Users". The file is named by the record's name, and
// only when that name is one plain file name (else the entry is logged and
// left out). The file is taken exclusively while it is written: up to 6
// attempts, retryPauseMs apart, while the BBS holds it. 0, or an errno value.
int PersonalMailAppend(int64_t recordOffset, std::string_view to, uint32_t messageNumber, int32_t areaNumber,
                       std::string_view from, std::string_view subject, std::string_view date,
                       uint32_t retryPauseMs = kPersonalMailRetryPauseMs);

}  // namespace tosser::toss
