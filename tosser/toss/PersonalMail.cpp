#include "tosser/toss/PersonalMail.h"

#include "platform/FtnText.h"
#include "platform/Path.h"
#include "tosser/base/Log.h"
#include "userbase/UserLookup.h"

namespace tosser::toss {
using namespace msgbase;
using namespace tosser::run;

bool PersonalMailWanted(const MsgHeader& header) {
  const std::string_view to = plat::SlotText(header.to);
  return !to.empty() && userbase::UserIndexLookup(to) >= 0;
}

int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber, uint32_t retryPauseMs) {
  const std::string_view to = plat::SlotText(header.to);
  if (to.empty()) return -1;
  const int64_t offset = userbase::UserIndexLookup(to);
  if (offset < 0) return -1;
  return PersonalMailAppend(offset, to, messageNumber, areaNumber, plat::SlotText(header.from),
                            plat::SlotText(header.subject), plat::SlotText(header.date), retryPauseMs);
}

int PersonalMailAppend(int64_t recordOffset, std::string_view to, uint32_t messageNumber, int32_t areaNumber,
                       std::string_view from, std::string_view subject, std::string_view date,
                       uint32_t retryPauseMs) {
  userbase::UserRecord user;
  if (int rc = userbase::UserRecordRead(recordOffset, user); rc != 0) return rc;
  const std::string_view name = userbase::FieldText(user.name);
  // The user's name becomes a file name: only a plain one will do.
  if (!plat::IsPlainComponent(name)) {
    LogWrite("Personal mail for \"%s\" not noted: the user name \"%s\" is no plain file name",
             SafeText(to).c_str(), SafeText(name).c_str());
    return EINVAL;
  }
  // A folder that cannot be made fails the append below, which reports it.
  if (!plat::DirectoryExists(kPersonalMailDir)) (void)plat::MakeDirectories(kPersonalMailDir);
  return msgbase::PersonalMailFileAppend(plat::JoinPath(kPersonalMailDir, name),
                                         msgbase::PersonalMailEntryMake(areaNumber, messageNumber, from, subject, date),
                                         retryPauseMs);
}

}  // namespace tosser::toss
