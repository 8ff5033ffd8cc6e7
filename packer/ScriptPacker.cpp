/*
 * Turns a script source into a packed .erx image and puts it on disk. TraskoMain checks the
 * arguments, gets the packing key in force and calls PackScript, which reads the source whole with
 * ReadSource, builds the image with BuildErx and replaces the output file. BuildErx deflates the
 * source, enciphers the deflated bytes under the key and puts the encoded header in front. Each
 * step returns an exit code and fills the error text, which TraskoMain prints.
 */
#include "ScriptPacker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/zdeflate.h>

#include "ErxFormat.h"
#include "PackKey.h"
#include "comm/Hasplik.h"
#include "platform/FdIo.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace trasko {

namespace {

constexpr int kDeflateLevel = 9;

// A buffer from the cipher entry points, handed back to them.
struct CipherBuffer {
  void* data = nullptr;
  // Because the release happens in the destructor, the enciphered body is handed back on every
  // return from BuildErx, including a throw from the resize that follows.
  ~CipherBuffer() { __AA_3v(data); }
};

int ReadSource(const std::string& sourceName, std::vector<uint8_t>& source, std::string& error) {
  // Nothing comes back when no existing file answers to the name, and that is reported as a
  // missing source.
  const auto path = plat::ResolveExisting(sourceName);
  if (!path) {
    error = sourceName + ": no such file";
    return kExitSource;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG check below then refuses it.
  plat::UniqueFd fd(open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    error = *path + ": " + std::strerror(errno);
    return kExitSource;
  }
  if (!S_ISREG(st.st_mode)) {
    error = *path + ": not a regular file";
    return kExitSource;
  }
  // The header counts source bytes in 32 bits.
  if (static_cast<uint64_t>(st.st_size) > std::numeric_limits<uint32_t>::max()) {
    error = *path + ": too large for a packed script (at most 4294967295 bytes)";
    return kExitTooLarge;
  }
  source.resize(static_cast<size_t>(st.st_size));
  const ssize_t got = plat::ReadFull(fd.get(), source.data(), source.size());
  if (got < 0) {
    error = *path + ": " + std::strerror(errno);
    return kExitSource;
  }
  // The final size comes from the read. A file that shrank after fstat leaves no zero-filled tail,
  // and one that grew is cut at the size fstat gave.
  source.resize(static_cast<size_t>(got));
  return kExitOk;
}

}  // namespace

std::vector<uint8_t> DeflateScript(std::span<const uint8_t> source) {
  CryptoPP::ByteQueue queue;
  // The Redirector feeds the output into queue without the deflator taking ownership of the queue,
  // so the deflator deletes only the Redirector.
  CryptoPP::Deflator deflator(new CryptoPP::Redirector(queue), kDeflateLevel);
  deflator.Put(source.data(), source.size());
  // MessageEnd writes the final deflate block; without it the queue would lack the stream's end.
  deflator.MessageEnd();
  std::vector<uint8_t> deflated(static_cast<size_t>(queue.MaxRetrievable()));
  queue.Get(deflated.data(), deflated.size());
  return deflated;
}

int BuildErx(std::span<const uint8_t> source, const std::string& packingKey, std::vector<uint8_t>& image,
             std::string& error) {
  // BuildErx can be given a span from anywhere, so the 32-bit limit is checked here as well.
  if (source.size() > std::numeric_limits<uint32_t>::max()) {
    error = "the script is too large for a packed script (at most 4294967295 bytes)";
    return kExitTooLarge;
  }
  const std::vector<uint8_t> deflated = DeflateScript(source);
  // The body's length must fit the cipher's count; the header's deflated
  // length is 32 bits, which that limit keeps too.
  if (deflated.size() > HASPLIK_MAX_LENGTH) {
    error = "the script deflates to more bytes than a packed script can hold";
    return kExitTooLarge;
  }
  CipherBuffer body;
  // The body is the deflated length raised to a multiple of 8: 61 deflated bytes give 64.
  const int32_t bodyLength =
      __AA_2v(packingKey.c_str(), deflated.data(), static_cast<uint32_t>(deflated.size()), &body.data);
  if (bodyLength < 0) {
    error = "cannot encipher the script: out of memory";
    return kExitPack;
  }

  // One CRC covers each stage: the source, the enciphered body and the deflated bytes.
  ErxHeader header{};
  header.mark = kErxMark;
  header.sourceCrc = Crc32Buffer(source.data(), source.size());
  header.bodyCrc = Crc32Buffer(body.data, static_cast<size_t>(bodyLength));
  header.deflatedCrc = Crc32Buffer(deflated.data(), deflated.size());
  header.sourceLength = static_cast<uint32_t>(source.size());
  header.deflatedLength = static_cast<uint32_t>(deflated.size());

  // Header plus body: 24 + 64 = 88 bytes for that 61-byte deflate.
  image.resize(kErxHeaderSize + static_cast<size_t>(bodyLength));
  EncodeErxHeader(header, std::span<uint8_t, kErxHeaderSize>(image.data(), kErxHeaderSize));
  // With an empty body, memcpy is never called with the body pointer.
  if (bodyLength > 0) std::memcpy(image.data() + kErxHeaderSize, body.data, static_cast<size_t>(bodyLength));
  return kExitOk;
}

int PackScript(std::string_view name, const std::string& packingKey, std::string& error) {
  const std::string sourceName = std::string(name) + ".srx";
  const std::string outputName = std::string(name) + ".erx";
  std::vector<uint8_t> source;
  if (const int rc = ReadSource(sourceName, source, error); rc != kExitOk) return rc;
  std::vector<uint8_t> image;
  if (const int rc = BuildErx(source, packingKey, image, error); rc != kExitOk) return rc;
  const plat::PlaceResult put = plat::WriteFileReplacing(
      outputName, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  switch (put.outcome) {
    case plat::Placed::Done: return kExitOk;
    case plat::Placed::NotFlushed:
      // The packed script is in place, but its name may not be on disk yet.
      error = outputName + ": written, but its folder could not be flushed to disk (" + std::strerror(put.error) +
              "): the new file may not survive a crash";
      // The file is in place, yet the run still ends with kExitOutput, so the caller learns that
      // it may not survive a crash.
      return kExitOutput;
    case plat::Placed::NotDone: error = outputName + ": " + std::strerror(put.error); return kExitOutput;
  }
  return kExitOutput;
}

int TraskoMain(int argc, char** argv) {
  // Anything but one name is a mistake: the usage goes to standard error and
  // the run ends non-zero, so a script that called it wrongly sees it. The
  // usage line names this program, the one the sysop has to call.
  if (argc != 2) {
    std::fputs("VantriVorex REXX compiler for Linux: packs name.srx into name.erx\n\n", stderr);
    std::fputs("trasko filename\n", stderr);
    return kExitUsage;
  }
  std::string error;
  int rc = kExitOk;
  try {
    // The key is found before the source is read, so a refused TRASKO_KEY ends the run with
    // kExitKey and the output untouched.
    const auto key = PackingKeyInForce(error);
    rc = key ? PackScript(argv[1], *key, error) : kExitKey;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    rc = kExitPack;
  } catch (const std::exception& e) {
    error = std::string("cannot pack the script: ") + e.what();
    rc = kExitPack;
  }
  if (rc != kExitOk) std::fprintf(stderr, "trasko: %s\n", error.c_str());
  return rc;
}

}  // namespace trasko
