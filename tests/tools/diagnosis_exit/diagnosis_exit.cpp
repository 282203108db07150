// diagnosis_exit WAIT_MS GO_FILE
// Starts a diagnosis upload on the machine of $VELMARS_SYSROOT, as the
// feedback box does, and waits until GO_FILE exists (at most a minute).
// Then it leaves as the installer's exit path does: it gives the uploads
// WAIT_MS, and when one is still running it ends through quick_exit with 3;
// otherwise it returns 0.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/feedback/diagnosis/upload.h"
#include "foundation/product_env.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::chrono::milliseconds wait(std::atol(argv[1]));
  const std::filesystem::path go = argv[2];
  MultiInst::Instance().Init("PlayHarbor");
  feedback::StartDiagnosisUpload();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while (!std::filesystem::exists(go, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!feedback::EndDiagnosisUploads(wait)) std::quick_exit(3);
  return 0;
}
