/*
 * Tests the feedback tool: the error-code tag built from the global config, the clipboard text for
 * a diagnosis, the web-URL filter, the feedback page URL, and the opening of links and pages
 * through a configured opener program. FeedbackPageTest checks the URL builder against fixed facts
 * and against this machine's facts. FeedbackToolTest runs the tool end to end, with an echo
 * program as opener, the file fallback as clipboard and a fake log service receiving diagnosis
 * uploads. GConfig and MultiInst are process-wide singletons, so each fixture sets them in SetUp
 * and resets them afterwards. Diagnosis uploads are awaited before a test ends.
 */
#include "tool/feedback/feedback_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/feedback/diagnosis/upload.h"
#include "foundation/machine_id.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "platform/clipboard.h"
#include "platform/url_opener.h"
#include "support/fake_gateway_fixture.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuildDir;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadToolFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tag is "code-" and the error code, then the four detail codes after "-d0-" to "-d3-", in
// signed decimal. So -1 shows as "d1--1", with a double dash, and both int32 extremes print in
// full.
TEST(ErrorCodeTagTest, FiveSignedCodes) {
  struct Case {
    int32_t codes[5];
    const char* expected;
  } cases[] = {
      {{0, 0, 0, 0, 0}, "code-0-d0-0-d1-0-d2-0-d3-0"},
      {{103, 7, -1, 2147483647, -2147483647 - 1}, "code-103-d0-7-d1--1-d2-2147483647-d3--2147483648"},
  };
  // GConfig is process-wide, so the codes set here persist for later tests; FeedbackToolTest sets
  // error_code and detail_code_0 again in its SetUp.
  GConfig& config = GConfig::Instance();
  for (const auto& c : cases) {
    config.error_code = c.codes[0];
    config.detail_code_0 = c.codes[1];
    config.detail_code_1 = c.codes[2];
    config.detail_code_2 = c.codes[3];
    config.detail_code_3 = c.codes[4];
    EXPECT_EQ(feedback::FormatErrorCodeTag(), c.expected);
  }
}

TEST(ClipboardTextTest, PathChannelAndTag) {
  // Three parts joined by newlines: the path after "Diagnosis Path: ", the channel id in decimal,
  // then the tag. An empty path and tag keep both labels and leave a trailing newline, and the
  // largest uint32 prints unsigned.
  EXPECT_EQ(feedback::DiagnosisClipboardText("playharbor/diagnosis/2025/03/05/id/1.7z", 3101, "code-0-d0-0-d1-0-d2-0-d3-0"),
            "Diagnosis Path: playharbor/diagnosis/2025/03/05/id/1.7z\nChannel Id: 3101\ncode-0-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(feedback::DiagnosisClipboardText("", 4294967295u, ""), "Diagnosis Path: \nChannel Id: 4294967295\n");
}

// Only the http and https schemes pass, matched without regard to case. A missing "://", a newline
// inside the URL, an empty string or an option-like string all fail, so none of them reaches the
// opener's argv.
TEST(WebUrlTest, OnlyHttpAndHttps) {
  struct Case {
    const char* url;
    bool expected;
  } cases[] = {
      {"https://support.example/product/1?a=b", true}, {"http://chirp.example/group", true},
      {"HTTPS://x.example", true},                      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},                   {"https//x", false},
      {"https://x.example/\nsecond", false},            {"", false},
      {"--help", false},                                {"ftp://x.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsWebUrl(c.url), c.expected) << c.url;
}

// 32 hex characters; the page nickname takes the last four, "cdef".
const char kId[] = "0123456789abcdef0123456789abcdef";

// Fixed hardware and version facts, so the URL built from them can be compared as a whole string.
feedback::FeedbackPageFacts Facts() {
  feedback::FeedbackPageFacts facts;
  facts.cpu_brand = "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz";
  facts.adapter_names = {"Intel Corporation Device 9BC5", "NVIDIA Corporation Device 2484"};
  facts.memory_gib = 15;
  facts.main_version = "5.1.0.2";
  facts.client_version = "5.1.0.7";
  facts.os_version = "10.0.19045";
  return facts;
}

class FeedbackPageTest : public ::testing::Test {
 protected:
  // Gives the page builder its host, asset host and product number. Without support_product_number
  // the path carries 10422 instead, as FeedbackToolTest shows.
  void SetUp() override {
    sysroot_.WriteJson("settings.json", {{"support_host", "support.example"},
                                         {"support_asset_host", "assets.example"},
                                         {"support_product_number", 4711}});
  }
  testing_support::TestSysroot sysroot_;
};

TEST_F(FeedbackPageTest, KeysInOrderWithValuesAsTheyAre) {
  EXPECT_EQ(feedback::BuildFeedbackPageUrl(Facts(), kId, "velmars-install", "code-0-d0-0-d1-0-d2-0-d3-0", "",
                                           "3.0.100.1"),
            "https://support.example/product/4711?nickname=隐士cdef"
            "&avatar=\"https://assets.example/static/desktop/img/products/def-product-logo.png\""
            "&openid=0123456789abcdef0123456789abcdef"
            "&clientInfo=Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz|Intel Corporation Device 9BC5;NVIDIA Corporation "
            "Device 2484|15"
            "&clientVersion=3.0.100.1&osVersion=windows|10.0.19045"
            "&customInfo=velmars-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0");
}

TEST_F(FeedbackPageTest, ValueVariants) {
  auto query = [](const std::string& url, const std::string& key) {
    size_t at = url.find("&" + key + "=");
    if (at == std::string::npos) at = url.find("?" + key + "=");
    if (at == std::string::npos) return std::string("<none>");
    size_t start = at + key.size() + 2;
    size_t end = url.find('&', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  feedback::FeedbackPageFacts facts = Facts();
  facts.adapter_names.clear();
  // A two-character id is used whole. With no adapters the middle field of clientInfo is empty,
  // giving "||". With no explicit version, clientVersion falls back to the main version, the
  // client version and a fixed word.
  std::string url = feedback::BuildFeedbackPageUrl(facts, "ab", "", "", "extra", "");
  EXPECT_EQ(query(url, "nickname"), "隐士ab");
  EXPECT_EQ(query(url, "clientInfo"), "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz||15");
  EXPECT_EQ(query(url, "clientVersion"), "5.1.0.2|5.1.0.7|Corvane");
  EXPECT_EQ(query(url, "customInfo"), "null|null|extra|null|null|0");
  // This machine's facts fill the same shape.
  testing_support::TestSysroot sysroot;
  // The overload without facts reads them from the machine and from MultiInst. MultiInst is
  // therefore initialised first and reset afterwards, so no state carries over.
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\Application\\5.1.0.2\\PlayHarborInstaller.exe");
  // The test sysroot's facts give the os version 10.0.19045. The third string "t" is the second
  // customInfo field here, because this overload takes one string less.
  std::string live = feedback::BuildFeedbackPageUrl(kId, "velmars-install", "t", "", "");
  EXPECT_EQ(query(live, "osVersion"), "windows|10.0.19045");
  EXPECT_EQ(query(live, "customInfo"), "velmars-install|t|null|null|null|0");
  MultiInst::Instance().ResetForTesting();
}

// A machine with the product environment, no display (the clipboard is the
// file fallback), the echo program as the page opener and a local log
// service for the diagnoses the tool starts.
class FeedbackToolTest : public ::testing::Test {
 protected:
  // Order matters here: the echo output path, the journal script and the log service must exist
  // before settings.json names them, and MultiInst and GConfig are set last.
  void SetUp() override {
    ::unsetenv("DISPLAY");
    // The opener may run as another user: a folder everyone may write.
    shared_ = sysroot_.path().parent_path() / ("feedback-" + std::to_string(::getpid()));
    // The folder name carries the pid, so concurrent test processes do not share it.
    fs::create_directories(shared_);
    ::chmod(shared_.c_str(), 0777);
    // argv_echo writes its argv and uid as JSON to the path in ARGV_ECHO_OUT; Opened waits for
    // this file to appear.
    echo_ = shared_ / "echo.json";
    ::setenv("ARGV_ECHO_OUT", echo_.c_str(), 1);
    // VELMARS_JOURNALCTL points diagnoses at this script, which exits 0 at once, so log collection
    // gets no journal output and does not wait.
    journal_ = sysroot_.path() / "journalctl";
    std::ofstream(journal_) << "#!/bin/sh\nexit 0\n";
    ::chmod(journal_.c_str(), 0755);
    ::setenv("VELMARS_JOURNALCTL", journal_.c_str(), 1);
    // Diagnoses started by the tool read user_name from these facts.
    sysroot_.WriteJson("facts.json", {{"user_name", "tester"}});
    // The gateway answers POSTs to /upload/callback_log with status 200. settings.json below names
    // it as log_host, together with its CA file, so that HTTPS to it is trusted.
    testing_support::FakeGateway::Options options;
    options.point_settings = false;
    options.name = "log-service";
    service_ = std::make_unique<testing_support::FakeGateway>(
        sysroot_, nlohmann::json{{"/upload/callback_log", {{"status", 200}}}}, options);
    // url_opener is an argv list: the echo program plus "--new-tab", with the URL appended as one
    // more element.
    sysroot_.WriteJson("settings.json",
                       {{"url_opener", {(BuildDir() / "tests/tools/proc_probe/argv_echo").string(), "--new-tab"}},
                        {"support_host", "support.example"},
                        {"log_host", service_->host()},
                        {"ca_file", service_->certificates().ca_cert.string()}});
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\Application\\5.1.0.2\\PlayHarborInstaller.exe");
    // Zeroed codes make the tag "code-0-d0-0-d1-0-d2-0-d3-0". The install version is what the page
    // puts into clientVersion.
    GConfig::Instance().error_code = 0;
    GConfig::Instance().detail_code_0 = 0;
    GConfig::Instance().install_config.version = "3.0.100.1";
  }
  void TearDown() override {
    // An upload still running when the process ends would crash its exit.
    EXPECT_TRUE(feedback::WaitForDiagnosisUploads(std::chrono::seconds(60)));
    ::unsetenv("ARGV_ECHO_OUT");
    ::unsetenv("VELMARS_JOURNALCTL");
    // Removing the shared folder also removes echo.json, so the next test starts without an opener
    // record.
    MultiInst::Instance().ResetForTesting();
    fs::remove_all(shared_);
  }

  // The opener's record, once it has run (null when it did not run in time).
  nlohmann::json Opened() {
    if (!testing_support::WaitUntil([&] { return fs::exists(echo_); }, std::chrono::seconds(10))) return nullptr;
    return nlohmann::json::parse(ReadToolFile(echo_));
  }
  // Waits for the uploads of the diagnoses started, so that none is still
  // running when the machine goes.
  void WaitForUploads(size_t n) {
    // Counts the requests the log service received; callers pass the number of diagnoses they
    // started.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return service_->Requests().size() >= n; }, std::chrono::seconds(60)));
  }

  testing_support::TestSysroot sysroot_;
  fs::path shared_, echo_, journal_;
  std::unique_ptr<testing_support::FakeGateway> service_;
};

// The URL, with its space, ';' and "$(...)", arrives as one argv element exactly as given, so the
// opener gets no shell. With the diagnosis flag false, nothing goes to the clipboard.
TEST_F(FeedbackToolTest, LinkOpenedWithAnArgvAndClipboardUntouchedWithoutDiagnosis) {
  feedback::OpenFeedbackLink("http://chirp.example/group/link?_wv=1027&k=a b;$(reboot)", false);
  nlohmann::json opened = Opened();
  ASSERT_FALSE(opened.is_null());
  EXPECT_EQ(opened["argv"], nlohmann::json({(BuildDir() / "tests/tools/proc_probe/argv_echo").string(), "--new-tab",
                                            "http://chirp.example/group/link?_wv=1027&k=a b;$(reboot)"}));
  EXPECT_EQ(platform::clipboard::ReadFallbackText(), "");
}

// None of these links is http or https, so no opener runs. The 300 ms pause gives any opener that
// did start time to write its record before the check.
TEST_F(FeedbackToolTest, OtherSchemesAreNotOpened) {
  for (const char* link : {"file:///etc/shadow", "javascript:alert(1)", "--version", "smb://host/share"}) {
    feedback::OpenFeedbackLink(link, false);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(echo_));
}

// With a diagnosis, the remote path of the started upload goes on the clipboard with channel id
// 2000 and the tag built from error code 103 and detail code 5.
TEST_F(FeedbackToolTest, LinkWithDiagnosisPutsItsPathOnTheClipboard) {
  GConfig::Instance().error_code = 103;
  GConfig::Instance().detail_code_0 = 5;
  feedback::OpenFeedbackLink("https://chirp.example/g", true);
  std::string text = platform::clipboard::ReadFallbackText();
  std::string prefix = "Diagnosis Path: playharbor/diagnosis/";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // 16 is the length of "Diagnosis Path: ", so this cuts out the remote path up to the first
  // newline.
  std::string remote = text.substr(16, text.find('\n') - 16);
  // The machine id appears as a folder of its own in the remote path.
  EXPECT_NE(remote.find("/" + base::zwyz_guid::GetGuid() + "/"), std::string::npos);
  EXPECT_EQ(text.substr(text.find('\n')), "\nChannel Id: 2000\ncode-103-d0-5-d1-0-d2-0-d3-0");
  EXPECT_FALSE(Opened().is_null());
  WaitForUploads(1);
  // The upload uses the same remote path that was put on the clipboard.
  EXPECT_EQ(service_->Requests()[0]["path"], "/upload/callback_log?remote_path=" + remote);
}

// Without a diagnosis, the second customInfo field is the error tag. With one, that field is the
// remote path instead, and the path also goes on the clipboard. The product number is 10422
// because this fixture's settings.json has none.
TEST_F(FeedbackToolTest, PageCarriesTheErrorTagOrTheRemotePath) {
  feedback::OpenFeedbackPage(false);
  nlohmann::json opened = Opened();
  ASSERT_FALSE(opened.is_null());
  std::string url = opened["argv"].back();
  EXPECT_EQ(url.rfind("https://support.example/product/10422?nickname=", 0), 0u) << url;
  EXPECT_NE(url.find("&clientVersion=3.0.100.1&"), std::string::npos) << url;
  EXPECT_NE(url.find("&customInfo=velmars-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0"), std::string::npos);
  EXPECT_EQ(platform::clipboard::ReadFallbackText(), "");

  // The first record is removed so that Opened waits for the second run instead of reading the old
  // file.
  fs::remove(echo_);
  feedback::OpenFeedbackPage(true);
  opened = Opened();
  ASSERT_FALSE(opened.is_null());
  url = opened["argv"].back();
  std::string text = platform::clipboard::ReadFallbackText();
  std::string remote = text.substr(16, text.find('\n') - 16);
  EXPECT_EQ(remote.rfind("playharbor/diagnosis/", 0), 0u);
  EXPECT_NE(url.find("&customInfo=velmars-install|" + remote + "|null|null|null|0"), std::string::npos) << url;
  WaitForUploads(1);
}

// While another Clipboard holds the clipboard open, the copy gives up without error and "kept"
// stays. Once that clipboard is closed, the same call writes the diagnosis text.
TEST_F(FeedbackToolTest, BusyClipboardFailsQuietly) {
  platform::clipboard::Clipboard other;
  ASSERT_EQ(other.Open(), 0u);
  ASSERT_EQ(other.SetText("kept"), 0u);
  feedback::CopyDiagnosisInfoToClipboard("playharbor/diagnosis/x.7z", "code-0-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(platform::clipboard::ReadFallbackText(), "kept");
  other.Close();
  feedback::CopyDiagnosisInfoToClipboard("playharbor/diagnosis/x.7z", "code-0-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(platform::clipboard::ReadFallbackText(),
            "Diagnosis Path: playharbor/diagnosis/x.7z\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0");
}

// Needs root to change user. With SUDO_UID and SUDO_GID set, the opener runs under that uid, which
// the echo record shows. The variables are cleared before the asserts, so a failure does not leave
// them set.
TEST_F(FeedbackToolTest, UnderSudoThePageOpensAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);
  feedback::OpenFeedbackLink("https://support.example/x", false);
  nlohmann::json opened = Opened();
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ASSERT_FALSE(opened.is_null());
  EXPECT_EQ(opened["uid"], 65534);
}

// OpenWebUrl returns 2 when the opener program does not exist, and 87 when the opener list is
// empty.
TEST_F(FeedbackToolTest, MissingOpenerProgram) {
  sysroot_.WriteJson("settings.json", {{"url_opener", "no-such-opener-program"}});
  EXPECT_EQ(platform::OpenWebUrl("https://support.example/"), 2u);
  sysroot_.WriteJson("settings.json", {{"url_opener", nlohmann::json::array()}});
  EXPECT_EQ(platform::OpenWebUrl("https://support.example/"), 87u);
}

}  // namespace
