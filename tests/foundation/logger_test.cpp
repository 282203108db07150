/*
 * Drives the process-wide logger end to end inside a test sysroot. Start opens the named log under
 * the mapped temp folder, LOG and LogStatement add lines, and Stop writes the end banner and ends
 * all writing for the process. Each test reads the file back and checks it against two regexes:
 * kLine for message lines and kBanner for the start and end banners. A counting fmt formatter
 * proves that no argument is formatted while the logger is not running. Further cases cover
 * appending, truncating, folder and link handling, an unopenable file, and many threads or forked
 * processes writing at once.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/special_folders.h"
#include "platform/winpath.h"
#include "support/test_sysroot.h"

// Every test case runs in its own process (ctest), so each one gets a fresh
// process-wide logger.

namespace {

// Bumped by the Counted formatter on each formatting of a Counted argument;
// NothingBeforeStartOrAfterStop reads it to tell whether LOG formatted its arguments at all.
std::atomic<int> g_formats{0};

// An argument that counts how often it is formatted.
struct Counted {};

}  // namespace

// Specializes fmt's formatter at global scope, qualified with fmt::, so that formatting a Counted
// writes the text "counted" through the string_view formatter and counts the call in g_formats.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, fmt::format_context& ctx) const {
    ++g_formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

using testing_support::TestSysroot;

// The 65-character '=' rule that frames each run: two empty lines and this rule come before the
// start banner, and the rule comes again after the end banner.
const std::string kRule(65, '=');
// A message line is a timestamp (month-day hour:minute:second.millis), then
// [thread.pid][function]: message. Groups 7 and 8 are the thread id and pid, 9 is the function,
// and 10 is the message.
const std::regex kLine(R"(\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d)\] \[(\d+)\.(\d+)\]\[([^\]]+)\]: (.*))");
// A banner has the same timestamp and [thread.pid], then "log start" or "log end". Groups 1 and 2
// are the thread id and pid, and group 3 names which banner it is.
const std::regex kBanner(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[(\d+)\.(\d+)\] log (start|end))");

// Windows-style path where the logger is expected to place the velmars_install log under the temp
// special folder; tests turn it into a host path with root.Host.
std::string LogWindowsPath() {
  return platform::winpath::Join(platform::SpecialFolderPath(platform::Folder::kTemp),
                                 "Corvane\\PlayHarbor\\velmars_install.log");
}

// Binary read, so a stray carriage return would show in the text; a file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits on '\n' and drops the separators. Empty lines in the middle are kept, but a final line
// feed adds no empty entry. For example, "\n\nab\n" gives "", "", "ab".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The thread.pid text the logger prints for the calling thread, in the same order as kLine groups
// 7 and 8 and kBanner groups 1 and 2.
std::string Me() { return std::to_string(base::CurrentThreadId()) + "." + std::to_string(::getpid()); }

// A named function, so the function name captured by LOG can be checked against
// "LogFromNamedFunction".
void LogFromNamedFunction() { LOG("from a function {} {}", 42, std::string("text")); }

TEST(Logger, FileLocationAndLineFormat) {
  TestSysroot root;
  // The sysroot maps the temp folder to a path shaped like C:\Users\<name>\AppData\Local\Temp.
  EXPECT_TRUE(std::regex_match(platform::SpecialFolderPath(platform::Folder::kTemp),
                               std::regex(R"(C:\\Users\\[^\\]+\\AppData\\Local\\Temp)")));
  base::Logger& logger = base::Logger::Instance();
  logger.Start("velmars_install", std::ios::app);
  const std::filesystem::path host = root.Host(LogWindowsPath());
  // log_path reports the host path, not the Windows path.
  EXPECT_EQ(std::filesystem::path(logger.log_path()), host);

  LogFromNamedFunction();
  // Inside a lambda the captured function name is "operator()".
  [] { LOG("inside a lambda"); }();
  int value = 7;
  // Largest uint64_t, a negative int and a pointer. The pointer's digits vary, so only its 0x
  // prefix is checked later.
  LOG("types {} {} {} {} {}", true, false, uint64_t{18446744073709551615ull}, -5, static_cast<const void*>(&value));
  LOG("two\nlines");
  // A LogStatement built by hand with an explicit thread id and a SourceLocation whose last field,
  // "Packed", appears as the function name. Calling it with arguments writes the formatted line.
  base::LogStatement statement("packed {} {}", base::CurrentThreadId(), base::SourceLocation{1, 2, "f.cpp", "Packed"});
  statement(1, "two");
  logger.Stop();

  const std::string text = ReadAll(host);
  // A run opens with two line feeds and the rule, which sets it apart from earlier text in an
  // appended file.
  ASSERT_EQ(text.substr(0, 2 + 65 + 1), "\n\n" + kRule + "\n");
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines = Lines(text);
  // There are 12 lines: two empty lines, the rule, the start banner, six message lines (the
  // "two\nlines" message takes two), the end banner and the rule.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kRule);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[3], m, kBanner)) << lines[3];
  EXPECT_EQ(m[1].str() + "." + m[2].str(), Me());
  EXPECT_EQ(m[3].str(), "start");

  struct Expected {
    const char* function;
    const char* message;
  } expected[] = {
      {"LogFromNamedFunction", "from a function 42 text"},
      {"operator()", "inside a lambda"},
      {"TestBody", nullptr},
      {"TestBody", "two"},
  };
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(std::regex_match(lines[4 + i], m, kLine)) << lines[4 + i];
    EXPECT_EQ(m[7].str() + "." + m[8].str(), Me());
    EXPECT_EQ(m[9].str(), expected[i].function);
    if (expected[i].message) {
      EXPECT_EQ(m[10].str(), expected[i].message);
    }
  }
  const std::string types = "types true false 18446744073709551615 -5 0x";
  // Cuts the message after "]: " and compares only its fixed part, up to "0x".
  EXPECT_EQ(lines[6].substr(lines[6].find("]: ") + 3, types.size()), types);
  EXPECT_EQ(lines[8], "lines");  // a message's own line feed is written unchanged
  ASSERT_TRUE(std::regex_match(lines[9], m, kLine)) << lines[9];
  EXPECT_EQ(m[9].str(), "Packed");
  EXPECT_EQ(m[10].str(), "packed 1 two");
  ASSERT_TRUE(std::regex_match(lines[10], m, kBanner)) << lines[10];
  EXPECT_EQ(m[3].str(), "end");
  EXPECT_EQ(lines[11], kRule);
}

// The seconds of the clock TimeText reads. time() reads the kernel's coarse
// clock, which lags it by up to a tick: in the first milliseconds of a
// second the two name different seconds.
time_t LoggerClockSeconds() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

TEST(Logger, TimeText) {
  const std::regex pattern(R"(\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d)\] )");
  // 200 rounds make it likely that some calls fall near a second boundary.
  for (int i = 0; i < 200; ++i) {
    time_t before = LoggerClockSeconds();
    std::string text = base::Logger::TimeText();
    time_t after = LoggerClockSeconds();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, pattern)) << text;
    struct tm local;
    ::localtime_r(&before, &local);
    // If the second turned while TimeText ran, either second could be printed, so that sample is
    // skipped.
    if (before == after) {
      EXPECT_EQ(std::stoi(m[1].str()), local.tm_mon + 1);
      EXPECT_EQ(std::stoi(m[2].str()), local.tm_mday);
      EXPECT_EQ(std::stoi(m[5].str()), local.tm_sec);
    }
  }
}

TEST(Logger, NothingBeforeStartOrAfterStop) {
  TestSysroot root;
  base::Logger& logger = base::Logger::Instance();
  logger.Stop();  // without Start: nothing happens
  LOG("before start {}", Counted{});
  // Zero formats shows that LOG checks whether the logger is running before it formats its
  // arguments.
  EXPECT_EQ(g_formats.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(root.Host(LogWindowsPath())));

  logger.Start("velmars_install", std::ios::app);
  LOG("while running {}", Counted{});
  // While running, the argument is formatted exactly once.
  EXPECT_EQ(g_formats.load(), 1);
  logger.Stop();
  const std::string after_stop = ReadAll(root.Host(LogWindowsPath()));
  EXPECT_FALSE(logger.running());

  LOG("after stop {}", Counted{});
  // A LogStatement called directly after Stop formats nothing either, and Write adds nothing to
  // the file.
  base::LogStatement("statement {}", 1, base::SourceLocation{})(Counted{});
  logger.Write("after stop");
  EXPECT_EQ(g_formats.load(), 1);
  logger.Stop();  // a second Stop does nothing
  logger.Start("velmars_install", std::ios::app);  // cannot reopen
  LOG("after restart {}", Counted{});
  EXPECT_EQ(g_formats.load(), 1);
  // The file is byte for byte the same after Stop, so the later Start opened nothing and wrote
  // nothing.
  EXPECT_EQ(ReadAll(root.Host(LogWindowsPath())), after_stop);
  EXPECT_EQ(after_stop.find("before start"), std::string::npos);
  EXPECT_NE(after_stop.find("while running counted"), std::string::npos);
}

TEST(Logger, SecondStartKeepsTheFirstFile) {
  TestSysroot root;
  base::Logger& logger = base::Logger::Instance();
  logger.Start("velmars_install", std::ios::app);
  // A Start while already running is ignored: the first name keeps the file, and no "other.log"
  // appears.
  logger.Start("other", std::ios::app);
  LOG("one line");
  logger.Stop();
  const std::filesystem::path folder = root.Host(LogWindowsPath()).parent_path();
  EXPECT_FALSE(std::filesystem::exists(folder / "other.log"));
  EXPECT_NE(ReadAll(folder / "velmars_install.log").find("one line"), std::string::npos);
}

TEST(Logger, AppendsToAnEarlierRun) {
  TestSysroot root;
  const std::filesystem::path host = root.Host(LogWindowsPath());
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary) << "earlier run\n";
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  LOG("new run");
  base::Logger::Instance().Stop();
  const std::string text = ReadAll(host);
  // The 12 bytes of earlier text come first, then two line feeds and the rule: append mode keeps
  // the earlier run and separates the new one from it.
  EXPECT_EQ(text.substr(0, 12 + 2 + 65 + 1), "earlier run\n\n\n" + kRule + "\n");
  EXPECT_NE(text.find("new run"), std::string::npos);
}

TEST(Logger, OutputModeWithoutAppendStartsAFreshFile) {
  TestSysroot root;
  const std::filesystem::path host = root.Host(LogWindowsPath());
  std::filesystem::create_directories(host.parent_path());
  // 5000 'o' characters. A run of four can survive only if the file is not truncated.
  std::ofstream(host, std::ios::binary) << std::string(5000, 'o');
  base::Logger::Instance().Start("velmars_install", std::ios::out);
  LOG("fresh");
  base::Logger::Instance().Stop();
  const std::string text = ReadAll(host);
  EXPECT_EQ(text.substr(0, 2 + 65 + 1), "\n\n" + kRule + "\n");
  // No "oooo" remains, so std::ios::out without app truncated the old content.
  EXPECT_EQ(text.find('o' + std::string(3, 'o')), std::string::npos);
}

TEST(Logger, FileInPlaceOfTheFolderIsReplaced) {
  TestSysroot root;
  const std::filesystem::path host = root.Host(LogWindowsPath());
  std::filesystem::create_directories(host.parent_path().parent_path());
  // A regular file sits where the log's folder belongs.
  std::ofstream(host.parent_path(), std::ios::binary) << "not a folder";
  ASSERT_TRUE(std::filesystem::is_regular_file(host.parent_path()));
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  LOG("written");
  base::Logger::Instance().Stop();
  // Start replaced that file with a folder and wrote the log inside it.
  EXPECT_TRUE(std::filesystem::is_directory(host.parent_path()));
  EXPECT_NE(ReadAll(host).find("written"), std::string::npos);
}

// Links where the log or one of its folders belongs lead nowhere: a link
// at the log's own folder is replaced by a folder, a link above it or at
// the file's name leaves the run without a log.
struct LoggerLinkCase {
  // Case name, also used as the suffix of the instantiated test's name.
  std::string name;
  int levels_up;  // 0: the file, 1: its folder, 2: the folder above
  // Whether "a line" is expected in the log at its host path after the run.
  bool logged;
};

// Prints only the name, so gtest messages show the case instead of raw bytes.
void PrintTo(const LoggerLinkCase& c, std::ostream* os) { *os << c.name; }

class LoggerLinkTest : public ::testing::TestWithParam<LoggerLinkCase> {};

TEST_P(LoggerLinkTest, NothingIsWrittenOutside) {
  const LoggerLinkCase& c = GetParam();
  TestSysroot root;
  const std::filesystem::path host = root.Host(LogWindowsPath());
  std::filesystem::path linked = host;
  // Walks up from the log file to the path that is to become a link.
  for (int i = 0; i < c.levels_up; ++i) linked = linked.parent_path();
  // Only the link's parent must exist; the link itself is made below.
  std::filesystem::create_directories(linked.parent_path());
  const std::filesystem::path outside = root.path() / "outside";
  std::filesystem::create_directories(outside);
  const std::filesystem::path outside_file = outside / "velmars_install.log";
  // At the file's place, the link points at an existing file whose content must stay. At a folder
  // place, it points at the empty outside folder.
  if (c.levels_up == 0) {
    std::ofstream(outside_file) << "precious\n";
    std::filesystem::create_symlink(outside_file, linked);
  } else {
    std::filesystem::create_directory_symlink(outside, linked);
  }
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  LOG("a line");
  base::Logger::Instance().Stop();
  if (c.levels_up == 0) {
    EXPECT_EQ(ReadAll(outside_file), "precious\n");
    // The outside folder's first entry is still that same file.
    EXPECT_EQ(std::filesystem::directory_iterator(outside)->path(), outside_file);
  } else {
    // Nothing was created through the folder link.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
  // Only AtTheFolder finds the line at the host path, because that link was replaced by a real
  // folder. In the other cases the host path leads to the untouched outside file or to nothing.
  EXPECT_EQ(ReadAll(host).find("a line") != std::string::npos, c.logged);
}

// The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Places, LoggerLinkTest,
                         ::testing::Values(LoggerLinkCase{"AtTheFile", 0, false},
                                           LoggerLinkCase{"AtTheFolder", 1, true},
                                           LoggerLinkCase{"AtTheFolderAbove", 2, false}),
                         [](const ::testing::TestParamInfo<LoggerLinkCase>& info) { return info.param.name; });

TEST(Logger, UnopenableFileDropsLinesQuietly) {
  TestSysroot root;
  const std::filesystem::path host = root.Host(LogWindowsPath());
  std::filesystem::create_directories(host);  // a folder where the file belongs
  base::Logger& logger = base::Logger::Instance();
  logger.Start("velmars_install", std::ios::app);
  // Start still reports running even though the file could not be opened.
  EXPECT_TRUE(logger.running());
  LOG("dropped");
  logger.Stop();
  EXPECT_FALSE(logger.running());
  EXPECT_TRUE(std::filesystem::is_directory(host));
  // Nothing was written inside the folder that stands in the file's place.
  EXPECT_TRUE(std::filesystem::is_empty(host));
}

TEST(Logger, BurstFromFourThreadsThenStopLosesNothing) {
  TestSysroot root;
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 2500;
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) LOG("burst {} {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  base::Logger::Instance().Stop();

  std::vector<std::string> lines = Lines(ReadAll(root.Host(LogWindowsPath())));
  // Three header lines (two empty lines and the rule), the start banner, every burst line, then
  // the end banner and the closing rule.
  ASSERT_EQ(lines.size(), 3u + 1u + kThreads * kLinesPerThread + 2u);
  std::vector<int> next(kThreads, 0);
  std::smatch m;
  // Skips the four header lines and the last two lines.
  for (size_t i = 4; i < lines.size() - 2; ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(m[10].str().c_str(), "burst %d %d", &t, &n), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[t]) << "thread " << t;  // each thread's lines in order
    next[t] = n + 1;
  }
  // Each thread reached its last number, so no line was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread);
  ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], m, kBanner));
  EXPECT_EQ(m[3].str(), "end");
  EXPECT_EQ(lines.back(), kRule);
}

// Installer processes share the log; each line must land whole.
TEST(Logger, ConcurrentProcessesNeverInterleaveWithinALine) {
  TestSysroot root;
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kLines = 1500;
  const std::string payload(300, 'x');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child starts its own logger on the same file and leaves through _exit, which skips the
    // static destructors and gtest teardown copied from the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      base::Logger::Instance().Start("velmars_install", std::ios::app);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&payload, t] {
          for (int i = 0; i < kLines; ++i) LOG("proc {} {} {} end", t, i, payload);
        });
      }
      for (auto& th : threads) th.join();
      base::Logger::Instance().Stop();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that failed before _exit(0) is caught here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<std::string> lines = Lines(ReadAll(root.Host(LogWindowsPath())));
  std::map<std::string, int> next;  // "pid/thread" -> next line number
  std::map<std::string, int> banners;
  const std::string tail = " " + payload + " end";
  std::smatch m;
  for (const std::string& line : lines) {
    // Empty lines and rules come from each child's header and footer.
    if (line.empty() || line == kRule) continue;
    if (std::regex_match(line, m, kBanner)) {
      // Keyed by pid and banner kind; each child must leave exactly one start banner and one end
      // banner.
      ++banners[m[2].str() + " " + m[3].str()];
      continue;
    }
    // A line mixed with another process's output would fail kLine or lose the full payload-and-"
    // end" tail checked below.
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 200);
    const std::string message = m[10].str();
    ASSERT_GE(message.size(), tail.size());
    ASSERT_EQ(message.substr(message.size() - tail.size()), tail);
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "proc %d %d", &t, &i), 2);
    // Keyed by pid and the thread index from the message, so each writer's sequence is checked on
    // its own.
    std::string key = m[8].str() + "/" + std::to_string(t);
    EXPECT_EQ(i, next[key]) << key;
    next[key] = i + 1;
  }
  // Eight writers, each with all 1500 lines in order.
  EXPECT_EQ(next.size(), static_cast<size_t>(kProcesses * kThreads));
  for (const auto& [key, n] : next) EXPECT_EQ(n, kLines) << key;
  for (pid_t pid : children) {
    EXPECT_EQ(banners[std::to_string(pid) + " start"], 1);
    EXPECT_EQ(banners[std::to_string(pid) + " end"], 1);
  }
}

}  // namespace
