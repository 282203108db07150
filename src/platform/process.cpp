/*
 * Process services for the machine on Linux. Spawn resolves a program, builds a LaunchSpec that
 * carries VELMARS_SYSROOT, and wraps the launched child in a Process. A Process is also made by
 * Open, for any pid. Reap is the only place that marks a process ended; Wait and ExitCode both go
 * through it, using a pidfd when one exists and waitpid or kill otherwise. FindProcessesByName
 * scans /proc, keeping only processes of allowed users whose environment points to the same
 * sysroot as ours. The remaining functions read CPU times, memory, the clock and the locale.
 */
#include "platform/thread.h"
#include "platform/process.h"

#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_launch.h"
#include "platform/invoking_user.h"
#include "platform/special_folders.h"
#include "platform/sysroot.h"
#include "platform/winpath.h"

namespace platform::proc {

struct ProcessFactory {
  // A friend of Process, so it can call the private constructor, which std::make_unique cannot
  // reach.
  static std::unique_ptr<Process> Make(pid_t pid, int pidfd, bool child, bool group_leader = false) {
    return std::unique_ptr<Process>(new Process(pid, pidfd, child, group_leader));
  }
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A child killed by signal 9 gives 137. Stopped or continued statuses report kStillActive.
uint32_t ExitCodeOfStatus(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return kStillActive;
}

// A file that cannot be opened yields an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A trailing NUL adds no empty part: "a\0b\0" gives {"a","b"}. Two NULs in a row do yield an empty
// part.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The sysroot a process belongs to, from its environment.
std::filesystem::path MachineOfEnvironment(const std::vector<std::string>& env, pid_t pid) {
  std::string sysroot, xdg, home;
  for (const auto& e : env) {
    // The process's own view of its sysroot is recomputed: VELMARS_SYSROOT, else
    // XDG_DATA_HOME/velmars/sysroot, else HOME/.local/share/velmars/sysroot. The substr offsets
    // are the lengths of the prefixes.
    if (e.rfind("VELMARS_SYSROOT=", 0) == 0) sysroot = e.substr(16);
    else if (e.rfind("XDG_DATA_HOME=", 0) == 0) xdg = e.substr(14);
    else if (e.rfind("HOME=", 0) == 0) home = e.substr(5);
  }
  std::filesystem::path root;
  if (!sysroot.empty()) {
    root = sysroot;
    if (root.is_relative()) {
      std::error_code ec;
      // A relative sysroot is resolved against the process's own working folder. If that link
      // cannot be read, the path stays relative.
      root = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) / root;
    }
  } else {
    if (xdg.empty() && home.empty()) {
      // As that process finds its home: in the password database.
      struct stat owner {};
      // The owner of /proc/<pid> is the process's user, whose home comes from the password
      // database.
      if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(owner.st_uid, &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir) {
          home = found->pw_dir;
        }
      }
    }
    std::filesystem::path base = !xdg.empty() ? std::filesystem::path(xdg) : std::filesystem::path(home) / ".local/share";
    root = base / "velmars" / "sysroot";
  }
  std::error_code ec;
  // Canonical form lets this compare equal to our own canonical sysroot despite symlinks or "..".
  // Lexical normalisation is the fallback.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(root, ec);
  return ec ? root.lexically_normal() : canonical;
}

std::string BaseName(std::string_view path, bool windows_separators) {
  // Backslashes count as separators only for argv[0], which a Windows program may write with them.
  size_t cut = windows_separators ? path.find_last_of("/\\") : path.find_last_of('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

// Example: a "b c" d\"e gives {"a", "b c", "d\"e"}. The quoted part keeps its blank, and the
// escaped quote becomes literal.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  if (n == 0) return args;
  // The program name: up to the closing quote, or to the first blank.
  std::string first;
  if (line[0] == '"') {
    ++i;
    while (i < n && line[i] != '"') first += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(line[i])) first += line[i++];
  }
  args.push_back(first);
  while (i < n && IsBlank(line[i])) ++i;

  std::string arg;
  bool in_arg = false;
  // quotes is 1 inside quotes. After a run of quotes a count of 2 means outside again, and
  // reaching 3 emits a literal quote and resets to 0.
  int quotes = 0;
  size_t backslashes = 0;
  while (i < n) {
    char c = line[i];
    if (IsBlank(c) && quotes == 0) {
      args.push_back(arg);
      arg.clear();
      in_arg = false;
      backslashes = 0;
      while (i < n && IsBlank(line[i])) ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      arg += c;
      ++backslashes;
      ++i;
    } else if (c == '"') {
      // The backslashes were already copied, so half are trimmed away. With three backslashes
      // before a quote, the arg is cut by 3/2+1 = 2, leaving one backslash, then a literal quote.
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg += '"';
      }
      ++i;
      backslashes = 0;
      while (i < n && line[i] == '"') {
        if (++quotes == 3) {
          arg += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
    } else {
      arg += c;
      backslashes = 0;
      ++i;
    }
  }
  // After trailing blanks in_arg is false, so no empty argument is added. A quoted "" still sets
  // in_arg and gives an empty argument.
  if (in_arg) args.push_back(arg);
  return args;
}

uint32_t WindowsErrorOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kFileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kAccessDenied;
    case ENOEXEC:
    case E2BIG:
      return kBadExeFormat;
    default:
      return kGenFailure;
  }
}

std::optional<std::string> ResolveProgram(std::string_view program) {
  if (program.empty()) return std::nullopt;
  // A bare name is looked up only in System32, the name as given first and then with ".exe".
  // Existence is checked, not executability. A path with a separator is only mapped, not checked.
  if (program.find_first_of("/\\") == std::string_view::npos) {
    auto dir = winpath::ToHost(SpecialFolderPath(Folder::kSystem32));
    if (!dir) return std::nullopt;
    std::error_code ec;
    for (std::string candidate : {std::string(program), std::string(program) + ".exe"}) {
      std::filesystem::path p = *dir / candidate;
      if (std::filesystem::exists(p, ec)) return p.string();
    }
    return std::nullopt;
  }
  auto host = winpath::ToHost(program);
  if (!host) return std::nullopt;
  return host->string();
}

// ---- Process ----------------------------------------------------------------

Process::~Process() {
  // A detached thread hands the pid to WaitChild, so destruction never blocks on a running child.
  if (child_ && !ended_) {
    // Nobody waits for it any more: reap it when it ends.
    pid_t pid = pid_;
    platform::Thread([pid] { WaitChild(pid); }).detach();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::Reap(bool block) {
  if (ended_) return true;
  if (child_) {
    int status = 0;
    pid_t r;
    do {
      // Without blocking, r == 0 means the child still runs, and ended_ stays false.
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      ended_ = true;
      exit_code_ = ExitCodeOfStatus(status);
    } else if (r < 0) {
      // exit_code_ stays kStillActive here, since no status was collected.
      ended_ = true;  // not ours to reap any more
    }
    return ended_;
  }
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // A pidfd becomes readable when its process exits. Without one, ESRCH from kill(pid, 0) means
    // the pid is gone.
    if (::poll(&p, 1, 0) > 0) ended_ = true;
  } else if (::kill(pid_, 0) != 0 && errno == ESRCH) {
    ended_ = true;
  }
  return ended_;
}

bool Process::Wait(uint32_t timeout_ms) {
  if (ended_) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Reap(false)) return true;
    // A pidfd lets poll wake as soon as the process ends, so slices can be long: 50 ms without
    // limit, up to 1000 ms with one. Without a pidfd it sleeps 10 ms. Example: 25 ms and no pidfd
    // gives slices 10, 10, 5.
    int slice = 50;
    if (timeout_ms != kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      slice = static_cast<int>(std::min<int64_t>(left.count(), pidfd_ >= 0 ? 1000 : 10));
    } else if (pidfd_ < 0) {
      slice = 10;
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
  }
}

uint32_t Process::ExitCode() {
  Reap(false);
  if (!ended_) return kStillActive;
  // An opened process that is not our child reports 0 once ended, because its status cannot be
  // collected.
  return child_ ? exit_code_ : 0;
}

bool Process::Terminate() {
  if (ended_) return false;
  // Signalling through the pidfd reaches this exact process even if its pid has been reused.
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
  return ::kill(pid_, SIGKILL) == 0;
}

bool Process::TerminateGroup() {
  if (!child_ || !group_leader_) return false;
  // A negative pid signals the whole process group.
  return ::kill(-pid_, SIGKILL) == 0;
}

std::unique_ptr<Process> Process::Open(pid_t pid) {
  if (pid <= 0) return nullptr;
  int fd = OpenPidfd(pid);
  // A failed pidfd alone does not fail the open: only ESRCH means gone, so EPERM still yields an
  // object.
  if (fd < 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return nullptr;
  return ProcessFactory::Make(pid, fd, false);
}

// ---- Spawn ------------------------------------------------------------------

namespace {

uint32_t CheckProgram(const SpawnOptions& options, std::string* host) {
  auto resolved = ResolveProgram(options.program);
  if (!resolved) return kFileNotFound;
  struct stat st {};
  // Example: ENOENT becomes kFileNotFound and EACCES becomes kAccessDenied.
  if (::stat(resolved->c_str(), &st) != 0) return WindowsErrorOfErrno(errno);
  if (S_ISDIR(st.st_mode)) return kAccessDenied;
  *host = *resolved;
  return kSuccess;
}

std::string HostDirectory(const std::string& directory) {
  if (directory.empty()) return {};
  return winpath::ToHostOrInvalid(directory).string();
}

// Runs the child as the invoking user, with the user's own HOME, USER and
// LOGNAME instead of root's.
void RunAsUser(const InvokingUser& user, LaunchSpec* spec) {
  spec->set_environment.insert(spec->set_environment.end(),
                               {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name});
  spec->user = ChildUser{user.uid, user.gid, user.groups, user.home};
}

}  // namespace

std::string MachineEnvironmentEntry() { return "VELMARS_SYSROOT=" + SysrootPath().string(); }

uint32_t Spawn(const SpawnOptions& options, std::unique_ptr<Process>* out) {
  std::string host;
  if (uint32_t rc = CheckProgram(options, &host); rc != kSuccess) return rc;
  LaunchSpec spec;
  spec.program = host;
  spec.argv = options.argv;
  // With no argv given, the program string becomes argv[0].
  if (spec.argv.empty()) spec.argv.push_back(options.program);
  spec.set_environment = {MachineEnvironmentEntry()};
  spec.directory = HostDirectory(options.directory);
  if (options.stdout_fd >= 0) spec.out = ChildStream::Fd(options.stdout_fd);
  spec.own_process_group = options.own_process_group;
  // The option matters only when the effective uid is 0; otherwise the child runs as we do.
  if (options.drop_to_invoking_user && ::geteuid() == 0) {
    std::optional<InvokingUser> user = LookUpInvokingUser();
    if (!user) return kAccessDenied;
    RunAsUser(*user, &spec);
  }
  LaunchedChild child;
  if (int rc = LaunchChild(spec, &child); rc != 0) return WindowsErrorOfErrno(rc);
  *out = ProcessFactory::Make(child.pid, OpenPidfd(child.pid), true, options.own_process_group);
  return kSuccess;
}

uint32_t SpawnDetached(const SpawnOptions& options) {
  std::unique_ptr<Process> process;
  // The Process dies on return, so its destructor starts the background reaping.
  return Spawn(options, &process);  // the destructor reaps it later
}

// ---- Find by name -----------------------------------------------------------

namespace {

// Processes that count as ours: root's, our user's and, for root under sudo,
// the invoking user's. Anyone else can name a program anything.
bool OneOfOurUsers(uid_t uid) {
  // Root and our own user always count. Under sudo, root also accepts SUDO's uid.
  if (uid == 0 || uid == ::geteuid()) return true;
  if (::geteuid() != 0) return false;
  std::optional<uid_t> sudo = SudoUid();
  return sudo && *sudo == uid;
}

}  // namespace

std::vector<pid_t> FindProcessesByName(std::string_view name) {
  std::vector<pid_t> found;
  if (name.empty()) return found;
  std::error_code ec;
  std::filesystem::path own = std::filesystem::weakly_canonical(SysrootPath(), ec);
  if (ec) own = SysrootPath();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string leaf = entry.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (leaf.empty() || !std::all_of(leaf.begin(), leaf.end(), ::isdigit)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(leaf));
    std::string dir = "/proc/" + leaf;
    std::string base;
    char buf[4096];
    // readlink writes no NUL, so the returned length bounds the string. It fails for kernel
    // threads and often for other users, and then argv[0] is used instead.
    ssize_t len = ::readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (len > 0) {
      std::string exe(buf, static_cast<size_t>(len));
      constexpr std::string_view kDeleted = " (deleted)";
      // The kernel appends " (deleted)" when the executable file was replaced or removed.
      if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        exe.resize(exe.size() - kDeleted.size());
      }
      base = BaseName(exe, false);
    } else {
      auto argv = SplitNul(ReadWholeFile(dir + "/cmdline"));
      if (argv.empty()) continue;
      base = BaseName(argv[0], true);
    }
    if (!EqualsNoCase(base, name)) continue;
    struct stat owner {};
    // Our own process skips the owner and machine checks, so it is found whenever the name
    // matches.
    if (pid != ::getpid() && (::stat(dir.c_str(), &owner) != 0 || !OneOfOurUsers(owner.st_uid))) continue;
    auto env = SplitNul(ReadWholeFile(dir + "/environ"));
    if (env.empty() && pid != ::getpid()) continue;  // unreadable: machine unknown
    if (pid != ::getpid() && MachineOfEnvironment(env, pid) != own) continue;
    found.push_back(pid);
  }
  // /proc is listed in no fixed order, hence the sort.
  std::sort(found.begin(), found.end());
  return found;
}

// ---- CPU times --------------------------------------------------------------

namespace {
uint64_t TicksTo100ns(uint64_t ticks) {
  // At 100 ticks per second, one tick is 100,000 units of 100 ns. 100 is also the fallback when
  // sysconf fails.
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return ticks * 10'000'000ull / static_cast<uint64_t>(hz > 0 ? hz : 100);
}
}  // namespace

std::optional<SystemTimes> ReadSystemTimes() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  uint64_t total = 0, idle = 0;
  // The first line sums all CPUs. Of its first eight fields, index 3 is idle and index 4 is
  // iowait.
  for (int i = 0; i < 8; ++i) {
    uint64_t v = 0;
    if (!(in >> v)) break;
    total += v;
    if (i == 3 || i == 4) idle += v;  // idle, iowait
  }
  return SystemTimes{TicksTo100ns(total), TicksTo100ns(idle)};
}

std::optional<ProcessTimes> ReadProcessTimes(pid_t pid) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may contain spaces or ')', so the last ')' is taken. Counting from the
  // state field as 0, utime is token 11 and stime token 12.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> tokens;
  std::string t;
  while (fields >> t && tokens.size() < 13) tokens.push_back(t);
  if (tokens.size() < 13) return std::nullopt;
  ProcessTimes times;
  times.user = TicksTo100ns(std::stoull(tokens[11]));
  times.kernel = TicksTo100ns(std::stoull(tokens[12]));
  return times;
}

std::optional<std::string> ReadExecutablePath(pid_t pid) {
  char buf[4096];
  ssize_t len = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (len <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(len));
}

std::optional<uint64_t> ReadPrivateMemoryBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  uint64_t total = 0;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    any = true;
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) != 3) continue;
    // perms such as "rw-p": index 1 'w' means writable, index 3 'p' means private.
    if (perms[1] == 'w' && perms[3] == 'p' && end > start) total += end - start;
  }
  if (!any) return std::nullopt;
  return total;
}

uint64_t TickCountMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

// ---- Locale -----------------------------------------------------------------

namespace {
std::string LocaleText() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return {};
}
}  // namespace

std::optional<std::string> LocaleLanguage() {
  std::string text = LocaleText();
  // "de_AT.UTF-8" gives "de", while "C.UTF-8" cuts to "C" and gives nullopt.
  std::string lang = text.substr(0, text.find_first_of("_.@"));
  if (lang.empty() || lang == "C" || lang == "POSIX") return std::nullopt;
  return lang;
}

std::optional<std::string> LocaleCountry() {
  std::string text = LocaleText();
  size_t us = text.find('_');
  if (us == std::string::npos) return std::nullopt;
  std::string country = text.substr(us + 1);
  // "de_AT.UTF-8" gives "AT", and "en_US@euro" gives "US".
  country = country.substr(0, country.find_first_of(".@"));
  if (country.empty()) return std::nullopt;
  return country;
}

}  // namespace platform::proc
