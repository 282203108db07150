// machine_id_probe --out FILE [--count FILE] [--delay-ms N] [--mac HEX|none]
//                  [--disk SERIAL|none] [--cpu TEXT|none] [--analytics]
//                  [--linger-until FILE]
// machine_id_probe --out FILE --exe: writes its own path, base name and
// file version instead, one per line.
// Writes the id to FILE; every hardware probe appends a line to the count
// file and then waits N ms, so that concurrent instances overlap. With
// --linger-until, it stays (and keeps the shared id) until FILE exists, at
// most a minute, so that a later instance still finds it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/machine_id.h"
#include "foundation/platform_helpers.h"

int main(int argc, char** argv) {
  std::string out, count, mac = "none", disk = "none", cpu = "none", linger_until;
  int delay_ms = 0;
  bool analytics = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--out") out = next();
    else if (arg == "--count") count = next();
    else if (arg == "--delay-ms") delay_ms = std::atoi(next().c_str());
    else if (arg == "--mac") mac = next();
    else if (arg == "--disk") disk = next();
    else if (arg == "--cpu") cpu = next();
    else if (arg == "--analytics") analytics = true;
    else if (arg == "--linger-until") linger_until = next();
    else if (arg == "--exe") {
      std::ofstream(out) << GetExePath() << "\n" << GetExeBaseName() << "\n" << GetFileVersionString(GetExePath()) << "\n";
      return 0;
    }
  }
  machine_id::Sources sources;
  sources.adapters = [&]() -> std::optional<std::vector<platform::machine::Adapter>> {
    if (!count.empty()) std::ofstream(count, std::ios::app) << "probe\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::vector<platform::machine::Adapter> list;
    if (mac != "none") {
      platform::machine::Adapter a;
      a.type = platform::machine::kAdapterEthernet;
      a.rank = 0;
      for (size_t b = 0; b < 6 && 2 * b + 1 < mac.size(); ++b) {
        a.address[b] = static_cast<uint8_t>(std::stoi(mac.substr(2 * b, 2), nullptr, 16));
      }
      list.push_back(a);
    }
    return list;
  };
  sources.disk = [&]() -> std::optional<platform::machine::DiskIdentity> {
    if (disk == "none") return std::nullopt;
    return platform::machine::DiskIdentity{disk, "Model", "FW1"};
  };
  sources.cpu_brand = [&] { return cpu == "none" ? std::string() : cpu; };
  machine_id::SetSourcesForTesting(&sources);
  std::string id = analytics ? ZPMacID::GetGuid() : base::zwyz_guid::GetGuid();
  machine_id::SetSourcesForTesting(nullptr);
  std::ofstream(out) << id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!linger_until.empty() && !std::ifstream(linger_until) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
