// Stand-in for the store client "PlayHarbor.exe": records how it was
// started, then stays a moment (VELMARS_STANDIN_LINGER_MS, default 0) so a
// test can find it running.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "standin_common.h"

int main(int argc, char** argv) {
  nlohmann::json line = standin::Invocation(argc, argv);
  line["program"] = "PlayHarbor.exe";
  standin::Record("PlayHarbor.exe.jsonl", line);
  if (const char* linger = std::getenv("VELMARS_STANDIN_LINGER_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(linger)));
  }
  return 0;
}
