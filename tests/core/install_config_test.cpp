/*
 * Checks reading the JSON block appended to a program file, which a 40-byte trailer ends, and
 * InstallConfig's JSON rules. The trailer carries a magic, the block length and the block's MD5 in
 * hex. The JSON tests cover which member types from_json accepts, how RefuseMistypedMembers prunes
 * wrongly typed members, and the default record.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/hash.h"
#include "global_config/appended_block.h"
#include "global_config/install_config.h"
#include "support/test_sysroot.h"

namespace {

using nlohmann::json;

// Builds a 40-byte trailer with the magic in bytes 0-1 and the length in bytes 2-5, both
// little-endian, then the digest text from byte 6 up to byte 38 and byte 39 set to 1. A
// 32-character MD5 fills bytes 6-37, leaving byte 38 zero as its terminator; md5 + "X" fills byte
// 38 and leaves none.
std::string Trailer(uint16_t magic, uint32_t length, const std::string& digest_field) {
  std::string t(40, '\0');
  t[0] = static_cast<char>(magic & 0xFF);
  t[1] = static_cast<char>(magic >> 8);
  for (int i = 0; i < 4; ++i) t[2 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  for (size_t i = 0; i < digest_field.size() && 6 + i < 39; ++i) t[6 + i] = digest_field[i];
  t[39] = 1;
  return t;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct TrailerCase {
  const char* name;
  std::string file;  // whole file content
  std::optional<std::string> expected;
};

TEST(AppendedBlockTest, ReadsOnlyWellFormedBlocks) {
  testing_support::TestSysroot sysroot;
  const std::string json_text = R"({"channel_id":2001,"app_id":"com.x"})";
  // The block is JSON followed by 8 NULs, and the MD5 covers the NULs too; the reader returns only
  // the text before the first NUL.
  std::string block = json_text + std::string(8, '\0');
  std::string md5 = Md5Hex(block.data(), static_cast<uint32_t>(block.size()));
  std::string code = "MZ-program-bytes";
  std::string no_nul = "{\"a\":1}";
  std::string no_nul_md5 = Md5Hex(no_nul.data(), static_cast<uint32_t>(no_nul.size()));
  uint32_t L = static_cast<uint32_t>(block.size());

  // Lower-case hex is accepted. Zero length, a length past the start of the file, another magic, a
  // wrong or 31-character digest and a missing digest terminator are all refused.
  std::vector<TrailerCase> cases = {
      {"good", code + block + Trailer(0x0EF4, L, md5), json_text},
      {"lower_case_md5", code + block + Trailer(0x0EF4, L, Lower(md5)), json_text},
      {"zero_length", code + block + Trailer(0x0EF4, 0, md5), std::nullopt},
      {"length_too_large", block + Trailer(0x0EF4, L + 1000, md5), std::nullopt},
      {"length_max", block + Trailer(0x0EF4, 0xFFFFFFFFu, md5), std::nullopt},
      {"wrong_magic", code + block + Trailer(0x0EF5, L, md5), std::nullopt},
      {"wrong_md5", code + block + Trailer(0x0EF4, L, std::string(32, '0')), std::nullopt},
      {"md5_without_terminator", code + block + Trailer(0x0EF4, L, md5 + "X"), std::nullopt},
      {"md5_too_short", code + block + Trailer(0x0EF4, L, md5.substr(0, 31)), std::nullopt},
      {"block_without_nul", code + no_nul + Trailer(0x0EF4, static_cast<uint32_t>(no_nul.size()), no_nul_md5),
       no_nul},
      {"no_block", code + std::string(64, 'x'), std::nullopt},
      {"shorter_than_trailer", "tiny", std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::path file = sysroot.path() / (std::string(c.name) + ".exe");
    std::ofstream(file, std::ios::binary) << c.file;
    EXPECT_EQ(ReadAppendedInstallConfig(file.string()), c.expected) << c.name;
  }
  // A file that does not exist gives nullopt rather than an error.
  EXPECT_EQ(ReadAppendedInstallConfig((sysroot.path() / "missing.exe").string()), std::nullopt);
}

// A trailer from MakeInstallConfigTrailer is accepted by the reader, which strips the block's
// trailing NULs.
TEST(AppendedBlockTest, MakeTrailerRoundTrips) {
  testing_support::TestSysroot sysroot;
  std::string block = std::string(R"({"k":"v"})") + std::string(8, '\0');
  std::filesystem::path file = sysroot.path() / "p.exe";
  std::ofstream(file, std::ios::binary) << "code" << block << MakeInstallConfigTrailer(block);
  EXPECT_EQ(ReadAppendedInstallConfig(file.string()), std::optional<std::string>(R"({"k":"v"})"));
}

struct FromJsonCase {
  const char* text;
  bool throws;
  std::function<void(const InstallConfig&)> check;
};

TEST(InstallConfigTest, FromJsonAcceptance) {
  std::vector<FromJsonCase> cases = {
      {R"({"ctrl_code": true})", false, [](const InstallConfig& c) { EXPECT_EQ(c.ctrl_code, 1u); }},
      {R"({"ctrl_code": 6})", false, [](const InstallConfig& c) { EXPECT_EQ(c.ctrl_code, 6u); }},
      {R"({"install_mode": true})", true, nullptr},
      {R"({"app_id": null})", true, nullptr},
      {R"({"channel_id": 5.9})", false, [](const InstallConfig& c) { EXPECT_EQ(c.channel_id, 5u); }},
      {R"({"channel_id": -1})", false,
       [](const InstallConfig& c) { EXPECT_EQ(c.channel_id, 0xFFFFFFFFFFFFFFFFull); }},
      {R"({"channel_id": "7"})", true, nullptr},
      {R"({"auto_start_market": false})", false, [](const InstallConfig& c) { EXPECT_EQ(c.auto_start_market, 0u); }},
      {R"({"carousel_image_url": ["a", "b"]})", false,
       [](const InstallConfig& c) { EXPECT_EQ(c.carousel_image_url, (std::vector<std::string>{"a", "b"})); }},
      {R"({"carousel_image_url": "a"})", true, nullptr},
      {R"({"report_info": {"x": 1}})", false,
       [](const InstallConfig& c) { EXPECT_EQ(c.report_info, json({{"x", 1}})); }},
      {R"({"unknown": 1, "display_name": "D"})", false,
       [](const InstallConfig& c) {
         EXPECT_EQ(c.display_name, "D");
         EXPECT_EQ(c.channel_id, 2000u);
         EXPECT_FALSE(c.report_info.has_value());
       }},
      {R"([1, 2])", false, [](const InstallConfig& c) { EXPECT_EQ(c.channel_id, 2000u); }},
      {R"({"client_type": 3, "pullup_type": 0})", false,
       [](const InstallConfig& c) {
         EXPECT_EQ(c.client_type, 3);
         EXPECT_EQ(c.pullup_type, 0);
       }},
  };
  for (const auto& c : cases) {
    InstallConfig config;
    json doc = json::parse(c.text);
    if (c.throws) {
      EXPECT_THROW(from_json(doc, config), json::type_error) << c.text;
    } else {
      EXPECT_NO_THROW(from_json(doc, config)) << c.text;
      c.check(config);
    }
  }
}

// The error is the library's own type_error 302 with its usual text.
TEST(InstallConfigTest, TypeErrorTextIsTheLibrarys) {
  InstallConfig config;
  try {
    from_json(json::parse(R"({"app_id": null})"), config);
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
    EXPECT_NE(std::string(e.what()).find("type must be string, but is null"), std::string::npos);
  }
}

// Only members whose type from_json would reject are taken out and returned with the library's
// reason. This includes a URL list with one non-string element; ctrl_code true, report_info 5 and
// unknown keys stay.
TEST(InstallConfigTest, RefuseMistypedMembersTakesOutOnlyTheOddOnes) {
  json j = json::parse(
      R"({"channel_id":"7","app_id":null,"install_mode":true,"ctrl_code":true,"carousel_image_url":["a",1],)"
      R"("report_info":5,"display_name":"D","unknown":{}})");
  const std::vector<RefusedMember> refused = RefuseMistypedMembers(j);
  std::vector<std::string> keys;
  for (const RefusedMember& member : refused) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel_id", "app_id", "carousel_image_url", "install_mode"}));
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0].reason.find("type must be number, but is string"), std::string::npos) << refused[0].reason;
  EXPECT_EQ(j, json::parse(R"({"ctrl_code":true,"report_info":5,"display_name":"D","unknown":{}})"));
  InstallConfig config;
  // Once pruned, the document converts without throwing and the removed members keep their
  // defaults.
  EXPECT_NO_THROW(from_json(j, config));
  EXPECT_EQ(config.display_name, "D");
  EXPECT_EQ(config.channel_id, 2000u);

  // A document that is not an object is left untouched and nothing is refused.
  json not_object = json::parse("[1]");
  EXPECT_TRUE(RefuseMistypedMembers(not_object).empty());
  EXPECT_EQ(not_object, json::parse("[1]"));
}

// The default record writes 19 keys, omitting the unset report_info and auto_authorize. Converting
// it back overwrites channel_id 1 with 2000 and serializes to the same JSON.
TEST(InstallConfigTest, DefaultRecordWritesNineteenKeys) {
  json j = InstallConfig();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 19u);
  EXPECT_EQ(j["channel_id"], 2000);
  EXPECT_EQ(j["client_type"], -1);
  EXPECT_EQ(j["carousel_image_url"], json::array());
  EXPECT_FALSE(j.contains("report_info"));
  EXPECT_FALSE(j.contains("auto_authorize"));
  InstallConfig back;
  back.channel_id = 1;
  from_json(j, back);
  EXPECT_EQ(json(back), j);
}
}  // namespace
