// Placeholder until the user lookup and personal mail land.
#include "tosser/PersonalMail.h"

int PersonalMailNotice(const MsgHeader&, uint32_t, int32_t) { return -1; }
