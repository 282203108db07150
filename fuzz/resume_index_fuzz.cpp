// The downloader's resume index (".rgindex"), as a later run finds it next
// to its temporary file. A taken index must describe slices inside the file.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "downloader/slice_manager.h"
#include "fuzz_support.h"
#include "platform/winpath.h"

namespace {

constexpr char kTarget[] = "C:\\fuzz\\pkg.7z";
constexpr char kUrl[] = "https://cdn.example.com/pkg.7z";
constexpr int64_t kFileSize = 4096;

std::filesystem::path Host(const std::string& windows_path) { return *platform::winpath::ToHost(windows_path); }

// The temporary file that an index may point at.
bool MakeTemporaryFile() {
  std::filesystem::create_directories(Host(kTarget).parent_path());
  std::ofstream(Host(std::string(kTarget) + ".ranger"), std::ios::binary) << std::string(kFileSize, 'x');
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = MakeTemporaryFile();
  (void)ready;
  {
    std::ofstream out(Host(std::string(kTarget) + ".rgindex"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ranger::Options options;
  options.url = kUrl;
  options.target_file_path = kTarget;
  auto manager = std::make_shared<ranger::SliceManager>(options, kUrl);
  if (manager->LoadExistSlice(kFileSize, "") == ranger::SUCCESSED) {
    int64_t next = 0;
    for (const auto& slice : manager->slices()) {
      if (slice->begin() != next) std::abort();
      if (slice->end() >= 0) next = slice->end() + 1;
      if (slice->bytes_on_disk() < 0) std::abort();
    }
    int64_t downloaded = manager->DownloadedBytes();
    if (downloaded < 0 || downloaded > kFileSize) std::abort();
    manager->IndexBytes();
  }
  manager->Release();
  return 0;
}
