/*
 * Writes and reads packets byte by byte. EncodeHeader lays out a 58-byte header, and EncodeMessage
 * a packed message with a 34-byte fixed part and four NUL-ended strings. Encode joins them with
 * optional garbage and two zero end bytes, and Decode walks the same layout back, setting ok only
 * for a whole packet. EchoText builds echomail texts, and WriteUserBase writes a user record file
 * with a name index through the Kelvak tree calls.
 */
#include "TossMail.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tossmail {

namespace {

// Words are little-endian, low byte first: 0x1234 is stored as 0x34 then 0x12.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Add16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// Each byte is read as unsigned char first, so a byte of 0x80 or more does not sign-extend into
// the high bits.
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

std::string AddressText(const Address& a) {
  std::string s = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
  // The point shows only when nonzero: 2:5047/14 or 2:5047/14.1.
  if (a.point) s += "." + std::to_string(a.point);
  return s;
}

}  // namespace

std::string EchoText(const std::string& area, const std::string& msgid, const std::string& body,
                     const Address& originAddress, const std::vector<std::string>& trailer) {
  std::string t = "AREA:" + area + "\r";
  if (!msgid.empty()) t += "\001MSGID: " + msgid + "\r";
  t += body;
  // A body not ending in CR gets one so the tear line starts a new line; an empty body adds
  // nothing.
  if (!body.empty() && body.back() != '\r') t += "\r";
  t += "--- test\r * Origin: A test system (" + AddressText(originAddress) + ")\r";
  for (const std::string& line : trailer) t += line + "\r";
  return t;
}

std::string EncodeHeader(const Packet& p) {
  // Bytes that neither branch writes stay zero.
  std::string h(58, '\0');
  Put16(h, 0, p.orig.node);
  Put16(h, 2, p.dest.node);
  Put16(h, 18, 2);
  Put16(h, 20, p.orig.net);
  Put16(h, 22, p.dest.net);
  // Only the first 8 password characters go in; a shorter password is NUL-padded by the zero fill.
  for (size_t i = 0; i < 8 && i < p.password.size(); ++i) h[26 + i] = p.password[i];
  Put16(h, 34, p.orig.zone);
  Put16(h, 36, p.dest.zone);
  // Type 2.2 puts the points at 4 and 6, a 2 at 16 and up to 8 domain bytes at 38 and 46; Decode
  // tells the two kinds apart by that 2 at 16.
  if (p.kind == HeaderKind::Type22) {
    Put16(h, 4, p.orig.point);
    Put16(h, 6, p.dest.point);
    Put16(h, 16, 2);
    for (size_t i = 0; i < 8 && i < p.orig.domain.size(); ++i) h[38 + i] = p.orig.domain[i];
    for (size_t i = 0; i < 8 && i < p.dest.domain.size(); ++i) h[46 + i] = p.dest.domain[i];
  } else {
    // This kind leaves offset 16 zero, writes fixed words and repeats the zones at 46 and 48, with
    // the points at 50 and 52, where Decode reads them.
    Put16(h, 4, 2024);
    Put16(h, 6, 2);
    Put16(h, 8, 5);
    Put16(h, 40, 0x0100);
    Put16(h, 44, 0x0001);
    Put16(h, 46, p.orig.zone);
    Put16(h, 48, p.dest.zone);
    Put16(h, 50, p.orig.point);
    Put16(h, 52, p.dest.point);
  }
  return h;
}

std::string EncodeMessage(const Message& m) {
  std::string s;
  // The fixed part is seven words (marker 2, nodes, nets, attribute, a zero word) plus 20 date
  // bytes: the 34 bytes Decode steps over.
  Add16(s, 2);
  Add16(s, m.orig.node);
  Add16(s, m.dest.node);
  Add16(s, m.orig.net);
  Add16(s, m.dest.net);
  Add16(s, m.attribute);
  Add16(s, 0);
  // The date is cut to 19 characters and NUL-padded to 20; the default date is exactly 19
  // characters.
  std::string date = m.date.substr(0, 19);
  date.resize(20, '\0');
  s += date;
  // Each string ends in NUL, so a NUL inside one would split it when read back.
  s += m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
  return s;
}

std::string Encode(const Packet& p) {
  std::string s = EncodeHeader(p);
  for (size_t i = 0; i < p.messages.size(); ++i) {
    // between[i] goes just before message i; entries past the message count are never written.
    if (i < p.between.size()) s += p.between[i];
    s += EncodeMessage(p.messages[i]);
  }
  // The zero word ends the packet, so an empty packet is 60 bytes.
  s += std::string(2, '\0');
  return s;
}

ReadPacket Decode(const std::string& b) {
  ReadPacket r;
  // Under 60 bytes (header plus end word), or without the 2 at offset 18, the result is empty with
  // ok false.
  if (b.size() < 60 || Get16(b, 18) != 2) return r;
  r.origNode = Get16(b, 0);
  r.destNode = Get16(b, 2);
  r.origNet = Get16(b, 20);
  r.destNet = Get16(b, 22);
  r.origZone = Get16(b, 34);
  r.destZone = Get16(b, 36);
  if (Get16(b, 16) == 2) {
    r.origPoint = Get16(b, 4);
    r.destPoint = Get16(b, 6);
  } else {
    r.origPoint = Get16(b, 50);
    r.destPoint = Get16(b, 52);
  }
  // The password is the 8 bytes at offset 26, cut at the first NUL.
  r.password = std::string(b.data() + 26, 8);
  r.password.resize(r.password.find('\0') == std::string::npos ? 8 : r.password.find('\0'));
  size_t at = 58;
  // str reads one NUL-ended string from at and moves past its NUL; it is false when no NUL is
  // left.
  auto str = [&](std::string& out) {
    const size_t nul = b.find('\0', at);
    if (nul == std::string::npos) return false;
    out = b.substr(at, nul - at);
    at = nul + 1;
    return true;
  };
  for (;;) {
    // Running out before an end word leaves ok false and keeps the messages read so far.
    if (at + 2 > b.size()) return r;
    const uint16_t marker = Get16(b, at);
    if (marker == 0) {
      // ok only when the end word is the last two bytes; any byte after it makes ok false.
      r.ok = at + 2 == b.size();
      return r;
    }
    // A marker other than 2, or a fixed part cut short, stops the read with ok false.
    if (marker != 2 || at + 34 > b.size()) return r;
    ReadBack m;
    m.origNode = Get16(b, at + 2);
    m.destNode = Get16(b, at + 4);
    m.origNet = Get16(b, at + 6);
    m.destNet = Get16(b, at + 8);
    m.attribute = Get16(b, at + 10);
    m.date = b.substr(at + 14, 20);
    m.date.resize(m.date.find('\0') == std::string::npos ? 20 : m.date.find('\0'));
    at += 34;
    if (!str(m.to) || !str(m.from) || !str(m.subject) || !str(m.text)) return r;
    r.messages.push_back(std::move(m));
  }
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tossmail

#include <cstring>

#include "kelvak/Kelvak.h"
#include "userbase/UserRecord.h"

namespace tossmail {

bool WriteUserBase(const std::string& directory, const std::vector<std::string>& users) {
  std::string file;
  KelvakTree* tree = INITBPLUS();
  if (!tree) return false;
  KelvakIndex* index = MAKEINDEX(tree, (directory + "/User.Name.Index").c_str(), 0);
  KelvakKey* key = index ? INITKEY(tree) : nullptr;
  bool ok = key != nullptr;
  // The loop stops after the first user whose key could not be added.
  for (size_t i = 0; ok && i < users.size(); ++i) {
    const size_t bar = users[i].find('|');
    const std::string name = users[i].substr(0, bar);
    const std::string handle = bar == std::string::npos ? "" : users[i].substr(bar + 1);
    userbase::UserRecord rec;
    // The record is zeroed so that unused field bytes are written as 0.
    std::memset(&rec, 0, sizeof rec);
    userbase::SetFieldText(rec.name, name);
    userbase::SetFieldText(rec.handle, handle);
    // User numbers start at 1, while index offsets start at 0: the third user is number 3 at byte
    // 2 * sizeof rec.
    rec.userNumber = static_cast<uint32_t>(i + 1);
    file.append(reinterpret_cast<const char*>(&rec), sizeof rec);
    const uint32_t offset = static_cast<uint32_t>(i * sizeof rec);
    for (int which = 0; which < 2; ++which) {
      // The name is always keyed; the handle only when HandleNeedsKey says so for the record.
      if (which == 1 && !userbase::HandleNeedsKey(rec)) continue;
      SETKEY(key, userbase::UserIndexKey(which == 0 ? name : handle).data());
      SETRECORDOFFSET(key, offset);
      ok &= ADDKEY(tree, key, index) == 1;
    }
  }
  // Clean-up runs after a failure too; the Users file is written only when every key and the index
  // close succeeded.
  if (key) DEINITKEY(tree, key);
  if (index) ok &= CLOSEINDEX(tree, index) == 1;
  DEINITBPLUS(tree);
  return ok && index && WriteFile(directory + "/Users", file);
}

}  // namespace tossmail
