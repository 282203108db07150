// ranger_get: downloads one URL with the segmented downloader, for tests,
// benchmarks and people. Prints the result name; exits with its code.
//
//   ranger_get URL TARGET [--threads N] [--hash HEX] [--hash-type N]
//              [--slice-size BYTES] [--cache BYTES] [--verbose] [--progress]
//              [--digest] [--size-limit BYTES] [--min-speed BYTES_PER_S SECONDS]
//
// --digest prints the digest computed while the file arrived ("digest HEX").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "downloader/ranger.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ranger_get URL TARGET [--threads N] [--hash HEX] [--hash-type N] "
                         "[--slice-size BYTES] [--cache BYTES] [--verbose] [--progress] [--digest] "
                         "[--size-limit BYTES] [--min-speed BYTES_PER_S SECONDS]\n");
    return 2;
  }
  ranger::Ranger downloader;
  ranger::Options& options = downloader.options();
  bool progress = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--threads") {
      downloader.set_thread_num(std::atoi(value()));
    } else if (arg == "--hash") {
      options.hash_value = value();
    } else if (arg == "--hash-type") {
      options.hash_type = std::atoi(value());
    } else if (arg == "--slice-size") {
      options.slice_policy = 1;
      options.slice_policy_value = std::atoll(value());
    } else if (arg == "--cache") {
      options.disk_cache_size = std::atoi(value());
    } else if (arg == "--verbose") {
      options.verbose_functor = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    } else if (arg == "--progress") {
      progress = true;
    } else if (arg == "--digest") {
      options.keep_digest = true;
    } else if (arg == "--size-limit") {
      options.size_limit = std::atoll(value());
    } else if (arg == "--min-speed") {
      options.min_speed = std::atoi(value());
      options.min_speed_duration = std::atoi(value());
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  ranger::ProgressCallback on_progress;
  if (progress) {
    on_progress = [](int64_t total, int64_t received) {
      std::printf("progress %lld %lld\n", static_cast<long long>(total), static_cast<long long>(received));
      std::fflush(stdout);
    };
  }
  ranger::Result result = downloader.start(argv[1], argv[2], nullptr, on_progress, nullptr).get();
  std::printf("%s\n", ranger::ResultName(result));
  if (options.keep_digest) std::printf("digest %s\n", downloader.last_digest().c_str());
  return static_cast<int>(result);
}
