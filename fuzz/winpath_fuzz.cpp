// Windows path text and its mapping to host paths: no crash, a normalised
// path stays normalised and maps where the original maps, and a drive path
// never maps outside the machine's drives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/winpath.h"

namespace winpath = platform::winpath;

namespace {

bool Within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto [end, unused] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

// The path without a leading "\\?\".
std::string_view WithoutVerbatim(std::string_view p) {
  bool verbatim = p.size() >= 4 && winpath::IsSeparator(p[0]) && winpath::IsSeparator(p[1]) && p[2] == '?' &&
                  winpath::IsSeparator(p[3]);
  return verbatim ? p.substr(4) : p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string normal = winpath::Normalize(path);
  if (winpath::Normalize(normal) != normal) std::abort();
  winpath::IsAbsolute(path);
  winpath::Parent(path);
  winpath::FileName(path);
  winpath::Extension(path);
  winpath::Join(path, path);

  std::optional<std::filesystem::path> host = winpath::ToHost(path);
  if (winpath::ToHost(normal) != host) std::abort();
  winpath::ToHostOrInvalid(path);
  // Only host paths ("/...", also after "\\?\") may leave the machine's drives.
  std::string_view bare = WithoutVerbatim(path);
  if (host && !bare.empty() && bare[0] != '/') {
    std::filesystem::path drives = fuzz_support::SysrootFolder() / "drives";
    if (!Within(host->lexically_normal(), drives)) std::abort();
  }
  return 0;
}
