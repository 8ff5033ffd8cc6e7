// Personal mail: the notice the message base writer gives for every message
// it stores, so the BBS can tell a user of new mail addressed to them.
#pragma once
#include <cstdint>

#include "tosser/MsgHeader.h"

// -1 when the header's to name is no user of the BBS, else the result of
// appending the message to that user's personal mail.
int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber);
