#include "tosser/toss/PersonalMail.h"

#include <cerrno>

#include "platform/FtnText.h"
#include "platform/Path.h"
#include "tosser/base/Log.h"
#include "userbase/UserLookup.h"

namespace tosser::toss {
using namespace msgbase;
using namespace tosser::run;

PersonalMailFor PersonalMailAddressee(const MsgHeader& header) {
  PersonalMailFor who;
  const std::string_view to = plat::SlotText(header.to);
  if (to.empty()) return who;
  const int64_t offset = userbase::UserIndexLookup(to, &who.user);
  if (offset == userbase::kUserLookupError) {
    LogWrite("Couldn't read the user base to learn whether \"%s\" is a user here", SafeText(to).c_str());
    who.addressee = Addressee::Unknown;
  } else if (offset >= 0) {
    who.addressee = Addressee::User;
  }
  return who;
}

int PersonalMailNote(const PersonalMailFor& who, const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber,
                     uint32_t retryPauseMs) {
  switch (who.addressee) {
    case Addressee::Nobody:
      return -1;
    case Addressee::Unknown:
      return EIO;
    case Addressee::User:
      break;
  }
  return PersonalMailAppend(who.user, plat::SlotText(header.to), messageNumber, areaNumber,
                            plat::SlotText(header.from), plat::SlotText(header.subject), plat::SlotText(header.date),
                            retryPauseMs);
}

int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber, uint32_t retryPauseMs) {
  return PersonalMailNote(PersonalMailAddressee(header), header, messageNumber, areaNumber, retryPauseMs);
}

int PersonalMailAppend(const userbase::UserRecord& user, std::string_view to, uint32_t messageNumber,
                       int32_t areaNumber, std::string_view from, std::string_view subject, std::string_view date,
                       uint32_t retryPauseMs) {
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
