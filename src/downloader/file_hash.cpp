/*
 * Computes file digests. Digest wraps zlib's CRC-32 for type 1 and an OpenSSL EVP context for
 * types 0, 2 and 3; Pump feeds it 1024-byte blocks from a reader and checks for a stop between
 * blocks. OverPath reads a file opened by path, while OverStream reads an open TargetFile from
 * offset 0 and holds its mutex for the whole pass. The named functions only bind a hash type to
 * one of those two.
 */
#include "downloader/file_hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "platform/file_io.h"
#include "platform/winpath.h"

namespace ranger {

struct Digest::Evp {
  const EVP_MD* md = nullptr;
  // The context is freed with EVP_MD_CTX_free; if EVP_MD_CTX_new fails it stays null, which Reset
  // turns into ok_ false.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

namespace {

// Type 1 maps to nullptr here because zlib, not EVP, computes the CRC.
const EVP_MD* EvpOf(int hash_type) {
  switch (hash_type) {
    case 0: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha256();
    default: return nullptr;
  }
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xa5 gives "a5".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

Digest::Digest(int hash_type) : type_(hash_type) {
  if (const EVP_MD* md = EvpOf(hash_type)) {
    evp_ = std::make_unique<Evp>();
    evp_->md = md;
  }
  // Reset decides ok_, so an unknown type leaves the digest not ok.
  Reset();
}

Digest::~Digest() = default;

void Digest::Reset() {
  if (type_ == 1) {
    crc_ = crc32(0L, Z_NULL, 0);
    ok_ = true;
  } else {
    // EVP_DigestInit_ex starts the context over, which lets Reset restart a used digest.
    ok_ = evp_ && evp_->ctx && EVP_DigestInit_ex(evp_->ctx.get(), evp_->md, nullptr) == 1;
  }
}

void Digest::Update(const void* data, size_t n) {
  if (!ok_) return;
  const auto* p = static_cast<const unsigned char*>(data);
  if (type_ == 1) {
    // zlib takes at most 4 GiB - 1 in one call.
    while (n > 0) {
      // Feeds 1 GiB pieces, below the uInt limit: 3 GiB takes three calls.
      const uInt part = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      crc_ = crc32(crc_, p, part);
      p += part;
      n -= part;
    }
  } else {
    // A failed update leaves ok_ false, so Final then returns an empty string.
    ok_ = EVP_DigestUpdate(evp_->ctx.get(), p, n) == 1;
  }
}

std::string Digest::Final() {
  if (!ok_) return {};
  if (type_ == 1) {
    char text[16];
    // Masked to 32 bits because unsigned long may be wider; zero-padded to 8 digits, so 0x1a2b
    // gives "00001a2b".
    std::snprintf(text, sizeof(text), "%08lx", crc_ & 0xffffffffUL);
    return text;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // After EVP_DigestFinal_ex, the context takes no more updates until Reset.
  if (EVP_DigestFinal_ex(evp_->ctx.get(), digest, &len) != 1) return {};
  return Hex(digest, len);
}

namespace {

constexpr int64_t kBlock = 1024;

using Reader = std::function<int64_t(int64_t, unsigned char*)>;

// Reads blocks through `read` (offset -> bytes, 0 at the end) into a digest
// of `hash_type`; a read error ends the input like its end.
Result Pump(int hash_type, const Reader& read, const Options* options, std::string* out) {
  Digest digest(hash_type);
  if (!digest.ok()) return CALCULATE_HASH_FAILED;
  unsigned char block[kBlock];
  int64_t offset = 0;
  for (;;) {
    // A read of 0 or less ends the input, whether it came from the end of the file or from an
    // error.
    int64_t n = read(offset, block);
    if (n <= 0) break;
    // The stop is checked after each read and before that block is hashed; *out is left untouched.
    if (options != nullptr && options->StopRequested()) return CANCELED;
    digest.Update(block, static_cast<size_t>(n));
    offset += n;
  }
  std::string text = digest.Final();
  // An empty result marks a failed digest.
  if (text.empty()) return CALCULATE_HASH_FAILED;
  if (out != nullptr) *out = std::move(text);
  return SUCCESSED;
}

// Runs a digest of `hash_type` over a file given by path.
Result OverPath(int hash_type, const std::string& path, const Options* options, std::string* out) {
  auto host = platform::winpath::ToHost(path);
  platform::File file;
  // Fails when the path cannot be converted to a host path or the file cannot be opened.
  if (!host || !file.Open(*host, platform::File::Mode::kRead)) return CALCULATE_HASH_FAILED;
  return Pump(hash_type, [&](int64_t offset, unsigned char* buf) { return file.ReadAt(offset, buf, kBlock); },
              options, out);
}

Result OverStream(int hash_type, TargetFile& file, const Options* options, std::string* out) {
  // Held for the whole pass, so the file cannot be closed while it is read.
  std::lock_guard lock(file.mutex());
  if (!file.IsOpen()) return CALCULATE_HASH_FAILED;
  return Pump(hash_type, [&](int64_t offset, unsigned char* buf) { return file.Read(offset, buf, kBlock); },
              options, out);
}

}  // namespace

Result FileMD5(const std::string& path, const Options* o, std::string* out) { return OverPath(0, path, o, out); }
Result FileMD5(TargetFile& file, const Options* o, std::string* out) { return OverStream(0, file, o, out); }
Result FileCRC32(const std::string& path, const Options* o, std::string* out) { return OverPath(1, path, o, out); }
Result FileCRC32(TargetFile& file, const Options* o, std::string* out) { return OverStream(1, file, o, out); }
Result FileSHA1(const std::string& path, const Options* o, std::string* out) { return OverPath(2, path, o, out); }
Result FileSHA1(TargetFile& file, const Options* o, std::string* out) { return OverStream(2, file, o, out); }
Result FileSHA256(const std::string& path, const Options* o, std::string* out) { return OverPath(3, path, o, out); }
Result FileSHA256(TargetFile& file, const Options* o, std::string* out) { return OverStream(3, file, o, out); }

Result FileHash(int hash_type, TargetFile& file, const Options* options, std::string* out) {
  // Types outside 0 to 3 fail before any digest is made.
  if (hash_type < 0 || hash_type > 3) return CALCULATE_HASH_FAILED;
  return OverStream(hash_type, file, options, out);
}

}  // namespace ranger
