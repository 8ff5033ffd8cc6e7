// The toss's personal-mail notices: for every message stored for a user of
// the BBS an entry goes into that user's file (msgbase/PersonalMail.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msgbase/MsgHeader.h"
#include "msgbase/PersonalMail.h"
#include "platform/UniqueFd.h"
#include "userbase/UserRecord.h"

namespace tosser::toss {
using msgbase::MsgHeader;

// The pause between attempts on a personal-mail file held by the BBS.
inline constexpr uint32_t kPersonalMailRetryPauseMs = 500;

// Whom a message is for among the users of the open user base (see
// UserLookup.h). Unknown: the user base could not be read, so whether a user
// waits for the message is not known; such a message is not stored now.
enum class Addressee { Nobody, User, Unknown };

struct PersonalMailFor {
  Addressee addressee = Addressee::Nobody;
  userbase::UserRecord user{};  // the user's record, for Addressee::User
  plat::UniqueFd file;          // the user's personal-mail file, once taken
};

// Looks the header's to name up once, before the message is stored: the
// entry written after the store uses the record read here.
PersonalMailFor PersonalMailAddressee(const MsgHeader& header);

// Takes the personal-mail file of the user `who` names before the message
// is stored, so that a file that cannot be opened or taken keeps the message
// back instead of losing its entry. The file is named by the record's name,
// and only when that name is one plain file name; it is taken exclusively:
// up to 6 attempts, retryPauseMs apart, while the BBS holds it. 0 when there
// is nothing to take: nobody, or a user whose name is no plain file name
// (logged; `who` then names nobody). Else 0 with the file taken, or an
// errno value (logged).
int PersonalMailTake(PersonalMailFor& who, std::string_view to, uint32_t retryPauseMs = kPersonalMailRetryPauseMs);

// Writes the entry for a stored message to the user `who` names (into the
// file taken, else the file is taken first): -1 when it names nobody, EIO
// when the user base could not be read, else 0 or an errno value.
int PersonalMailNote(PersonalMailFor& who, const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber,
                     uint32_t retryPauseMs = kPersonalMailRetryPauseMs);

// PersonalMailAddressee, then PersonalMailNote.
int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber,
                       uint32_t retryPauseMs = kPersonalMailRetryPauseMs);

}  // namespace tosser::toss
