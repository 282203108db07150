// The front end as start-up drives it (the silent run or the window), and
// the message box of the refusal. The program registers both; the default
// message box only logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "impl/install_interface.h"

// What the run installs.
enum class InstallKind { kNone, kInstall, kReinstall };

class FrontEnd : public IInstallNotify {
 public:
  // Takes the run's install object (sole owner).
  virtual void SetInstall(InstallKind kind) = 0;
  // Runs until the run is over.
  virtual void Exec() = 0;
};

using FrontEndFactory = std::function<std::shared_ptr<FrontEnd>(bool silent)>;
// The installer windows register theirs.
void SetFrontEndFactory(FrontEndFactory factory);
// Null while no factory is registered.
std::shared_ptr<FrontEnd> CreateFrontEnd(bool silent);

struct TinyMessageBoxParams {
  std::string title;
  std::string content;
  std::string confirm_text;
  std::string cancel_text;
  std::string card_id;
  std::string source_card_id;
  std::string feedback_number;
  std::string feedback_link;
  uint64_t parent = 0;  // owner window handle (0: none)
};
using MessageBoxHandler = std::function<int(const TinyMessageBoxParams&)>;
void SetMessageBoxHandler(MessageBoxHandler handler);
// Shows the box modally and returns 1 (confirm), 2 (cancel) or 8 (closed);
// the program registers the skinned box, the default only logs and returns 0.
int ShowTinyMessageBox(const TinyMessageBoxParams& params);
