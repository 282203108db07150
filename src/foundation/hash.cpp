/*
 * Computes MD5 through OpenSSL's EVP interface, over a whole buffer at once or over a file in 64
 * KiB reads, and writes the digest as upper-case hex. XXTEA encryption packs the text into
 * little-endian words, appends a word holding the byte length, encrypts all the words as one block
 * and emits the block's bytes as Base64. Decryption runs the same steps backwards and uses the
 * length word to reject a wrong key or damaged text. Every helper is a stateless function.
 */
#include "foundation/hash.h"

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file_io.h"
#include "platform/winpath.h"

namespace {

// Added to the running sum once per round; decryption starts from rounds times this value and
// subtracts it until the sum reaches zero.
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr size_t kFileChunk = 65536;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string UpperHex(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0x3A becomes "3A".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

MdCtx NewMd5() {
  MdCtx ctx(EVP_MD_CTX_new());
  // A context that fails to initialise is freed and returned null, which callers turn into an
  // empty string.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string FinishMd5(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return std::string();
  return UpperHex(digest, length);
}

using KeyWords = std::array<uint32_t, 4>;

// The first 16 bytes of the key text; everything from its first zero on
// counts as zero.
KeyWords MakeKey(std::string_view key) {
  unsigned char bytes[16] = {};
  // Key "ab" gives bytes 'a' and 'b' followed by 14 zeros; the loop also stops at 16 bytes or at
  // an embedded zero.
  for (size_t i = 0; i < key.size() && i < 16 && key[i] != '\0'; ++i) bytes[i] = static_cast<unsigned char>(key[i]);
  KeyWords k{};
  for (size_t i = 0; i < 4; ++i) {
    k[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
           uint32_t(bytes[4 * i + 3]) << 24;
  }
  return k;
}

uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const KeyWords& k) {
  // Mixes a word's neighbours y and z with the running sum and the key word chosen by the
  // position's low two bits XOR e.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encrypt(std::vector<uint32_t>& v, const KeyWords& k) {
  const size_t n = v.size();
  // Fewer words get more rounds: 2 words run 6 + 26 = 32 rounds, 3 words run 6 + 17 = 23.
  uint32_t rounds = 6 + static_cast<uint32_t>(52 / n);
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  while (rounds-- > 0) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    // Each word is updated from the freshly updated word before it (z) and the not yet updated
    // word after it (y); the last word wraps round to v[0], which was already updated this round.
    for (; p < n - 1; ++p) {
      uint32_t y = v[p + 1];
      v[p] += Mx(sum, y, z, p, e, k);
      z = v[p];
    }
    uint32_t y = v[0];
    v[n - 1] += Mx(sum, y, z, p, e, k);
    z = v[n - 1];
  }
}

void Decrypt(std::vector<uint32_t>& v, const KeyWords& k) {
  const size_t n = v.size();
  uint32_t rounds = 6 + static_cast<uint32_t>(52 / n);
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  while (sum != 0) {
    uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    // Undoes the rounds in reverse, from the last word down to v[1] and then v[0], with the same
    // sum, e and p that encryption used at that step.
    for (; p > 0; --p) {
      uint32_t z = v[p - 1];
      v[p] -= Mx(sum, y, z, p, e, k);
      y = v[p];
    }
    uint32_t z = v[n - 1];
    v[0] -= Mx(sum, y, z, p, e, k);
    y = v[0];
    sum -= kDelta;
  }
}

// Little-endian words of `bytes`; the last word's missing bytes are zero.
std::vector<uint32_t> PackWords(const unsigned char* bytes, size_t size, size_t extra_words) {
  std::vector<uint32_t> words((size + 3) / 4 + extra_words, 0);
  // Byte i lands in word i / 4 at bit 8 * (i % 4): 5 bytes give 2 words, the second holding only
  // byte 4.
  for (size_t i = 0; i < size; ++i) words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
  return words;
}

std::string UnpackBytes(const std::vector<uint32_t>& words, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((words[i / 4] >> (8 * (i % 4))) & 0xFF);
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t j) { return uint32_t(static_cast<unsigned char>(bytes[j])); };
  // Each whole three-byte group becomes four characters; one or two leftover bytes get "==" or "="
  // padding.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t triple = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kBase64Alphabet[(triple >> 18) & 63];
    out += kBase64Alphabet[(triple >> 12) & 63];
    out += kBase64Alphabet[(triple >> 6) & 63];
    out += kBase64Alphabet[triple & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t triple = at(i) << 16;
    out += kBase64Alphabet[(triple >> 18) & 63];
    out += kBase64Alphabet[(triple >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t triple = at(i) << 16 | at(i + 1) << 8;
    out += kBase64Alphabet[(triple >> 18) & 63];
    out += kBase64Alphabet[(triple >> 12) & 63];
    out += kBase64Alphabet[(triple >> 6) & 63];
    out += '=';
  }
  return out;
}

uint32_t Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A');
  if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 26);
  if (c >= '0' && c <= '9') return uint32_t(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;  // outside the alphabet: the length check rejects the result
}

// `text.size()` is a multiple of 4. "=" in the third place of a group ends
// it after one byte, in the fourth after two; anywhere else it counts as
// zero bits.
std::vector<unsigned char> Base64Decode(std::string_view text) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    uint32_t triple = Base64Value(text[i]) << 18 | Base64Value(text[i + 1]) << 12 | Base64Value(text[i + 2]) << 6 |
                      Base64Value(text[i + 3]);
    out.push_back(static_cast<unsigned char>(triple >> 16));
    if (text[i + 2] == '=') continue;
    out.push_back(static_cast<unsigned char>(triple >> 8));
    if (text[i + 3] == '=') continue;
    out.push_back(static_cast<unsigned char>(triple));
  }
  return out;
}

}  // namespace

std::string Md5Hex(const void* data, uint32_t size) {
  MdCtx ctx = NewMd5();
  if (!ctx) return std::string();
  if (size > 0 && EVP_DigestUpdate(ctx.get(), data, size) != 1) return std::string();
  return FinishMd5(ctx.get());
}

std::string FileMd5Hex(std::string_view path) {
  std::optional<std::filesystem::path> host = platform::winpath::ToHost(path);
  if (!host) return "null";
  platform::File file;
  // Only a regular file, never through a link: a FIFO would hold the read.
  if (!file.Open(*host, platform::File::Mode::kRead)) return "null";
  return FileMd5Hex(file);
}

std::string FileMd5Hex(const platform::File& file) {
  if (!file.IsOpen()) return "null";
  MdCtx ctx = NewMd5();
  if (!ctx) return std::string();
  std::vector<unsigned char> buffer(kFileChunk);
  for (int64_t offset = 0;;) {
    // Reading starts at offset 0 whatever the descriptor's position, because ReadAt takes the
    // offset explicitly.
    int64_t got = file.ReadAt(offset, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got <= 0) break;  // end of file or a read error
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) return std::string();
    offset += got;
  }
  return FinishMd5(ctx.get());
}

std::string XxteaEncryptBase64(std::string_view key, std::string_view data) {
  // The length must fit in the one 32-bit word that stores it.
  if (data.empty() || data.size() > UINT32_MAX) return std::string();
  std::vector<uint32_t> v = PackWords(reinterpret_cast<const unsigned char*>(data.data()), data.size(), 1);
  // For "abcde" this gives two data words plus this length word 5, which encrypt to 12 bytes and
  // 16 Base64 characters.
  v.back() = static_cast<uint32_t>(data.size());
  Encrypt(v, MakeKey(key));
  return Base64Encode(UnpackBytes(v, v.size() * 4));
}

std::string XxteaDecryptBase64(std::string_view key, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.empty() || text.size() % 4 != 0) return std::string();
  std::vector<unsigned char> bytes = Base64Decode(text);
  if (bytes.empty()) return std::string();
  std::vector<uint32_t> v = PackWords(bytes.data(), bytes.size(), 0);
  const size_t w = v.size();
  // Below 2 words there is no data word besides the length word.
  if (w < 2) return std::string();
  Decrypt(v, MakeKey(key));
  const uint64_t m = v[w - 1];
  // The length must fall inside the last data word: with w = 3 it must be 5 to 8, since 4w - 7 = 5
  // and 4w - 4 = 8.
  if (m + 7 < 4 * w || m > 4 * w - 4) return std::string();
  return UnpackBytes(v, static_cast<size_t>(m));
}
