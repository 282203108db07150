// One machine for an end-to-end install: a fresh sysroot with lowered
// timing, packages built with the 7-Zip engine, nginx serving them with
// ranges, the HTTPS fake gateway answering the component request, and a
// stamped copy of the installer to run.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/firewall_store.h"
#include "support/analytics_service_fixture.h"
#include "support/child_process.h"
#include "support/e2e_packages.h"
#include "support/fake_gateway_fixture.h"
#include "support/installer_program.h"
#include "support/nginx_fixture.h"
#include "support/test_sysroot.h"


namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr uint64_t kChannel = 2077;
inline constexpr const char kVersion[] = "5.1.0.2";
// The installer's analytics app key.
inline constexpr const char kAnalyticsKey[] = "7QAZ51RTK2MX8PDC";

class InstallEnv {
 public:
  InstallEnv() {
    sysroot_.WriteJson("settings.json", {{"timing_scale", 0.01}});
    // The installer's analytics events go to a local service.
    analytics_ = std::make_unique<testing_support::AnalyticsService>(&sysroot_);
    packages_dir_ = sysroot_.path() / "server";
    fs::create_directories(packages_dir_);
  }

  testing_support::TestSysroot& sysroot() { return sysroot_; }
  const fs::path& packages_dir() const { return packages_dir_; }

  testing_support::BuiltPackage AddPackage(const testing_support::PackageSpec& spec) {
    packages_.push_back(testing_support::BuildPackage(packages_dir_, spec));
    return packages_.back();
  }

  // Starts nginx over the packages and the gateway with a component list of
  // every package (its URL on nginx; `edit` may change the reply first);
  // `more_routes` adds gateway paths.
  void StartServers(const std::function<void(nlohmann::json&)>& edit = {}, const std::string& limit_rate = "",
                    const nlohmann::json& more_routes = nlohmann::json::object()) {
    testing_support::NginxOptions options(packages_dir_);
    options.limit_rate = limit_rate;
    nginx_ = std::make_unique<testing_support::NginxServer>(options);
    ASSERT_TRUE(nginx_->ok()) << nginx_->ErrorLog();
    nlohmann::json reply = {{"code", 0}, {"msg", "ok"}, {"data", ComponentList()}};
    if (edit) edit(reply);
    nlohmann::json routes = {{"/v3/zwyz_client_update", {{"status", 200}, {"json", reply}}}};
    routes.update(more_routes);
    gateway_ = std::make_unique<testing_support::FakeGateway>(sysroot_, routes);
  }

  nlohmann::json ComponentList() const {
    nlohmann::json components = nlohmann::json::array();
    for (const auto& p : packages_) {
      components.push_back({{"size", p.size},
                            {"type", p.type},
                            {"name", p.name},
                            {"url", nginx_ ? nginx_->Url("/" + p.name + ".7z") : ""},
                            {"md5", p.md5},
                            {"version", p.version}});
    }
    return {{"version", kVersion}, {"exp_id", "exp-7"}, {"components", components}};
  }

  // A copy of the installer stamped with `block`.
  void Stamp(const nlohmann::json& block = {{"channel_id", kChannel}, {"display_name", "Game"}}) {
    StampText(block.dump());
  }
  // A copy stamped with `block` as it is (which need not be JSON).
  void StampText(const std::string& block) {
    program_ = (sysroot_.path() / "PlayHarborInstaller.exe").string();
    ASSERT_EQ(testing_support::StampInstaller(program_, block), 0);
  }

  pid_t Spawn(const std::vector<std::string>& args) {
    pid_t pid = testing_support::SpawnProgram(program_, args);
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Exit code of the process; -1 (after a kill) when it outlives `limit`.
  static int WaitExit(pid_t pid, std::chrono::milliseconds limit = 60s) {
    return testing_support::WaitExit(pid, limit);
  }

  // A stand-in for the 7-Zip engine in the sysroot: a shell script that runs
  // `first`, then the real engine with its arguments. The installer uses it
  // when VELMARS_7ZZ names it as the installer starts.
  fs::path WriteEngineStandin(const std::string& name, const std::string& first) const {
    const fs::path script = sysroot_.path() / name;
    std::ofstream(script) << "#!/bin/sh\n" << first << "\nexec /usr/bin/7zz \"$@\"\n";
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
    return script;
  }

  // Runs the silent installer with `args` and returns its exit code.
  int RunSilent(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--mode", "2"});
    return WaitExit(Spawn(args));
  }

  // How many component-list requests the gateway saw.
  size_t ComponentRequests() const {
    size_t n = 0;
    for (const auto& r : gateway_->Requests()) n += r["path"].get<std::string>().rfind("/v3/zwyz_client_update", 0) == 0;
    return n;
  }

  // Generous for a busy machine; a condition that holds returns at once.
  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return testing_support::WaitUntil(condition, limit);
  }

  std::string Log() const {
    for (const auto& f : FindFiles("velmars_install.log")) {
      std::ifstream in(f);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return "";
  }

  // Files under the sysroot whose name ends with `suffix`.
  std::vector<fs::path> FindFiles(const std::string& suffix) const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sysroot_.path(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(it->path());
      }
    }
    return found;
  }

  // JSON lines a stand-in recorded (<sysroot>/standins/<file>).
  std::vector<nlohmann::json> StandinLines(const std::string& file) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(sysroot_.path() / "standins" / file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
  }

  // The installer's analytics store, empty when the run made none.
  fs::path AnalyticsStore() const {
    auto stores = FindFiles(std::string("zq_") + kAnalyticsKey + "_0e.db");
    return stores.size() == 1 ? stores[0] : fs::path();
  }
  // A run gives its last uploads a second; on a slow machine what is left
  // waits in the store for the next program of the key. This starts one
  // (it reports nothing of its own and sends the rows left), or returns
  // null when the store holds no row. Kill it by dropping it.
  std::unique_ptr<testing_support::ChildProcess> SendAnalyticsLeftovers() const {
    const fs::path store = AnalyticsStore();
    if (store.empty() || Sql(store, "SELECT count(*) FROM tally_events") == "0") return nullptr;
    const std::string tool = (testing_support::BuildDir() / "tests/tools/tally_tool/tally_tool").string();
    return std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{tool, "--key", kAnalyticsKey, "--db", store.parent_path().string(), "--hold"});
  }

  // sqlite3 on a database of the sysroot.
  static std::string Sql(const fs::path& db, const std::string& query) {
    std::string out;
    testing_support::RunProgram({"sqlite3", db.string(), query}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // "type:HEX" of a registry value, "" when absent.
  std::string Registry(const std::string& hive, const std::string& key, const std::string& name) const {
    return Sql(sysroot_.path() / "registry.db", "SELECT type || ':' || hex(data) FROM reg_values WHERE hive='" + hive +
                                                    "' AND path='" + key + "' AND name='" + name + "'");
  }

  // Every value of `hive` at or below `key`, as "path\name" lines in order;
  // "" when there is none.
  std::string RegistryBelow(const std::string& hive, const std::string& key) const {
    return Sql(sysroot_.path() / "registry.db",
               "SELECT path || '\\' || name FROM reg_values WHERE hive='" + hive + "' AND (path='" + key +
                   "' OR substr(path, 1, " + std::to_string(key.size() + 1) + ")='" + key +
                   "\\') ORDER BY path, name");
  }

  static std::string Qword(uint64_t v) {
    std::string hex;
    static const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
      unsigned b = (v >> (8 * i)) & 0xFF;
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return "11:" + hex;
  }

  static std::string Sz(const std::string& text) {
    std::string hex = "1:";
    static const char* digits = "0123456789ABCDEF";
    for (char c : text + std::string(1, '\0')) {
      unsigned b = static_cast<unsigned char>(c);
      hex += digits[b >> 4];
      hex += digits[b & 15];
      hex += "00";
    }
    return hex;
  }

  bool FirewallRulePresent() const {
    auto rules = platform::firewall::ReadRules();
    if (!rules) return false;
    for (const auto& r : *rules) {
      if (r.application == program_) return true;
    }
    return false;
  }

  const std::string& program() const { return program_; }
  testing_support::FakeGateway* gateway() const { return gateway_.get(); }
  testing_support::NginxServer* nginx() { return nginx_.get(); }
  testing_support::AnalyticsService& analytics() { return *analytics_; }
  const std::vector<testing_support::BuiltPackage>& packages() const { return packages_; }

 private:
  testing_support::TestSysroot sysroot_;
  std::unique_ptr<testing_support::AnalyticsService> analytics_;
  fs::path packages_dir_;
  std::vector<testing_support::BuiltPackage> packages_;
  std::unique_ptr<testing_support::NginxServer> nginx_;
  std::unique_ptr<testing_support::FakeGateway> gateway_;
  std::string program_;
};

// The run after one that left the install record: with a Setup that does
// its work at once, it finds the record and installs the product whole,
// registration and all, and clears the record.
inline void ExpectTheNextRunInstallsWhole(InstallEnv& env) {
  const std::string product_key = "SOFTWARE\\Corvane\\PlayHarbor";
  fs::remove(env.sysroot().path() / "standins" / "Setup.exe.behaviour.json");
  const size_t setups_before = env.StandinLines("Setup.exe.jsonl").size();
  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("the last install did not finish; installing whole"), std::string::npos) << log;
  EXPECT_EQ(log.find("already install fully bcc"), std::string::npos) << log;
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), setups_before + 1);
  EXPECT_EQ(env.Registry("HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor",
                         "DisplayVersion"),
            InstallEnv::Sz(kVersion));
  EXPECT_EQ(env.Registry("HKLM", product_key, "Version"), InstallEnv::Sz(kVersion));
  EXPECT_EQ(env.Registry("HKCU", product_key, "Version"), InstallEnv::Sz(kVersion));
  EXPECT_EQ(env.Registry("HKLM", product_key, "ClientType"), InstallEnv::Qword(1));
  EXPECT_EQ(env.Registry("HKLM", product_key, "ExperimentId"), InstallEnv::Sz("exp-7"));
  EXPECT_TRUE(env.Registry("HKLM", product_key, "InstallInProgress").empty());
}

}  // namespace e2e
