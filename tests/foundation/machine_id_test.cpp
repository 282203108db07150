/*
 * Tests the machine id that machine_id::Generate and the GetGuid front ends produce: a lower-case
 * MD5 of the selected adapter address, in some cases joined with disk identity or CPU brand text.
 * The id is kept in a per-flavor profile file and shared between processes through a 32-byte
 * shared section whose first word holds a state. FakeHardware replaces the hardware sources for a
 * test's lifetime and counts adapter probes, which tells a fresh computation from a shared or
 * stored one. Pure helpers (SelectMac, CheckProfile, ParseProfile) are checked with tables. The
 * other tests run in a TestSysroot and fork, kill, or spawn the machine_id_probe program to reach
 * the cross-process paths.
 */
#include "foundation/machine_id.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/hash.h"
#include "foundation/platform_helpers.h"
#include "platform/process.h"
#include "platform/shared_section.h"
#include "platform/winpath.h"
#include "support/test_sysroot.h"

namespace {

using platform::machine::Adapter;
using platform::machine::DiskIdentity;

// Binary read, so the profile's CRLF line ends compare exactly; a missing file gives empty text.
std::string ReadFileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Short name for the lower-case hex MD5 used both for ids and for stored fingerprints.
std::string Md5Lower(const std::string& text) { return machine_id::Md5LowerHex(text); }

// Hardware that a test sets and counts.
struct FakeHardware {
  // Starts as an empty list, not nullopt; SelectMac gives the same fixed text for both.
  std::optional<std::vector<Adapter>> adapters = std::vector<Adapter>{};
  std::optional<DiskIdentity> disk;
  std::string cpu;
  // Counts adapter queries only; tests read it to see whether an id was computed or copied.
  std::atomic<int> probes{0};
  machine_id::Sources sources;

  // The lambdas capture this and read the fields at call time, so a test may change adapters, disk
  // or cpu after construction. The object must stay alive while the sources are installed.
  FakeHardware() {
    sources.adapters = [this] {
      ++probes;
      return adapters;
    };
    sources.disk = [this] { return disk; };
    sources.cpu_brand = [this] { return cpu; };
    machine_id::SetSourcesForTesting(&sources);
  }
  // Unhooks the sources by passing nullptr, so nothing points at the destroyed object.
  ~FakeHardware() { machine_id::SetSourcesForTesting(nullptr); }
};

// Builds an adapter whose address differs only in its last byte, so `last` shows as the last two
// hex digits of the selected MAC text.
Adapter MakeAdapter(int type, int rank, uint8_t last) {
  Adapter a;
  a.type = type;
  a.rank = rank;
  a.address = {0x00, 0x11, 0x22, 0x33, 0x44, last};
  return a;
}

// The state word at the start of the machine id's block.
int32_t MachineIdState(const platform::SharedSection& section) {
  // Reads the block only when the section is exactly 32 bytes; otherwise, or if the read fails,
  // the result stays -1.
  uint8_t block[32] = {};
  int32_t state = -1;
  if (section.size() == sizeof(block) && section.Read(block)) std::memcpy(&state, block, sizeof(state));
  return state;
}

// Host path of a flavor's profile; the product flavor is the default.
std::filesystem::path ProfileHost(const machine_id::Flavor& flavor = machine_id::kProduct) {
  return platform::winpath::ToHostOrInvalid(machine_id::ProfilePath(flavor));
}

TEST(MachineIdTest, SelectMacFollowsTypeAndRank) {
  using platform::machine::kAdapterEthernet;
  using platform::machine::kAdapterPpp;
  using platform::machine::kAdapterWireless;
  struct Case {
    std::optional<std::vector<Adapter>> adapters;
    std::string mac;
  } cases[] = {
      {std::nullopt, "1a2b3c4d5e6f"},
      {std::vector<Adapter>{}, "1a2b3c4d5e6f"},
      // A first virtual adapter of another type stays unless a later
      // Ethernet or PPP adapter ranks strictly lower.
      {std::vector<Adapter>{MakeAdapter(1, 3, 1), MakeAdapter(kAdapterWireless, 1, 2)}, "001122334401"},
      {std::vector<Adapter>{MakeAdapter(1, 3, 1), MakeAdapter(kAdapterEthernet, 2, 2)}, "001122334402"},
      {std::vector<Adapter>{MakeAdapter(kAdapterEthernet, 2, 1), MakeAdapter(kAdapterEthernet, 2, 2)}, "001122334401"},
      {std::vector<Adapter>{MakeAdapter(kAdapterEthernet, 2, 1), MakeAdapter(kAdapterPpp, 1, 2),
                            MakeAdapter(kAdapterEthernet, 0, 3)},
       "001122334403"},
      {std::vector<Adapter>{MakeAdapter(kAdapterEthernet, 0, 0)}, "001122334400"},
  };
  // Equal ranks keep the earlier adapter. In the three-adapter case with ranks 2, 1 and 0, the
  // last one, rank 0, is chosen.
  for (const auto& c : cases) EXPECT_EQ(machine_id::MacToText(machine_id::SelectMac(c.adapters)), c.mac);
  Adapter zero;
  zero.type = kAdapterEthernet;
  zero.rank = 0;
  // A default-built address is not chosen even for a rank-0 Ethernet adapter: the fixed text comes
  // back.
  EXPECT_EQ(machine_id::MacToText(machine_id::SelectMac(std::vector<Adapter>{zero})), "1a2b3c4d5e6f");
}

TEST(MachineIdTest, WithoutAdapterAndDiskIdIsMd5OfFixedMac) {
  testing_support::TestSysroot sysroot;
  FakeHardware hw;
  hw.cpu = "  Test CPU @ 3.00GHz";
  // The first call probes the hardware and writes the product profile.
  std::string id = base::zwyz_guid::GetGuid();
  EXPECT_EQ(id, Md5Lower("1a2b3c4d5e6f"));
  EXPECT_EQ(base::zwyz_guid::GetGuid(), id);
  EXPECT_EQ(hw.probes.load(), 1);  // later calls copy the shared block
  // Profile layout, with CRLF line ends: config1 is the id, config2 the MAC hash, config3 empty
  // when there is no disk, config4 the hash of the CPU brand exactly as read (leading spaces
  // included), and config5 is 1.
  EXPECT_EQ(ReadFileText(ProfileHost()),
            "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + Md5Lower("1a2b3c4d5e6f") + "\r\nconfig3=\r\nconfig4=" +
                Md5Lower("  Test CPU @ 3.00GHz") + "\r\nconfig5=1\r\n");
  // The analytics id keeps a profile of its own.
  EXPECT_EQ(ZPMacID::GetGuid(), id);
  EXPECT_TRUE(std::filesystem::exists(ProfileHost(machine_id::kAnalytics)));
  EXPECT_NE(ProfileHost(machine_id::kAnalytics), ProfileHost());
}

struct CheckCase {
  const char* what;
  machine_id::Profile profile;
  // Whether the current machine can read a disk identity; when false, an empty disk hash is
  // passed.
  bool has_disk;
  bool has_cpu;
  // Whether CheckProfile keeps the stored id.
  bool accepted;
  // The cpu_flag CheckProfile reports. Only the older-format case with no stored disk or CPU, but
  // a readable CPU, expects it set.
  bool cpu_flag;
};

TEST(MachineIdTest, ProfileCheckRules) {
  const std::string id(32, 'a');
  const std::string mac = Md5Lower("mac"), disk = Md5Lower("disk"), cpu = Md5Lower("cpu");
  const std::string other = Md5Lower("other");
  // With config5=1 the stored id survives when only the MAC or only the disk changed while the CPU
  // matches. Both changing, a CPU change, a disk that is newly readable but not stored, or a
  // 31-digit id rejects it. In older format (config5=0) the id is kept only in the case where no
  // CPU is readable.
  const CheckCase cases[] = {
      {"all match", {id, mac, disk, cpu, 1}, true, true, true, false},
      {"disk changed, mac and cpu match", {id, mac, other, cpu, 1}, true, true, true, false},
      {"mac changed, disk and cpu match", {id, other, disk, cpu, 1}, true, true, true, false},
      {"both changed", {id, other, other, cpu, 1}, true, true, false, false},
      {"cpu changed", {id, mac, disk, other, 1}, true, true, false, false},
      {"disk readable now, not stored", {id, mac, "", cpu, 1}, true, true, false, false},
      {"31 digits", {id.substr(1), mac, disk, cpu, 1}, true, true, false, false},
      {"other fingerprints", {id, "ABC", "", "DEF", 1}, false, true, false, false},
      {"older format, no disk, cpu present", {id, mac, "", "", 0}, false, true, false, true},
      {"older format with both stored", {id, mac, disk, "", 0}, false, true, false, false},
      {"older format, no cpu", {id, mac, "", "", 0}, false, false, true, false},
  };
  for (const auto& c : cases) {
    auto check = machine_id::CheckProfile(c.profile, mac, c.has_disk ? disk : "", c.has_cpu ? cpu : "", c.has_disk,
                                          c.has_cpu);
    EXPECT_EQ(check.accepted, c.accepted) << c.what;
    EXPECT_EQ(check.cpu_flag, c.cpu_flag) << c.what;
  }
  // Stored values compare regardless of case, and stored_id prints in lower case.
  machine_id::Profile upper{std::string(32, 'A'), "ABC", "", "DEF", 1};
  auto check = machine_id::CheckProfile(upper, "abc", "", "def", false, true);
  EXPECT_TRUE(check.accepted);
  ASSERT_TRUE(check.stored_id);
  EXPECT_EQ(machine_id::IdToText(*check.stored_id), std::string(32, 'a'));
  // Not hex: damaged, so a new id is made.
  machine_id::Profile damaged{std::string(31, 'a') + "z", "abc", "", "def", 1};
  // A 32-character id with a non-hex character counts as damaged.
  EXPECT_FALSE(machine_id::CheckProfile(damaged, "abc", "", "def", false, true).accepted);
}

TEST(MachineIdTest, ParseProfileReadsLikeTheIniReader) {
  // The other section and the comment are ignored, key case and spaces around '=' do not matter,
  // and 33 characters of config1 are cut to 32. Missing keys read as empty text, and a missing
  // config5 reads as 0.
  auto p = machine_id::ParseProfile(
      "; note\r\n[Other]\r\nconfig1=x\r\n[Profile]\r\nconfig1 = " + std::string(33, 'b') +
      "\r\nCONFIG2=m\r\nconfig4=c\r\n");
  EXPECT_EQ(p.config1, std::string(32, 'b'));
  EXPECT_EQ(p.config2, "m");
  EXPECT_EQ(p.config3, "");
  EXPECT_EQ(p.config4, "c");
  EXPECT_EQ(p.config5, 0);
}

TEST(MachineIdTest, StoredIdIsKeptAndOlderProfileIsRewritten) {
  testing_support::TestSysroot sysroot;
  FakeHardware hw;
  hw.cpu = "Brand";
  const std::string mac_hash = Md5Lower("1a2b3c4d5e6f");
  const std::string stored = "00112233445566778899aabbccddeeff";
  std::filesystem::create_directories(ProfileHost().parent_path());

  // 33 characters read as their first 32.
  std::ofstream(ProfileHost(), std::ios::binary)
      << "[Profile]\r\nconfig1=" << stored << "f\r\nconfig2=" << mac_hash << "\r\nconfig3=\r\nconfig4="
      << Md5Lower("Brand") << "\r\nconfig5=1\r\n";
  // Stored MAC and CPU hashes match the fake hardware, so Generate returns the stored id instead
  // of hashing.
  EXPECT_EQ(machine_id::IdToText(machine_id::Generate(machine_id::kProduct)), stored);

  // An older profile on a machine without disk identity: the CPU brand
  // joins the hashed text and the profile gets config5.
  std::ofstream(ProfileHost(), std::ios::binary | std::ios::trunc)
      << "[Profile]\r\nconfig1=" << stored << "\r\nconfig2=" << mac_hash << "\r\n";
  std::string id = machine_id::IdToText(machine_id::Generate(machine_id::kProduct));
  // The MAC text followed directly by the CPU brand.
  EXPECT_EQ(id, Md5Lower("1a2b3c4d5e6fBrand"));
  // The rewritten profile holds the new id in config1 and the current layout.
  EXPECT_EQ(ReadFileText(ProfileHost()), "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + mac_hash +
                                        "\r\nconfig3=\r\nconfig4=" + Md5Lower("Brand") + "\r\nconfig5=1\r\n");

  // A disk that has become readable: one more source than stored.
  hw.disk = DiskIdentity{"SER", "MOD", "FW"};
  // The stored id is dropped, and the hash joins the MAC text with the disk's serial, model and
  // firmware texts, in that order.
  EXPECT_EQ(machine_id::IdToText(machine_id::Generate(machine_id::kProduct)), Md5Lower("1a2b3c4d5e6fSERMODFW"));
  // config3 keeps the hash of the disk text alone.
  EXPECT_EQ(machine_id::ParseProfile(ReadFileText(ProfileHost())).config3, Md5Lower("SERMODFW"));
  for (const auto& entry : std::filesystem::directory_iterator(ProfileHost().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "GlobalMgr.db");  // no temporary file left
  }
}

TEST(MachineIdTest, UnwritableProfileFolderStillGivesTheSameId) {
  testing_support::TestSysroot sysroot;
  FakeHardware hw;
  // A rank-0 Ethernet adapter whose address ends in byte 9.
  hw.adapters = std::vector<Adapter>{MakeAdapter(platform::machine::kAdapterEthernet, 0, 9)};
  // A file where the folder "Corvane" should be.
  auto corvane = ProfileHost().parent_path().parent_path();
  std::filesystem::create_directories(corvane.parent_path());
  // A plain file blocks the folder chain, so the profile can never be written.
  std::ofstream(corvane) << "x";
  auto first = machine_id::Generate(machine_id::kProduct);
  // The id still comes from the hardware.
  EXPECT_EQ(machine_id::IdToText(first), Md5Lower("001122334409"));
  // A second call gives the same id even though nothing was stored.
  EXPECT_EQ(machine_id::Generate(machine_id::kProduct), first);
  EXPECT_FALSE(std::filesystem::exists(ProfileHost()));
}

// An instance that died while computing leaves the state at 255; the next
// caller takes over instead of waiting for ever.
TEST(MachineIdTest, CallerTakesOverFromDeadComputingInstance) {
  testing_support::TestSysroot sysroot;
  FakeHardware hw;
  // Section name built from the executable name plus a suffix, so it matches the name GetGuid
  // attaches to.
  std::string name = GetExeFileName() + ".ZWGuid";
  auto keep = platform::SharedSection::Attach(name, 32);  // keeps the block alive
  ASSERT_NE(keep, nullptr);
  // The pipe lets the child report whether it took slot 0 and wrote 255 before the parent acts.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mine = platform::SharedSection::Attach(name, 32);
    const int32_t computing = 255;
    // Takes slot 0 and sets the state to 255, then hangs until it is killed.
    bool locked = mine && mine->TryLockSlot(0) && mine->Write(0, &computing, sizeof(computing));
    char c = locked ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The parent sees the child's 255 through its own attachment.
  EXPECT_EQ(MachineIdState(*keep), 255);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(base::zwyz_guid::GetGuid(), Md5Lower("1a2b3c4d5e6f"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the 10 s wait
  // After the take-over the state reads 1, and the hardware was probed once in this process.
  EXPECT_EQ(MachineIdState(*keep), 1);
  EXPECT_EQ(hw.probes.load(), 1);
}

// Another process cuts the section's file short while this one holds it
// (as anyone can: the file is open to every user). The next call must not
// die of it: it finds an empty block, makes the id again and shares it.
TEST(MachineIdTest, SectionCutShortUnderTheProcessIsMadeAgain) {
  // With the fast style, the forked child runs the statement directly, so it starts with no
  // sections of its own already attached.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing_support::TestSysroot sysroot;
  // The host file behind the section that ZPMacID uses.
  const std::filesystem::path file = sysroot.path() / "objects/section" / (GetExeFileName() + ".ZPGuid");
  // Each failed step exits with its own code, so the reported code tells which step broke.
  EXPECT_EXIT(
      {
        FakeHardware hw;
        const std::string first = ZPMacID::GetGuid();
        if (first != Md5Lower("1a2b3c4d5e6f") || hw.probes.load() != 1) ::_exit(3);
        if (::truncate(file.c_str(), 0) != 0) ::_exit(4);
        if (ZPMacID::GetGuid() != first) ::_exit(5);
        if (hw.probes.load() != 2) ::_exit(6);  // made again, not read from a stale copy
        if (ZPMacID::GetGuid() != first || hw.probes.load() != 2) ::_exit(7);  // shared again
        ::_exit(std::filesystem::file_size(file) == 32 ? 0 : 8);
      },
      ::testing::ExitedWithCode(0), "");
}

// Helper program in the build tree that runs the id code in a separate process and writes the id
// to a file.
std::string Probe() { return (testing_support::BuildDir() / "tests/tools/machine_id_probe/machine_id_probe").string(); }

TEST(MachineIdTest, TwoInstancesShareOneComputation) {
  testing_support::TestSysroot sysroot;
  // The probes record their hardware probes here; a single "probe" line means only one of the two
  // computed.
  auto count = sysroot.path() / "probes.txt";
  // Each stays until both have their id: however late the second starts,
  // the first is still there to share with it.
  auto both_done = sysroot.path() / "both-done";
  std::vector<std::unique_ptr<platform::proc::Process>> running;
  for (int i = 0; i < 2; ++i) {
    platform::proc::SpawnOptions options;
    options.program = Probe();
    options.argv = {Probe(), "--out", (sysroot.path() / fmt::format("id{}.txt", i)).string(), "--count",
                    count.string(), "--delay-ms", "400", "--cpu", "Brand", "--linger-until", both_done.string()};
    std::unique_ptr<platform::proc::Process> p;
    ASSERT_EQ(platform::proc::Spawn(options, &p), 0u);
    running.push_back(std::move(p));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until both have written a 32-character id, or 30 s have passed.
  while ((ReadFileText(sysroot.path() / "id0.txt").size() < 32 || ReadFileText(sysroot.path() / "id1.txt").size() < 32) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Creating this file releases both probes, which linger until it exists.
  std::ofstream(both_done).put('1');
  for (auto& p : running) {
    ASSERT_TRUE(p->Wait(30000));
    EXPECT_EQ(p->ExitCode(), 0u);
  }
  std::string first = ReadFileText(sysroot.path() / "id0.txt");
  EXPECT_EQ(first, Md5Lower("1a2b3c4d5e6f"));
  EXPECT_EQ(ReadFileText(sysroot.path() / "id1.txt"), first);
  // Only one computation took place across the two processes.
  EXPECT_EQ(ReadFileText(count), "probe\n");
}

TEST(MachineIdTest, IdIsStableAcrossRunsThroughTheProfile) {
  testing_support::TestSysroot sysroot;
  // Runs the probe once with a fixed MAC and CPU and the given disk text, and returns the id it
  // wrote.
  auto run = [&](const std::string& disk) {
    auto out = sysroot.path() / "id.txt";
    std::filesystem::remove(out);
    EXPECT_EQ(testing_support::RunProgram({Probe(), "--out", out.string(), "--mac", "a0b1c2d3e4f5", "--disk", disk,
                                           "--cpu", "Brand"}),
              0);
    return ReadFileText(out);
  };
  std::string first = run("DISK1");
  // A fresh profile: the id hashes the MAC text followed by disk text that the probe builds around
  // the given serial.
  EXPECT_EQ(first, Md5Lower("a0b1c2d3e4f5DISK1ModelFW1"));
  // Another disk, same adapter and processor: the stored id holds.
  EXPECT_EQ(run("DISK2"), first);
  // Going back to the first disk still gives the stored id.
  EXPECT_EQ(run("DISK1"), first);
}

// A FIFO (or a link) in the profile's place is a damaged profile: the id is
// made without it at once, and the profile is written anew in its place.
TEST(MachineIdTest, ProfileThatIsNoRegularFileIsMadeAgain) {
  testing_support::TestSysroot sysroot;
  FakeHardware hw;
  // Only the folder is created; each round puts a FIFO or a link at the profile's path.
  std::filesystem::create_directories(ProfileHost(machine_id::kAnalytics).parent_path());
  const std::filesystem::path outside = sysroot.path() / "outside.txt";
  std::ofstream(outside) << "precious";
  for (bool fifo : {true, false}) {
    std::filesystem::remove(ProfileHost(machine_id::kAnalytics));
    if (fifo) {
      ASSERT_EQ(::mkfifo(ProfileHost(machine_id::kAnalytics).c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(outside, ProfileHost(machine_id::kAnalytics));
    }
    // The id comes from the hardware, as if no profile existed.
    EXPECT_EQ(machine_id::IdToText(machine_id::Generate(machine_id::kAnalytics)), Md5Lower("1a2b3c4d5e6f"));
    // symlink_status does not follow links, so a link left in place would fail this check.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(ProfileHost(machine_id::kAnalytics))));
  }
  // The link's target was not written through.
  EXPECT_EQ(ReadFileText(outside), "precious");
}

}  // namespace
