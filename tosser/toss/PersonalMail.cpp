/*
 * Decides whether a message's to name belongs to a user of the user base and, for such a user,
 * writes one entry for the stored message into a personal-mail file named after the user's record.
 * PersonalMailAddressee does the lookup once, before the store. PersonalMailTake can take the file
 * before the store, so a file that cannot be had keeps the message back. PersonalMailNote then
 * writes the entry, taking the file first when that was not done, and lets it go.
 */
#include "tosser/toss/PersonalMail.h"

#include <cerrno>
#include <cstring>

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
  // An empty to name stays Nobody without a lookup.
  if (to.empty()) return who;
  const int64_t offset = userbase::UserIndexLookup(to, &who.user);
  // A lookup error makes the addressee Unknown; a negative result other than the error value means
  // no such user and leaves Nobody.
  if (offset == userbase::kUserLookupError) {
    LogWrite("Couldn't read the user base to learn whether \"%s\" is a user here", SafeText(to).c_str());
    who.addressee = Addressee::Unknown;
  } else if (offset >= 0) {
    who.addressee = Addressee::User;
  }
  return who;
}

int PersonalMailTake(PersonalMailFor& who, std::string_view to, uint32_t retryPauseMs) {
  // An addressee other than User, or a file already taken, leaves nothing to take, so a Take
  // before the store makes Note's own call a no-op.
  if (who.addressee != Addressee::User || who.file) return 0;
  const std::string_view name = userbase::FieldText(who.user.name);
  // The user's name becomes a file name: only a plain one will do.
  if (!plat::IsPlainComponent(name)) {
    LogWrite("Personal mail for \"%s\" not noted: the user name \"%s\" is no plain file name",
             SafeText(to).c_str(), SafeText(name).c_str());
    // Nobody from here on makes PersonalMailNote return -1 for this message.
    who.addressee = Addressee::Nobody;
    return 0;
  }
  // A folder that cannot be made fails the open below, which reports it.
  if (!plat::DirectoryExists(kPersonalMailDir)) (void)plat::MakeDirectories(kPersonalMailDir);
  const std::string path = plat::JoinPath(kPersonalMailDir, name);
  int err = 0;
  who.file = msgbase::PersonalMailFileTake(path, retryPauseMs, err);
  if (!who.file) LogWrite("Couldn't take the personal-mail file '%s' (%s)", SafeText(path).c_str(), std::strerror(err));
  return who.file ? 0 : err;
}

int PersonalMailNote(PersonalMailFor& who, const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber,
                     uint32_t retryPauseMs) {
  // Unknown answers EIO before any file is touched.
  if (who.addressee == Addressee::Unknown) return EIO;
  if (const int err = PersonalMailTake(who, plat::SlotText(header.to), retryPauseMs); err != 0) return err;
  if (who.addressee == Addressee::Nobody) return -1;
  const int err = msgbase::PersonalMailFileWrite(
      who.file.get(), msgbase::PersonalMailEntryMake(areaNumber, messageNumber, plat::SlotText(header.from),
                                                     plat::SlotText(header.subject), plat::SlotText(header.date)));
  // The file is let go as soon as its entry is in.
  who.file.reset();
  // The write's error is logged and returned after the file was already let go.
  if (err != 0)
    LogWrite("Couldn't write the personal-mail entry for \"%s\" (%s)", SafeText(plat::SlotText(header.to)).c_str(),
             std::strerror(err));
  return err;
}

int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber, uint32_t retryPauseMs) {
  PersonalMailFor who = PersonalMailAddressee(header);
  return PersonalMailNote(who, header, messageNumber, areaNumber, retryPauseMs);
}

}  // namespace tosser::toss
