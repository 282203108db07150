/*
 * Tests the diagnosis upload: the remote path, the archive path and the upload URL, the multipart
 * POST of an archive to a local HTTPS log service, and StartDiagnosisUpload. That function
 * collects logs into a 7z archive, uploads it on a background thread and removes it afterwards.
 * The fixture fixes the time zone and routes the diagnosis clocks to its own wall_ and steady_
 * fields, so tests move time by changing those fields. Background uploads are shared process
 * state: TearDown waits for them before the clock hook and MultiInst are reset. The last test runs
 * a child process to show that exiting during a diagnosis leaves no files behind.
 */
#include "common/feedback/diagnosis/upload.h"

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "foundation/machine_id.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "support/child_process.h"
#include "support/fake_gateway_fixture.h"
#include "support/holding_listener.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeGateway;

// 2025-03-05 10:30:00 UTC in 100-ns units since 1970.
constexpr uint64_t kMarch5 = 1741170600ull * 10000000ull;

// Whole file as bytes; a file that cannot be opened gives an empty string.
std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file part of a multipart body.
std::string FilePart(const std::string& body) {
  // The part starts after the blank line "\r\n\r\n" that follows name="file", and ends at the last
  // "\r\n--", the closing boundary. Any missing marker gives an empty string.
  size_t name = body.find("name=\"file\"");
  if (name == std::string::npos) return "";
  size_t start = body.find("\r\n\r\n", name);
  if (start == std::string::npos) return "";
  start += 4;
  size_t boundary_start = body.rfind("\r\n--");
  if (boundary_start == std::string::npos || boundary_start < start) return "";
  return body.substr(start, boundary_start - start);
}

// A machine with the product environment, UTC, fixed clocks and a local
// HTTPS log service.
class UploadTest : public ::testing::Test {
 protected:
  // UTC makes the local date of kMarch5 the same on every host, so FormatLocalDate and the remote
  // path can be compared as fixed strings.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    sysroot_.WriteJson("facts.json", {{"user_name", "tester"}});
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\Application\\5.1.0.2\\PlayHarborInstaller.exe");
    journal_ = sysroot_.path() / "journalctl";
    std::ofstream(journal_) << "#!/bin/sh\nexit 0\n";
    ::chmod(journal_.c_str(), 0755);
    ::setenv("VELMARS_JOURNALCTL", journal_.c_str(), 1);
    FakeGateway::Options options;
    options.point_settings = false;
    options.name = "log-service";
    // The service first replies 200; PointSettings then names it as log_host, with its CA file.
    service_ = std::make_unique<FakeGateway>(sysroot_, Replies(200), options);
    // Gives a test host other than the service, so the tests show which host is chosen with and
    // without the debug switch.
    PointSettings("127.0.0.1:1");
    // The code under test reads wall_ and steady_ through these lambdas, which capture this. They
    // must be unhooked in TearDown, before the fixture is destroyed.
    feedback::SetDiagnosisClockForTesting({[this] { return wall_; }, [this] { return steady_; }});
  }
  void TearDown() override {
    // No upload thread may outlive the machine and the service it uses.
    EXPECT_TRUE(feedback::WaitForDiagnosisUploads(std::chrono::seconds(60)));
    feedback::SetDiagnosisClockForTesting({});
    ::unsetenv("VELMARS_JOURNALCTL");
    MultiInst::Instance().ResetForTesting();
  }

  static nlohmann::json Replies(int status) { return {{"/upload/callback_log", {{"status", status}}}}; }

  void PointSettings(const std::string& test_host) {
    // Rewrites settings.json entirely, so any keys written earlier are dropped.
    sysroot_.WriteJson("settings.json", {{"log_host", service_->host()},
                                         {"log_test_host", test_host},
                                         {"ca_file", service_->certificates().ca_cert.string()}});
  }

  std::string Archive(const std::string& content) {
    // Writes the content as a.7z into the installer temp root on the host, and returns the path as
    // the code under test sees it.
    std::string path = MultiInst::Instance().GetTempDirectory(TempDirectory::Root) + "a.7z";
    std::ofstream(sysroot_.Host(path), std::ios::binary) << content;
    return path;
  }

  testing_support::TestSysroot sysroot_;
  fs::path journal_;
  std::unique_ptr<FakeGateway> service_;
  uint64_t wall_ = kMarch5;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

// The remote path is the product folder, the local date as yyyy/mm/dd, the machine id, and the
// given name plus ".7z". The archive path is the temp root plus "PlayHarborDiagnosis-<name>.7z".
TEST_F(UploadTest, RemotePathArchiveAndUrl) {
  std::string id = base::zwyz_guid::GetGuid();
  EXPECT_EQ(feedback::FormatLocalDate(), "2025/03/05");
  EXPECT_EQ(feedback::DiagnosisRemotePath("17411706000000000"),
            "playharbor/diagnosis/2025/03/05/" + id + "/17411706000000000.7z");
  EXPECT_EQ(feedback::DiagnosisArchivePath("42"),
            MultiInst::Instance().GetTempDirectory(TempDirectory::Root) + "PlayHarborDiagnosis-42.7z");
  EXPECT_EQ(feedback::DiagnosisUploadUrl("playharbor/diagnosis/x/1.7z"),
            "https://" + service_->host() + "/upload/callback_log?remote_path=playharbor/diagnosis/x/1.7z");
  // The registry switch of API debug mode chooses the test host.
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, MultiInst::Instance().registry_key(), "api_debug_mode", 1));
  PointSettings("log-test.example:8443");
  EXPECT_EQ(feedback::DiagnosisUploadUrl("p/1.7z"), "https://log-test.example:8443/upload/callback_log?remote_path=p/1.7z");
}

TEST_F(UploadTest, WallClockUnitsSince1970) {
  // Back to the real clock. The units are 100 ns since 1970, so dividing by 10^7 gives seconds,
  // within 2 of time().
  feedback::SetDiagnosisClockForTesting({});
  uint64_t units = feedback::WallClockUnits();
  uint64_t seconds = static_cast<uint64_t>(::time(nullptr));
  EXPECT_NEAR(static_cast<double>(units / 10000000ull), static_cast<double>(seconds), 2.0);
}

// Statuses below 400 count as success and are not logged. 400 and above are logged with error code
// 0 and the HTTP code.
TEST_F(UploadTest, HttpCodesBelow400Succeed) {
  base::Logger::Instance().Start("velmars_install", std::ios_base::app);
  std::string archive = Archive("7z-bytes");
  struct Case {
    int status;
    bool expected;
  } cases[] = {{200, true}, {204, true}, {399, true}, {400, false}, {503, false}};
  for (const auto& c : cases) {
    service_->SetReplies(Replies(c.status));
    EXPECT_EQ(feedback::Upload("playharbor/diagnosis/r.7z", archive), c.expected) << c.status;
  }
  ASSERT_TRUE(base::Logger::Instance().WaitWritten(std::chrono::seconds(5)));
  std::string log = Read(base::Logger::Instance().log_path());
  EXPECT_NE(log.find("[Upload]: upload diagnosis fail, error code [0], http code [400]"), std::string::npos) << log;
  EXPECT_NE(log.find("[Upload]: upload diagnosis fail, error code [0], http code [503]"), std::string::npos);
  EXPECT_EQ(log.find("http code [399]"), std::string::npos);
  // The multipart request carries the whole file as the part "file".
  auto requests = service_->Requests();
  // Five cases and five requests: each upload is a single POST, with no retry.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/upload/callback_log?remote_path=playharbor/diagnosis/r.7z");
  EXPECT_EQ(FilePart(FakeGateway::Body(requests[0])), "7z-bytes");
  base::Logger::Instance().Stop();
}

TEST_F(UploadTest, TransferErrorFailsAndMissingArchiveSendsNothing) {
  base::Logger::Instance().Start("velmars_install", std::ios_base::app);
  // A missing archive fails before any request is made.
  EXPECT_FALSE(feedback::Upload("p/1.7z", "C:\\nothing\\here.7z"));
  EXPECT_TRUE(service_->Requests().empty());
  // A server whose certificate the machine does not trust: a transfer error.
  sysroot_.WriteJson("settings.json", {{"log_host", service_->host()}});
  EXPECT_FALSE(feedback::Upload("p/1.7z", Archive("x")));
  ASSERT_TRUE(base::Logger::Instance().WaitWritten(std::chrono::seconds(5)));
  std::string log = Read(base::Logger::Instance().log_path());
  EXPECT_NE(log.find("upload diagnosis fail, error code [60], http code [0]"), std::string::npos) << log;
  base::Logger::Instance().Stop();
}

TEST_F(UploadTest, StartCollectsAndUploadsOnceAMinute) {
  const std::string temp = MultiInst::Instance().GetTempDirectory(TempDirectory::Root);
  // The installer log is expected inside the archive. The hard link below shares its data with a
  // file outside the temp folder and is expected to be left out.
  std::ofstream(sysroot_.Host(temp + "velmars_install.log")) << "install log line\n";
  // A second name of a private file, planted among the logs.
  std::ofstream(sysroot_.path() / "private.txt") << "PRIVATE";
  fs::create_hard_link(sysroot_.path() / "private.txt", sysroot_.Host(temp + "launcher.log"));
  // The first start runs a diagnosis; the name in its remote path is the wall clock value in
  // 100-ns units.
  std::string first = feedback::StartDiagnosisUpload();
  std::string t = std::to_string(kMarch5);
  EXPECT_EQ(first, "playharbor/diagnosis/2025/03/05/" + base::zwyz_guid::GetGuid() + "/" + t + ".7z");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return service_->Requests().size() == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(feedback::WaitForDiagnosisUploads(std::chrono::seconds(60)));

  // 59 seconds later: a path of its own, nothing collected or sent.
  steady_ += std::chrono::seconds(59);
  // 590000000 units of 100 ns are 59 s, which keeps wall_ in step with steady_.
  wall_ += 590000000ull;
  // Within the minute, a new path is still returned, but nothing is collected, archived or sent.
  std::string second = feedback::StartDiagnosisUpload();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.substr(second.rfind('/') + 1), std::to_string(wall_) + ".7z");
  // 1.5 s gives any upload that did start time to reach the service before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(service_->Requests().size(), 1u);
  EXPECT_FALSE(fs::exists(sysroot_.Host(feedback::DiagnosisArchivePath(std::to_string(wall_)))));

  auto request = service_->Requests()[0];
  EXPECT_EQ(request["path"], "/upload/callback_log?remote_path=" + first);
  bool multipart = false;
  // Finds the Content-Type header and checks that it names a multipart form with a boundary.
  for (const auto& h : request["headers"]) {
    if (h[0] == "Content-Type") multipart = h[1].get<std::string>().rfind("multipart/form-data; boundary=", 0) == 0;
  }
  EXPECT_TRUE(multipart);
  // The uploaded bytes: a 7z with the report and the installer's log, but
  // not the hard-linked file. The archive does not stay behind.
  EXPECT_FALSE(fs::exists(sysroot_.Host(feedback::DiagnosisArchivePath(t))));
  std::string uploaded = FilePart(FakeGateway::Body(request));
  fs::path copy = sysroot_.path() / "uploaded.7z";
  std::ofstream(copy, std::ios::binary) << uploaded;
  std::string listing;
  // Lists the archive with 7zz in technical format. The report is stored as diagnosis.log, and the
  // installer log under a "[temp-install]" prefix.
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/7zz", "l", "-ba", "-slt", copy.string()}, &listing), 0);
  EXPECT_NE(listing.find("Path = diagnosis.log"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Path = [temp-install]velmars_install.log"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("launcher.log"), std::string::npos) << listing;

  // 60 seconds after the first start: a new diagnosis, whose upload fails;
  // its archive goes all the same.
  service_->SetReplies(Replies(503));
  // One more second makes 60 s since the first start, so this start runs a new diagnosis; the 503
  // reply makes its upload fail.
  steady_ += std::chrono::seconds(1);
  wall_ += 10000000ull;
  std::string third = feedback::StartDiagnosisUpload();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return service_->Requests().size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(service_->Requests()[1]["path"], "/upload/callback_log?remote_path=" + third);
  EXPECT_TRUE(feedback::WaitForDiagnosisUploads(std::chrono::seconds(60)));
  // The archive is removed even after the failed upload: no entry in the temp root starts with
  // "PlayHarborDiagnosis".
  for (const auto& e : fs::directory_iterator(sysroot_.Host(temp))) {
    EXPECT_NE(e.path().filename().string().rfind("PlayHarborDiagnosis", 0), 0u) << e.path();
  }
}

// Files and folders of diagnoses (archives, work folders) under `root`.
std::vector<fs::path> DiagnosisLeftovers(const fs::path& root) {
  // Walks with an error_code, so a missing root or an unreadable entry ends the walk instead of
  // throwing.
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind("PlayHarborDiagnosis", 0) == 0) found.push_back(it->path());
  }
  return found;
}

// A process that leaves while its diagnosis is still running, through the
// installer's exit wait and quick_exit, leaves neither the archive nor the
// work folder: whether the upload is held by the log service or the
// collection still waits on the journal.
TEST_F(UploadTest, ExitWithADiagnosisStillRunningLeavesNothing) {
  // Each case rewrites the journal script. In the collecting case it touches "started" and then
  // waits for "release". Otherwise it exits at once, and the diagnosis stays held in the upload.
  struct Case {
    const char* name;
    bool collecting;  // held in the journal export, else in the upload
  } cases[] = {{"upload held", false}, {"collection running", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path flags = sysroot_.path() / (c.collecting ? "collecting" : "uploading");
    fs::create_directories(flags);
    std::ofstream(journal_) << "#!/bin/sh\n"
                            << (c.collecting ? "touch '" + (flags / "started").string() + "'\n" +
                                                   "while [ ! -e '" + (flags / "release").string() +
                                                   "' ]; do sleep 0.05; done\n"
                                             : std::string())
                            << "exit 0\n";
    // The log service takes the connection and never answers; its limits
    // are far off.
    testing_support::HoldingListener log_service;
    sysroot_.WriteJson("settings.json",
                       {{"log_host", "127.0.0.1:" + std::to_string(log_service.port())}, {"timing_scale", 100}});
    const fs::path go = flags / "go";
    const fs::path out = flags / "tool.txt";
    // Runs the diagnosis_exit program with "200" and the go file; its output goes to tool.txt,
    // which is printed if the exit code differs.
    testing_support::ChildProcess tool(
        {(testing_support::BuildDir() / "tests/tools/diagnosis_exit/diagnosis_exit").string(), "200", go.string()},
        out.string());
    ASSERT_TRUE(tool.started());
    // Before the child is let go, the test confirms the diagnosis is in flight: during collection
    // the work folder exists, and once the listener has accepted the connection the .7z archive
    // exists.
    if (c.collecting) {
      ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(flags / "started"); }, std::chrono::seconds(60)));
      EXPECT_FALSE(DiagnosisLeftovers(sysroot_.path()).empty());  // the work folder
    } else {
      ASSERT_TRUE(testing_support::WaitUntil([&] { return log_service.accepted() > 0; }, std::chrono::seconds(60)));
      bool archive = false;
      for (const auto& p : DiagnosisLeftovers(sysroot_.path())) archive |= p.extension() == ".7z";
      EXPECT_TRUE(archive);
    }
    // Creating go lets the child exit; it must end with status 3 and leave neither archive nor
    // work folder.
    std::ofstream(go).close();
    EXPECT_EQ(tool.Wait(std::chrono::seconds(60)), 3) << Read(out);
    EXPECT_EQ(DiagnosisLeftovers(sysroot_.path()), std::vector<fs::path>{});
    // The release file ends the journal script's wait loop, which may still be running after the
    // child has gone.
    std::ofstream(flags / "release").close();
  }
}

}  // namespace
