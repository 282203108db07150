/*
 * Tests the MD5 helpers and the XXTEA-with-Base64 text cipher against independent references: the
 * md5sum and base64 programs, run through RunProgram, and a reference Block TEA routine with a
 * block layout built here. Files are written through TestSysroot, so FileMd5Hex can be called with
 * both Windows-style and host paths. The cipher tests cover block sizes, key text handling, round
 * trips, and rejection under wrong keys and malformed input. GuardedText places damaged input
 * against an inaccessible page, so any read past the input faults.
 */
#include "foundation/hash.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/test_sysroot.h"

namespace {

using testing_support::RunProgram;
using testing_support::TestSysroot;

const char kEmptyMd5[] = "D41D8CD98F00B204E9800998ECF8427E";

// Md5Hex gives upper-case digits, so md5sum's lower-case output is raised to match.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Md5OfString(const std::string& s) { return Md5Hex(s.data(), static_cast<uint32_t>(s.size())); }

// Deterministic pseudo-random bytes: the same size and seed give the same content, so any failure
// repeats.
std::string PatternBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// md5sum's digest of a host file, upper-cased.
std::string Md5sumOf(const std::filesystem::path& host) {
  std::string out;
  EXPECT_EQ(RunProgram({"md5sum", host.string()}, &out), 0);
  // md5sum prints 32 hex digits followed by the file name, and only the digits are kept.
  return Upper(out.substr(0, 32));
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(Md5Hex("", 0), kEmptyMd5);
  EXPECT_EQ(Md5Hex(nullptr, 0), kEmptyMd5);
  EXPECT_EQ(Md5OfString("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5OfString("The quick brown fox jumps over the lazy dog"), "9E107D9D372BB6826BD81D3542A419D6");
}

TEST(Md5, FilesAroundTheReadBoundaryAgreeWithMd5sum) {
  TestSysroot root;
  // The sizes sit one below, on and one above 65536 bytes, plus an empty file, a one-byte file and
  // one spanning several such spans.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::string content = PatternBytes(size, static_cast<uint32_t>(size));
    std::string windows_path = "C:\\Corvane\\packages\\pkg_" + std::to_string(size) + ".7z";
    // The Windows-style path maps to a host file inside the sysroot, so the same file can be named
    // both ways.
    std::filesystem::path host = root.Host(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << content;

    std::string expected = Md5sumOf(host);
    EXPECT_EQ(FileMd5Hex(windows_path), expected) << size;
    EXPECT_EQ(FileMd5Hex(host.string()), expected) << size;  // host paths pass through
    EXPECT_EQ(Md5OfString(content), expected) << size;
  }
}

TEST(Md5, UnopenableFilesGiveNull) {
  TestSysroot root;
  // Failure yields the literal text "null" rather than an empty string. A missing file, a folder,
  // a share path and a relative path all give it.
  EXPECT_EQ(FileMd5Hex("C:\\missing\\file.7z"), "null");
  std::filesystem::create_directories(root.Host("C:\\folder"));
  EXPECT_EQ(FileMd5Hex("C:\\folder"), "null");
  EXPECT_EQ(FileMd5Hex("\\\\server\\share\\f.7z"), "null");
  EXPECT_EQ(FileMd5Hex("relative\\f.7z"), "null");
}

// The published corrected Block TEA, used as the reference for the cipher.
void ReferenceBtea(uint32_t* v, int n, const uint32_t key[4]) {
  const uint32_t delta = 0x9e3779b9;
  uint32_t y, z, sum;
  unsigned p, rounds, e;
  auto mx = [&] { return (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z))); };
  // A positive count encrypts and a negative one decrypts. Counts of -1, 0 and 1 leave the words
  // untouched.
  if (n > 1) {
    // The number of rounds falls as the word count grows: 6 + 52/n, so 2 words take 32 rounds and
    // 26 words take 8.
    rounds = 6 + 52 / n;
    sum = 0;
    z = v[n - 1];
    do {
      sum += delta;
      e = (sum >> 2) & 3;
      for (p = 0; p < static_cast<unsigned>(n - 1); p++) {
        y = v[p + 1];
        z = v[p] += mx();
      }
      y = v[0];
      z = v[n - 1] += mx();
    } while (--rounds);
  } else if (n < -1) {
    n = -n;
    rounds = 6 + 52 / n;
    // Decryption starts from the sum that encryption ends on and walks the words backwards,
    // undoing each step in reverse order.
    sum = rounds * delta;
    y = v[0];
    do {
      e = (sum >> 2) & 3;
      for (p = n - 1; p > 0; p--) {
        z = v[p - 1];
        y = v[p] -= mx();
      }
      z = v[n - 1];
      y = v[0] -= mx();
      sum -= delta;
    } while (--rounds);
  }
}

// The stored block for `data` under `key_text`: packed words plus length word.
std::string ReferenceBlock(const std::string& key_text, const std::string& data) {
  uint32_t key[4] = {};
  unsigned char kb[16] = {};
  // Key text supplies at most 16 bytes and stops at its first zero byte; the rest of the key stays
  // zero.
  for (size_t i = 0; i < 16 && i < key_text.size() && key_text[i] != '\0'; ++i) kb[i] = key_text[i];
  std::memcpy(key, kb, 16);  // little-endian host
  // Data is zero-padded to whole words and followed by one length word. For example, 5 bytes give
  // 2 data words plus the length word, 12 bytes in all.
  std::vector<uint32_t> v((data.size() + 3) / 4 + 1, 0);
  std::memcpy(v.data(), data.data(), data.size());
  v.back() = static_cast<uint32_t>(data.size());
  ReferenceBtea(v.data(), static_cast<int>(v.size()), key);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

TEST(Xxtea, Base64AgreesWithTheBase64Command) {
  struct Case {
    std::string key;
    std::string data;
  } cases[] = {
      {"0123456789abcdef", "x"},
      {"0123456789abcdef", "abcd"},
      {"0123456789abcdef", "abcde"},
      {"short", "{\"channel\":\"pc\",\"oem\":3}"},
      {"", "data under an all-zero key"},
      {"k", std::string("\0\x01\xFF\0", 4)},
      {"0123456789abcdef", PatternBytes(1000, 7)},
  };
  for (const auto& c : cases) {
    // The base64 program encodes the reference block with line wrapping off, so the cipher and the
    // encoding are checked together.
    std::string block = ReferenceBlock(c.key, c.data);
    std::string expected;
    ASSERT_EQ(RunProgram({"base64", "-w0"}, &expected, block), 0);
    EXPECT_EQ(XxteaEncryptBase64(c.key, c.data), expected) << c.data.size();
  }
}

TEST(Xxtea, DecryptsThroughTheBase64Command) {
  // 12 bytes fill 3 words, so with the length word the decoded block is 16 bytes, and decryption
  // runs over 4 words.
  std::string text = XxteaEncryptBase64("0123456789abcdef", "hello, world");
  std::string raw;
  ASSERT_EQ(RunProgram({"base64", "-d"}, &raw, text), 0);
  ASSERT_EQ(raw.size(), 16u);
  std::vector<uint32_t> v(4);
  std::memcpy(v.data(), raw.data(), 16);
  const uint32_t key[4] = {0x33323130, 0x37363534, 0x62613938, 0x66656463};
  ReferenceBtea(v.data(), -4, key);
  // The last word carries the original length.
  EXPECT_EQ(v[3], 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), 12), "hello, world");
}

TEST(Xxtea, SizesOfTheText) {
  // Empty data gives empty text. 1 to 4 bytes make 2 words (8 bytes), which Base64 writes as 12
  // characters ending in a single '='. 5 to 8 bytes make 3 words (12 bytes), which is 16
  // characters with no padding.
  EXPECT_EQ(XxteaEncryptBase64("key", ""), "");
  for (size_t n = 1; n <= 4; ++n) {
    std::string text = XxteaEncryptBase64("key", std::string(n, 'a'));
    EXPECT_EQ(text.size(), 12u) << n;
    EXPECT_EQ(text.back(), '=') << n;
    EXPECT_NE(text[10], '=') << n;
  }
  for (size_t n = 5; n <= 8; ++n) {
    std::string text = XxteaEncryptBase64("key", std::string(n, 'a'));
    EXPECT_EQ(text.size(), 16u) << n;
    EXPECT_EQ(text.find('='), std::string::npos) << n;
  }
  // Deterministic: no random element.
  EXPECT_EQ(XxteaEncryptBase64("key", "same"), XxteaEncryptBase64("key", "same"));
}

TEST(Xxtea, KeyTextRules) {
  const std::string data = "device-id-0001";
  // Key text past 16 bytes is ignored, and the key ends at the first zero byte, so nothing after
  // it counts.
  EXPECT_EQ(XxteaEncryptBase64("0123456789abcdef", data), XxteaEncryptBase64("0123456789abcdefEXTRA", data));
  EXPECT_EQ(XxteaEncryptBase64("abc", data), XxteaEncryptBase64(std::string("abc\0\0\0\0", 7), data));
  EXPECT_EQ(XxteaEncryptBase64("abc", data), XxteaEncryptBase64(std::string("abc\0xyz", 7), data));
  EXPECT_NE(XxteaEncryptBase64("abc", data), XxteaEncryptBase64("abd", data));
}

TEST(Xxtea, RoundTripsOnlyWithTheRightKey) {
  std::vector<std::string> samples = {"a", "abcd", "abcde", std::string("zero\0inside\0", 12),
                                      "{\"json_data\":[1,2,3]}", PatternBytes(4096, 3)};
  // Sizes 1 to 40 cover every remainder modulo 4 many times over.
  for (size_t n = 1; n <= 40; ++n) samples.push_back(PatternBytes(n, static_cast<uint32_t>(n)));
  for (const auto& data : samples) {
    std::string text = XxteaEncryptBase64("velmars-key-2026", data);
    EXPECT_EQ(XxteaDecryptBase64("velmars-key-2026", text), data) << data.size();
    // Text handed over with a trailing zero still decodes: reading stops there.
    EXPECT_EQ(XxteaDecryptBase64("velmars-key-2026", text + std::string(1, '\0') + "junk"), data);
  }
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    std::string text = XxteaEncryptBase64("right-key", "secret value " + std::to_string(i));
    // A wrong key decrypts to noise whose length word is nonsense. Only a non-empty result counts
    // as accepted.
    if (!XxteaDecryptBase64("wrong-key-" + std::to_string(i), text).empty()) ++accepted;
  }
  EXPECT_LE(accepted, 2);  // the length word rejects all but a negligible share
}

TEST(Xxtea, MalformedTextGivesEmpty) {
  // Each text is empty, is not a multiple of four characters, is all fill, or decodes to fewer
  // than 8 bytes, which is below the two-word minimum block.
  for (const char* text : {"", "A", "AAAAA", "AAAAAA", "AAAAAAA", "AAAA", "AA==", "====", "AAAAAA=="}) {
    EXPECT_EQ(XxteaDecryptBase64("key", text), "") << text;
  }
}

// A buffer that ends right at an inaccessible page: reading one byte past
// the text faults.
class GuardedText {
 public:
  // Maps two pages and makes the second inaccessible, so the last byte of the first page borders
  // the guard.
  GuardedText() {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<char*>(p);
    ::mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedText() { ::munmap(base_, 2 * page_); }
  std::string_view Place(const std::string& text) {
    // Text is copied flush against the protected page, so it must fit in one page. Each call
    // overwrites the previous text, so a returned view is good only until the next Place.
    char* start = base_ + page_ - text.size();
    std::memcpy(start, text.data(), text.size());
    return std::string_view(start, text.size());
  }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST(Xxtea, DamagedBase64StaysInsideItsBuffers) {
  GuardedText guard;
  std::mt19937 rng(1212);
  const std::string good = XxteaEncryptBase64("key", PatternBytes(100, 9));
  for (int i = 0; i < 2000; ++i) {
    // A prefix of whole 4-character groups. The good text for 100 bytes is 26 words, or 104 bytes,
    // or 140 characters, so 0 to 35 groups are taken.
    std::string text = good.substr(0, (rng() % (good.size() / 4 + 1)) * 4);
    int damage = 1 + static_cast<int>(rng() % 6);
    for (int d = 0; d < damage && !text.empty(); ++d) {
      size_t at = rng() % text.size();
      // The damage is a fill character, any byte including zero, a character outside the standard
      // alphabet, or an inserted byte that breaks the 4-character grouping.
      switch (rng() % 4) {
        case 0: text[at] = '='; break;
        case 1: text[at] = static_cast<char>(rng() & 0xFF); break;  // any byte, zero included
        case 2: text[at] = "-_.*"[rng() % 4]; break;
        default: text.insert(at, 1, static_cast<char>(rng() & 0xFF)); break;
      }
    }
    std::string out = XxteaDecryptBase64("key", guard.Place(text));
    // Whatever the damage, the output may not exceed what the input length can encode: three bytes
    // per four characters.
    EXPECT_LE(out.size(), text.size() * 3 / 4);
  }
  // Fill characters everywhere, and texts that are all fill.
  EXPECT_EQ(XxteaDecryptBase64("key", guard.Place("=AAA")), "");
  EXPECT_EQ(XxteaDecryptBase64("key", guard.Place("A=AA")), "");
  // Fill followed by more groups only has to stay within bounds, not give a fixed result.
  for (const std::string& text : {std::string("====AAAA"), std::string("AAAA====AAAA"), std::string(400, '=')}) {
    EXPECT_LE(XxteaDecryptBase64("key", guard.Place(text)).size(), text.size() * 3 / 4) << text;
  }
}

}  // namespace
