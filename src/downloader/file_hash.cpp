#include "downloader/file_hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "platform/file_io.h"
#include "platform/winpath.h"

namespace ranger {
namespace {

constexpr int64_t kBlock = 1024;

// Reads blocks through `read` (offset -> bytes, 0 at the end) into `feed`.
Result Pump(const std::function<int64_t(int64_t, unsigned char*)>& read,
            const std::function<void(const unsigned char*, size_t)>& feed,
            const Options* options) {
  unsigned char block[kBlock];
  int64_t offset = 0;
  for (;;) {
    int64_t n = read(offset, block);
    if (n <= 0) return SUCCESSED;  // a read error ends the input like its end
    if (options != nullptr && options->StopRequested()) return CANCELED;
    feed(block, static_cast<size_t>(n));
    offset += n;
  }
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

using Reader = std::function<int64_t(int64_t, unsigned char*)>;

Result EvpDigest(const EVP_MD* md, const Reader& read, const Options* options, std::string* out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return CALCULATE_HASH_FAILED;
  bool ok = true;
  Result r = Pump(read, [&](const unsigned char* p, size_t n) {
    ok = ok && EVP_DigestUpdate(ctx.get(), p, n) == 1;
  }, options);
  if (r != SUCCESSED) return r;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return CALCULATE_HASH_FAILED;
  if (out != nullptr) *out = Hex(digest, len);
  return SUCCESSED;
}

Result Crc32(const Reader& read, const Options* options, std::string* out) {
  uLong crc = crc32(0L, Z_NULL, 0);
  Result r = Pump(read, [&](const unsigned char* p, size_t n) {
    crc = crc32(crc, p, static_cast<uInt>(n));
  }, options);
  if (r != SUCCESSED) return r;
  char text[16];
  std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  if (out != nullptr) *out = text;
  return SUCCESSED;
}

// Runs `algorithm` over a file given by path.
Result OverPath(const std::string& path,
                const std::function<Result(const Reader&)>& algorithm) {
  auto host = platform::winpath::ToHost(path);
  platform::File file;
  if (!host || !file.Open(*host, platform::File::Mode::kRead)) return CALCULATE_HASH_FAILED;
  return algorithm([&](int64_t offset, unsigned char* buf) { return file.ReadAt(offset, buf, kBlock); });
}

Result OverStream(TargetFile& file, const std::function<Result(const Reader&)>& algorithm) {
  std::lock_guard lock(file.mutex());
  if (!file.IsOpen()) return CALCULATE_HASH_FAILED;
  return algorithm([&](int64_t offset, unsigned char* buf) { return file.Read(offset, buf, kBlock); });
}

auto Evp(const EVP_MD* md, const Options* options, std::string* out) {
  return [=](const Reader& read) { return EvpDigest(md, read, options, out); };
}

auto Crc(const Options* options, std::string* out) {
  return [=](const Reader& read) { return Crc32(read, options, out); };
}

}  // namespace

Result FileMD5(const std::string& path, const Options* o, std::string* out) {
  return OverPath(path, Evp(EVP_md5(), o, out));
}
Result FileMD5(TargetFile& file, const Options* o, std::string* out) {
  return OverStream(file, Evp(EVP_md5(), o, out));
}
Result FileCRC32(const std::string& path, const Options* o, std::string* out) {
  return OverPath(path, Crc(o, out));
}
Result FileCRC32(TargetFile& file, const Options* o, std::string* out) {
  return OverStream(file, Crc(o, out));
}
Result FileSHA1(const std::string& path, const Options* o, std::string* out) {
  return OverPath(path, Evp(EVP_sha1(), o, out));
}
Result FileSHA1(TargetFile& file, const Options* o, std::string* out) {
  return OverStream(file, Evp(EVP_sha1(), o, out));
}
Result FileSHA256(const std::string& path, const Options* o, std::string* out) {
  return OverPath(path, Evp(EVP_sha256(), o, out));
}
Result FileSHA256(TargetFile& file, const Options* o, std::string* out) {
  return OverStream(file, Evp(EVP_sha256(), o, out));
}

Result FileHash(int hash_type, TargetFile& file, const Options* options, std::string* out) {
  switch (hash_type) {
    case 0: return FileMD5(file, options, out);
    case 1: return FileCRC32(file, options, out);
    case 2: return FileSHA1(file, options, out);
    case 3: return FileSHA256(file, options, out);
    default: return CALCULATE_HASH_FAILED;
  }
}

}  // namespace ranger
