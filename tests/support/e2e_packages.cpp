/*
 * Builds 7z component packages for tests. BuildPackage lays out a staging folder under out_dir
 * from the spec and packs it, either with the 7zz command (stored) or with
 * platform::archive::Create. It then renames an entry or truncates the archive when asked, removes
 * the stage and returns the archive's path, size and MD5. WriteFile, CopyProgram and WritePadding
 * create parent folders themselves, so the layout steps can run in any order.
 */
#include "support/e2e_packages.h"

#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/archive.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;

namespace testing_support {
namespace {

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void CopyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

void WritePadding(const fs::path& p, uint64_t bytes, const std::string& seed_text) {
  fs::create_directories(p.parent_path());
  // The same seed text always yields the same bytes, so two builds of one spec give identical
  // payloads.
  std::seed_seq seed(seed_text.begin(), seed_text.end());
  std::mt19937_64 gen(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(8192);
  while (bytes > 0) {
    for (auto& v : block) v = gen();
    // Each round fills 64 KiB; for 100000 bytes it writes 65536 and then the last 34464.
    uint64_t n = std::min<uint64_t>(bytes, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

}  // namespace

fs::path SetupStandin() { return BuildDir() / "tests/tools/standins/setup_standin"; }
fs::path StoreStandin() { return BuildDir() / "tests/tools/standins/store_standin"; }

std::string FileMd5Lower(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 16);
  // The final short read sets failbit, but gcount still counts its bytes, so they are hashed
  // before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two hex digits per byte, high nibble first: 16 MD5 bytes give 32 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

BuiltPackage BuildPackage(const fs::path& out_dir, const PackageSpec& spec) {
  fs::path stage = out_dir / (".stage-" + spec.name);
  // A stage left by an earlier build of the same name is cleared so no stale files get packed.
  fs::remove_all(stage);
  fs::create_directories(stage);

  CopyProgram(SetupStandin(), stage / "Setup.exe");
  nlohmann::json standin = {{"type", spec.type}, {"version", spec.version}, {"exit_code", spec.setup_exit_code}};
  WriteFile(stage / "standin.json", standin.dump());
  if (spec.type == 1) {
    WriteFile(stage / "PlayHarborLauncher.exe", "launcher");
    if (!spec.omit_key_file) WriteFile(stage / "Uninstall.exe", "uninstaller");
    if (spec.recording_uninstaller) {
      CopyProgram(BuildDir() / "tests/tools/standins/record_standin", stage / "component_payload/Uninstall.exe");
    }
    WriteFile(stage / "resources/icon/apk.ico", "icon");
    CopyProgram(StoreStandin(), stage / "payload/PlayHarbor.exe");
    CopyProgram(StoreStandin(), stage / "payload/PlayHarborEmulator.exe");
    WriteFile(stage / "payload/PlayHarborLauncher.exe", "launcher");
    WriteFile(stage / "payload/Uninstall.exe", "uninstaller");
  } else {
    WriteFile(stage / "payload/component.txt", spec.name);
  }
  if (spec.padding_bytes > 0) WritePadding(stage / "payload/padding.bin", spec.padding_bytes,
                                            spec.padding_seed.empty() ? spec.name : spec.padding_seed);
  if (spec.zero_bytes > 0) {
    WriteFile(stage / "payload/zeros.bin", "");
    fs::resize_file(stage / "payload/zeros.bin", spec.zero_bytes);  // sparse: no room taken while staged
  }
  for (int i = 0; i < spec.small_files; ++i) WriteFile(stage / "payload/small" / std::to_string(i), "s");
  if (spec.escaping_entry) WriteFile(stage / "escape.txt", "escaped");
  for (const auto& [entry, target] : spec.links) {
    fs::create_directories((stage / entry).parent_path());
    fs::create_symlink(target, stage / entry);
  }
  // Both -snl for 7zz and the link flag for Create are decided only by whether the spec has links.
  const bool store_links = !spec.links.empty();

  fs::create_directories(out_dir);
  fs::path file = out_dir / (spec.name + ".7z");
  // An existing archive is deleted first, since 7zz a would add to it rather than replace it.
  fs::remove(file);
  if (spec.stored) {
    std::string out;
    // -mx=0 copies entries without compression and -mhc=off leaves the header uncompressed; -bso0
    // and -bsp0 silence normal output and progress.
    std::vector<std::string> argv = {"7zz", "a", "-t7z", "-bso0", "-bsp0", "-mx=0", "-mhc=off"};
    if (store_links) argv.push_back("-snl");
    // The stage path ends in "." so entries are named relative to the stage, without its folder
    // name.
    argv.insert(argv.end(), {"--", fs::absolute(file).string(), (stage / ".").string()});
    int rc = RunProgram(argv, &out);
    if (rc != 0) throw std::runtime_error("7zz a failed: " + out);
  } else {
    auto result = platform::archive::Create(file, stage, store_links);
    if (!result.ok()) throw std::runtime_error("7zz failed: " + result.message);
  }
  // The escaping name is set by renaming the entry inside the finished archive, since a file in
  // the stage cannot be named with "../".
  if (spec.escaping_entry) {
    std::string out;
    int rc = RunProgram({"7zz", "rn", "-bso0", file.string(), "escape.txt", "../../escaped.txt"}, &out);
    if (rc != 0) throw std::runtime_error("7zz rn failed");
  }
  fs::remove_all(stage);
  // Truncation happens before size and md5 are taken, so both describe the cut file.
  if (spec.truncate) fs::resize_file(file, fs::file_size(file) / 2);

  BuiltPackage built;
  built.name = spec.name;
  built.type = spec.type;
  built.version = spec.version;
  built.file = file;
  built.size = fs::file_size(file);
  built.md5 = FileMd5Lower(file);
  return built;
}

}  // namespace testing_support
