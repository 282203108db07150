/*
 * Tests the request pipeline that turns an event into an upload frame and reads the service's
 * reply: value escaping, event-time parsing, PKCS#7 padding, gzip, AES-CBC, the RSA-wrapped
 * session key and its settings, PackRequestBody and UnpackResponse. Test-side helpers undo each
 * step on their own: RsaUnwrap decrypts a wrapped key with the analytics fixture's private key,
 * and Decode peels a frame back into its headers, its request and that request's single event
 * using the codec's readers. The reply tests build frames with reply_builder and spoil them one
 * way at a time, and UnpackResponse must refuse each one.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <functional>
#include <vector>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "foundation/logger.h"
#include "report/packages/request_packages.h"
#include "report/pipeline/aes_cbc.h"
#include "report/pipeline/event_fields.h"
#include "report/pipeline/gzip.h"
#include "report/pipeline/request_body.h"
#include "report/pipeline/rsa_wrap.h"
#include "report/pipeline/session_key.h"
#include "report/wire/wire_reader.h"
#include "reply_builder.h"
#include "support/analytics_service_fixture.h"
#include "support/test_sysroot.h"

namespace {

std::string ByteString(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// EVP_DecodeBlock writes 3 bytes for every 4 input characters, counting '=' padding as zero bytes,
// so the trailing '=' count is cut off afterwards. For example, "QQ==" yields 3 bytes, less 2,
// leaving 1. The input size is enough room for the output, and a negative result means bad input
// and gives "".
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Unwraps with the test fixture's private key.
std::string RsaUnwrap(const std::string& wrapped) {
  std::string pem = ReadFile(testing_support::AnalyticsService::PrivateKeyPath());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free_all(bio);
  if (!key) return "";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string cipher = DecodeBase64(wrapped);
  // 256 bytes is room for a plaintext from keys up to 2048 bits; EVP_PKEY_decrypt writes the real
  // length back into size.
  std::string out(256, '\0');
  size_t size = out.size();
  // PKCS#1 v1.5 padding must match the padding the wrapper used, or decryption fails. Any failure
  // returns "", so a comparison with a real key fails instead of crashing.
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                             reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? out.substr(0, size) : "";
}

// Digits pass in either mode; letters must be upper case when upper is true and lower case
// otherwise.
bool IsHex(const std::string& text, bool upper) {
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
    if (std::isalpha(c) && (upper ? !std::isupper(c) : !std::islower(c))) return false;
  }
  return true;
}

SessionKeyPair FreshPair() {
  // Default-constructed Settings resolve to the built-in key material.
  return MakeSessionKey(ResolveKeyMaterial(platform::Settings{}));
}

TEST(PercentEncodeValue, EscapesAsTheServiceExpects) {
  // '=', '&', '|' and '+' are percent-escaped. LF becomes one space and CRLF two. The value stops
  // at the first NUL. '%', spaces, '/', '?' and non-ASCII bytes pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a=b&c|d+e", "a%3Db%26c%7Cd%2Be"},
      {"x\ny", "x y"},
      {"x\r\ny", "x  y"},
      {std::string("cut\0here", 8), "cut"},
      {"", ""},
      {"100% sure/ok?", "100% sure/ok?"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentEncodeValue(in), out) << in;
}

TEST(GetEventTime, ReadsTheParameterOrTakesNow) {
  // Parsing skips leading spaces, takes a sign and stops at the first non-digit, so "123abc" gives
  // 123; both int64 limits are accepted.
  const std::pair<std::string, int64_t> cases[] = {
      {"1733990400123", 1733990400123},
      {"  -42", -42},
      {"+7", 7},
      {"123abc", 123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(GetEventTime({{"event_time", text}}), value) << text;
  // Text with no digits or past the int64 range gives the current time, which is checked by
  // bracketing the call between two CurrentTimeMs readings.
  for (const std::string text : {"abc", "", "-", "9223372036854775808", "-9223372036854775809"}) {
    int64_t before = CurrentTimeMs();
    int64_t got = GetEventTime({{"event_time", text}});
    EXPECT_GE(got, before) << text;
    EXPECT_LE(got, CurrentTimeMs()) << text;
  }
  int64_t before = CurrentTimeMs();
  // A missing event_time key also gives the current time.
  EXPECT_GE(GetEventTime({}), before);
}

TEST(Pipeline, PaddingGzipAndCipher) {
  // Padding is always added: 32 bytes become 48 with sixteen 0x10 bytes, and 33 bytes become 48
  // ending in 0x0F.
  EXPECT_EQ(PadPkcs7(std::string(32, 'x')).size(), 48u);
  EXPECT_EQ(PadPkcs7(std::string(32, 'x')).substr(32), std::string(16, '\x10'));
  EXPECT_EQ(PadPkcs7(std::string(33, 'x')).size(), 48u);
  EXPECT_EQ(PadPkcs7(std::string(33, 'x')).back(), '\x0F');

  std::string compressed, back;
  ASSERT_TRUE(GzipCompress("hello hello hello", compressed));
  EXPECT_EQ(compressed.substr(0, 2), ByteString({0x1F, 0x8B}));
  // Bytes after the gzip member, such as leftover cipher padding, are ignored.
  ASSERT_TRUE(GzipDecompress(compressed + "trailing padding", back));
  EXPECT_EQ(back, "hello hello hello");
  EXPECT_FALSE(GzipDecompress("not gzip at all", back));
  // A small member that inflates past the cap is refused.
  std::string bomb;
  // kGzipMaxOutput + 1 identical bytes compress to under 10000 bytes but are refused on inflate;
  // exactly kGzipMaxOutput bytes inflate, so the cap includes its own value.
  ASSERT_TRUE(GzipCompress(std::string(kGzipMaxOutput + 1, 'z'), bomb));
  EXPECT_LT(bomb.size(), 10000u);
  EXPECT_FALSE(GzipDecompress(bomb, back));
  ASSERT_TRUE(GzipCompress(std::string(kGzipMaxOutput, 'z'), bomb));
  EXPECT_TRUE(GzipDecompress(bomb, back));

  const std::string key = "0123456789ABCDEF";
  std::string cipher, plain;
  ASSERT_TRUE(AesCbcEncrypt(key, PadPkcs7("secret"), cipher));
  // "secret" pads to one 16-byte block, so the ciphertext is 16 bytes.
  EXPECT_EQ(cipher.size(), 16u);
  ASSERT_TRUE(AesCbcDecrypt(key, cipher, plain));
  EXPECT_EQ(plain, PadPkcs7("secret"));  // padding kept
  // Decryption refuses 15 bytes, which is not a whole block, and refuses empty input; encryption
  // refuses a 5-byte key.
  EXPECT_FALSE(AesCbcDecrypt(key, cipher.substr(0, 15), plain));
  EXPECT_FALSE(AesCbcDecrypt(key, "", plain));
  EXPECT_FALSE(AesCbcEncrypt("short", PadPkcs7("x"), cipher));
}

TEST(SessionKey, FreshKeyIsUpperHexAndUnwrapsWithThePrivateKey) {
  SessionKeyPair pair = FreshPair();
  EXPECT_TRUE(pair.fresh);
  ASSERT_EQ(pair.key.size(), 16u);
  EXPECT_TRUE(IsHex(pair.key, true));
  // 172 characters is the Base64 of 128 bytes, a 1024-bit RSA block: ceil(128 / 3) * 4 = 172, with
  // one '=' because 128 mod 3 is 2.
  ASSERT_EQ(pair.wrapped.size(), 172u);
  EXPECT_EQ(pair.wrapped.back(), '=');
  EXPECT_EQ(RsaUnwrap(pair.wrapped), pair.key);
  // Two fresh keys differ, so each pair is drawn anew.
  EXPECT_NE(FreshPair().key, pair.key);
}

TEST(SessionKey, FallbackPairWhenNoRandomnessOrNoWrap) {
  platform::Settings defaults;
  AnalyticsKeyMaterial material = ResolveKeyMaterial(defaults);
  // A random source that always fails makes MakeSessionKey fall back to the configured pair, whose
  // key is lower-case hex, unlike fresh keys.
  SessionKeyPair pair = MakeSessionKey(material, [](uint8_t*, size_t) { return false; });
  EXPECT_FALSE(pair.fresh);
  EXPECT_EQ(pair.key, defaults.analytics_fallback_key);
  EXPECT_TRUE(IsHex(pair.key, false));
  EXPECT_EQ(pair.wrapped, defaults.analytics_fallback_wrapped_key);
  // The built-in wrapped form is the built-in fallback key's.
  EXPECT_EQ(RsaUnwrap(pair.wrapped), pair.key);

  // A public key that cannot be parsed also yields a pair that is not fresh, and RsaEncryptBase64
  // returns "" for it.
  material.public_key_pem = "not a key";
  EXPECT_FALSE(MakeSessionKey(material).fresh);
  EXPECT_EQ(RsaEncryptBase64("not a key", "x"), "");
}

TEST(SessionKey, KeySettingsAreTakenTogetherOrNotAtAll) {
  platform::Settings builtin;
  // Another valid set: a fresh 1024-bit key, its own fallback pair.
  EVP_PKEY* generated = EVP_RSA_gen(1024);
  ASSERT_NE(generated, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, generated);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string other_pem(data, static_cast<size_t>(n));
  BIO_free_all(bio);
  EVP_PKEY_free(generated);
  platform::Settings other;
  other.analytics_rsa_public_key = other_pem;
  other.analytics_fallback_key = "0123456789abcdef";
  other.analytics_fallback_wrapped_key = RsaEncryptBase64(other_pem, "0123456789abcdef");
  bool used_builtin = true;
  // A valid set of public key, fallback key and wrapped key is taken whole, and used_builtin
  // reports false.
  AnalyticsKeyMaterial taken = ResolveKeyMaterial(other, &used_builtin);
  EXPECT_FALSE(used_builtin);
  EXPECT_EQ(taken.public_key_pem, other_pem);
  EXPECT_EQ(taken.fallback_key, "0123456789abcdef");

  // The 2048-bit key is used only as one of the spoiling cases below.
  EVP_PKEY* big = EVP_RSA_gen(2048);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, big);
  n = BIO_get_mem_data(bio, &data);
  std::string pem_2048(data, static_cast<size_t>(n));
  BIO_free_all(bio);
  EVP_PKEY_free(big);

  struct Case {
    const char* what;
    std::function<void(platform::Settings&)> spoil;
  };
  const std::vector<Case> cases = {
      {"empty key", [](platform::Settings& s) { s.analytics_rsa_public_key.clear(); }},
      {"2048-bit key", [&](platform::Settings& s) { s.analytics_rsa_public_key = pem_2048; }},
      {"garbage key", [](platform::Settings& s) { s.analytics_rsa_public_key = "-----BEGIN PUBLIC KEY-----\nxx"; }},
      {"15 characters", [](platform::Settings& s) { s.analytics_fallback_key = "0123456789abcde"; }},
      {"not hex", [](platform::Settings& s) { s.analytics_fallback_key = "0123456789abcdeg"; }},
      {"171 characters", [](platform::Settings& s) { s.analytics_fallback_wrapped_key.pop_back(); }},
      {"not Base64", [](platform::Settings& s) { s.analytics_fallback_wrapped_key[3] = '*'; }},
  };
  // Each case copies the valid set and spoils one field. Any single fault makes ResolveKeyMaterial
  // drop all three values for the built-ins, never mixing the two sets.
  for (const Case& c : cases) {
    platform::Settings spoiled = other;
    c.spoil(spoiled);
    AnalyticsKeyMaterial m = ResolveKeyMaterial(spoiled, &used_builtin);
    EXPECT_TRUE(used_builtin) << c.what;
    EXPECT_EQ(m.public_key_pem, builtin.analytics_rsa_public_key) << c.what;
    EXPECT_EQ(m.fallback_key, builtin.analytics_fallback_key) << c.what;
    EXPECT_EQ(m.fallback_wrapped_key, builtin.analytics_fallback_wrapped_key) << c.what;
  }
}

TEST(SessionKey, ProcessKeyComesFromTheSettingsAndIsLoggedWhenInvalid) {
  testing_support::TestSysroot root;
  root.WriteJson("settings.json", {{"analytics_fallback_key", "short"}});
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  // SessionKey() returns the same object on every call; an invalid fallback key in settings.json
  // leads to the built-in material.
  const SessionKeyPair& pair = SessionKey();
  EXPECT_EQ(&pair, &SessionKey());
  EXPECT_EQ(RsaUnwrap(pair.wrapped), pair.key);  // built-in public key used
  base::Logger::Instance().Stop();
  std::string log = ReadFile(base::Logger::Instance().log_path());
  EXPECT_NE(log.find("built-in analytics keys used"), std::string::npos);
  // The log must carry the fallback notice but never the key text.
  EXPECT_EQ(log.find(pair.key), std::string::npos);  // the key itself is never logged
}

// Decodes a frame with the codec's readers: the headers and the request.
struct Decoded {
  std::vector<std::pair<std::string, std::string>> headers;
  RequestPackage request;
  EventRecord event;
};

// A frame has a 2-byte length in front and CRLF at the end, so the socket package is read from
// offset 2 over size minus 4 bytes. The body is decrypted with the session key and gunzipped, then
// read as a RequestPackage. Its event is decoded only when there is exactly one. EXPECT is used
// throughout, so a failed step marks the test but Decode still returns what it has.
Decoded Decode(const std::string& frame, const SessionKeyPair& session) {
  Decoded d;
  WireStream s;
  EXPECT_EQ(wireStreamAttach(s, frame.data() + 2, static_cast<int64_t>(frame.size() - 4)), kWireOk);
  SocketRequestPackage socket;
  EXPECT_EQ(socket.Read(s), kWireOk);
  for (int32_t i = 0; i < socket.headers.count(); ++i) {
    // Entries stay encoded: a short string head and a length byte.
    d.headers.emplace_back(std::string(socket.headers.keys.element(i).substr(2)),
                           std::string(socket.headers.values.element(i).substr(2)));
  }
  std::string plain, inflated;
  EXPECT_TRUE(AesCbcDecrypt(session.key, socket.body, plain));
  EXPECT_TRUE(GzipDecompress(plain, inflated));
  WireStream r;
  EXPECT_EQ(wireStreamAttach(r, inflated.data(), static_cast<int64_t>(inflated.size())), kWireOk);
  EXPECT_EQ(d.request.Read(r), kWireOk);
  if (d.request.events.count() == 1) {
    WireStream e;
    auto element = d.request.events.element(0);
    EXPECT_EQ(wireStreamAttach(e, element.data(), static_cast<int64_t>(element.size())), kWireOk);
    EXPECT_EQ(readStruct(e, d.event), kWireOk);
  }
  return d;
}

TEST(PackRequestBody, FrameLayoutHeadersAndRequest) {
  SessionKeyPair session = FreshPair();
  std::string frame;
  ParamMap params = {{"event_time", "1733990400123"}, {"b", "a=b&c|d+e"}, {"a", "x\ny"}};
  ASSERT_TRUE(PackRequestBody("install_start", params, "ABCDEFGH12345678", session, frame));

  ASSERT_GE(frame.size(), 4u);
  // The two leading bytes are a big-endian length of the whole frame, counting themselves and the
  // trailing CRLF.
  size_t length = (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
  EXPECT_EQ(length, frame.size());
  EXPECT_EQ(frame.substr(frame.size() - 2), "\r\n");
  std::string payload = frame.substr(2, frame.size() - 4);
  // The payload starts with the socket package's first header key.
  EXPECT_EQ(payload.substr(0, 17), ByteString({0x08, 0x00, 0x07, 0x06, 0x0C}) + "sdk_platform");
  EXPECT_EQ(payload.substr(17, 3), ByteString({0x16, 0x01, '2'}));

  Decoded d = Decode(frame, session);
  // Headers come out in this fixed order, and tal_key carries the session's wrapped key.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"}, {"cmd", "request_v2"},
      {"tal_key", session.wrapped}, {"zem_version", "3.0"}, {"TYPE_COMPRESS", "2"}};
  EXPECT_EQ(d.headers, headers);
  EXPECT_EQ(d.request.protocol, 2);
  EXPECT_EQ(d.request.app_key, "ABCDEFGH12345678");
  EXPECT_EQ(d.request.sdk_version, "1.1.2.3");
  EXPECT_EQ(d.request.platform, "win");
  EXPECT_EQ(d.event.event_name, "install_start");
  EXPECT_EQ(d.event.event_time, 1733990400123);
  ASSERT_EQ(d.event.params.count(), 3);
  // Params are sorted byte-wise, so "a" comes before "b" and then "event_time", which stays a
  // param, making three.
  EXPECT_EQ(d.event.params.keys.element(0).substr(2), "a");  // byte-wise key order
  EXPECT_EQ(d.event.params.values.element(0).substr(2), "x y");
  EXPECT_EQ(d.event.params.values.element(1).substr(2), "a%3Db%26c%7Cd%2Be");

  // The ciphertext is the last field: a byte list at tag 1.
  size_t body_at = payload.rfind(ByteString({0x1D, 0x00}));
  ASSERT_NE(body_at, std::string::npos);
}

TEST(PackRequestBody, RefusesWhatCannotBeFramed) {
  SessionKeyPair session = FreshPair();
  std::string frame = "untouched";
  // An empty event name is refused, and the output frame is left as it was.
  EXPECT_FALSE(PackRequestBody("", {}, "K", session, frame));
  EXPECT_EQ(frame, "untouched");

  // Random values do not compress: the frame would pass 65535 bytes.
  std::mt19937 random(7);
  std::string noise;
  // Values run from 1 to 255 so that no NUL cuts the value short in PercentEncodeValue, and random
  // bytes barely compress, so 70000 of them push the frame past the two-byte length limit.
  for (int i = 0; i < 70000; ++i) noise += static_cast<char>(1 + random() % 255);
  EXPECT_FALSE(PackRequestBody("big", {{"blob", noise}}, "K", session, frame));
  EXPECT_TRUE(frame == "untouched");
  // Just below the limit still packs.
  EXPECT_TRUE(PackRequestBody("big", {{"blob", noise.substr(0, 40000)}}, "K", session, frame));
  EXPECT_LE(frame.size(), kMaxFrameLength);
}

TEST(PackRequestBody, ProcessAppKeyAndSessionKey) {
  testing_support::TestSysroot root;
  std::string frame;
  // This overload uses the process-wide app key, empty until SetRequestAppKey is called, and the
  // process SessionKey().
  ASSERT_TRUE(PackRequestBody("before_init", {}, frame));
  EXPECT_EQ(Decode(frame, SessionKey()).request.app_key, "");
  SetRequestAppKey("ZXCVBNM123456789");
  ASSERT_TRUE(PackRequestBody("after_init", {}, frame));
  Decoded d = Decode(frame, SessionKey());
  EXPECT_EQ(d.request.app_key, "ZXCVBNM123456789");
  EXPECT_EQ(d.event.event_name, "after_init");
}

TEST(UnpackResponse, VerdictsAndUnreadableReplies) {
  SessionKeyPair session = FreshPair();
  // Every verdict, 0, -1 and 5, comes back unchanged, not only success.
  for (int verdict : {0, -1, 5}) {
    std::string reply = reply_builder::Frame(
        session.key, reply_builder::Envelope({{"detail", reply_builder::Detail(verdict)}}));
    auto response = UnpackResponse(reply, session);
    ASSERT_TRUE(response) << verdict;
    EXPECT_EQ(response->verdict, verdict);
  }
  const std::string good_envelope = reply_builder::Envelope({{"detail", reply_builder::Detail(0)}});
  // A valid ciphertext is built once so that one case can cut a byte from it.
  std::string compressed, cipher;
  ASSERT_TRUE(GzipCompress(good_envelope, compressed));
  ASSERT_TRUE(AesCbcEncrypt(session.key, PadPkcs7(compressed), cipher));

  struct Case {
    const char* what;
    std::string reply;
  };
  // Each case breaks a different layer: framing, block size, key, envelope, the detail entry, or
  // tag 3 inside it.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"three bytes", "abc"},
      {"four bytes", ByteString({0, 4, 13, 10})},
      {"garbage", std::string(200, '\x5A')},
      {"ciphertext not whole blocks", reply_builder::FrameWithCipher(cipher.substr(0, cipher.size() - 1))},
      {"another key", reply_builder::Frame("FEDCBA9876543210", good_envelope)},
      {"no detail", reply_builder::Frame(session.key, reply_builder::Envelope({{"x", "y"}}))},
      {"detail without tag 3",
       reply_builder::Frame(session.key, reply_builder::Envelope({{"detail", reply_builder::Detail(0, false)}}))},
      {"short envelope", reply_builder::Frame(session.key, "ab")},
  };
  for (const Case& c : cases) {
    // A copy of exactly the reply's bytes: nothing may be read past them.
    std::string exact = c.reply;
    EXPECT_FALSE(UnpackResponse(exact, session)) << c.what;
  }
  // The reply's length field and last two bytes are not checked.
  std::string reply = reply_builder::FrameWithCipher(cipher);
  reply[0] = reply[1] = '\x7F';
  reply[reply.size() - 1] = 'x';
  EXPECT_TRUE(UnpackResponse(reply, session));
}

}  // namespace
