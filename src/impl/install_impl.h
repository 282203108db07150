// The install object: the run's state, its control value, the component
// list and the front end it reports to. InstallImpl carries what every kind
// of run shares (notifications, the failure exit, the install-stage steps);
// Install (impl/install.h) runs a fresh install.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/client_update_info.h"
#include "impl/install_interface.h"

namespace platform {
class File;
}

enum class InstallControl : int32_t { Running = 0, Paused = 1, Stopped = 2 };

// True when `name` can become one path element: not empty, no "/", "\",
// ":" or NUL, and not "." or "..". Component names come from the network.
bool IsPlainComponentName(std::string_view name);

// Package file of a component: <download_directory>\<name>.7z (Windows path).
std::string ComponentPackagePath(const data::Component& component);
// Folder it unpacks into: <default_data_directory>\Component\<name>.
std::string ComponentFolderPath(const data::Component& component);

class InstallImpl {
 public:
  // How the object waits out its fixed pauses (file arrival, retries);
  // tests record instead of sleeping. Waits are already scaled.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Runs the whole run on the calling thread; returns the result code.
  virtual int32_t Main() = 0;
  // Callable from any thread, before, during or after Main.
  virtual void Stop() = 0;
  virtual void SetComplete();
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  // State is 8, 100 or 101.
  bool IsFinished() const;
  int32_t state() const { return state_.load(); }
  int32_t control() const { return control_.load(); }
  const std::vector<data::Component>& components() const { return components_; }

  // The terminal states are written under this pair; a front end waits on
  // it (bounded) for the run to end.
  std::mutex& state_mutex() { return state_mutex_; }
  std::condition_variable& state_cv() { return state_cv_; }

  // Common failure exit: logs `message`, removes what a first install
  // registered (the product keys but the install record, and the uninstall
  // entry and URL protocol when this run wrote them), stamps the duration,
  // notifies cancel (error code 102) or error, and returns the
  // configuration's error code.
  int32_t BadExit(std::string_view message);

  // Notifications (each logs its own name, updates the state, the store
  // status and the analytics, and delivers the record when the front end
  // still exists).
  void NotifyStart();
  void NotifyInstallStart();
  void NotifyInstalling(uint64_t index, int32_t component_type);
  void NotifyInstallEnd();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();

  // Install-stage steps; each failure writes the error record.
  bool SetPreRegistry();
  bool ReleaseUnzipTool();
  bool InstallComps();
  bool UnzipComponent(const data::Component& component, const std::string& folder);
  bool CheckIntegrity(const data::Component& component, const std::string& folder);
  bool ExecuteSetup(const data::Component& component, const std::string& folder);
  bool SetPostRegistry();
  void RegisterUninstall();
  void SetAutoStartSwitch();
  // True when every path exists, waiting up to about 5 s (5 rounds of 1 s,
  // scaled); otherwise error 9 with the first missing file's name.
  bool WaitForFileLanded(const std::vector<std::string>& paths);

  // Checks every package against its list's MD5 (case-insensitive) before
  // anything is unpacked or run, each hashed from the descriptor it is later
  // unpacked from; the first mismatch, or a package another user could have
  // changed, writes error 7.
  bool VerifyPackages();

  // The command line "Setup.exe" of the component gets.
  static std::string SetupCommandLine(const data::Component& component);

  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  void set_components_for_testing(std::vector<data::Component> components) { components_ = std::move(components); }

 protected:
  // True when the package's MD5 matches the list (case-insensitive);
  // otherwise writes error 7 with its details and the component's name and
  // removes the package with the downloader's ".ranger" and ".rgindex".
  // `known_md5`, when not empty, is the package's MD5 computed as it was
  // downloaded, so the file is not read again.
  bool PackageMatchesMd5(const data::Component& component, const std::string& path,
                         const std::string& known_md5 = {});
  // The same verdict on an MD5 already computed.
  bool Md5Matches(const data::Component& component, const std::string& path, const std::string& md5);
  // Removes the package and the downloader's ".ranger" and ".rgindex" beside
  // it (errors ignored).
  static void RemovePackageFiles(const std::string& package_path);

  // Opens the component's package for reading through its download folder,
  // refusing a folder on whose path another user could swap a file or plant
  // a link, and a file that is a link or not ours (platform/folder_trust.h).
  // nullptr with the reason in *problem; *folder_trusted tells whether only
  // the file itself was refused.
  std::shared_ptr<platform::File> OpenPackage(const data::Component& component, std::string* problem,
                                              bool* folder_trusted = nullptr);
  // Opens the package, hashes it from that descriptor and, when it matches,
  // keeps it for unpacking; otherwise error 7 (a mismatch as
  // PackageMatchesMd5 records it).
  bool VerifyAndHoldPackage(const data::Component& component);
  // Keeps a package whose MD5 has just matched open for unpacking: its folder
  // was trusted before the download, so it is the file that was checked.
  void HoldVerifiedPackage(const data::Component& component);
  void Sleep(std::chrono::milliseconds d) const;
  // State 8, 100 or 101 under the state lock, waking every waiter.
  void SetTerminalState(InstallProgressState state);
  void Deliver(const InstallNotifyRecord& record) const;
  static int64_t SteadyNowNs();

  std::atomic<int32_t> state_{0};
  std::atomic<int32_t> control_{0};
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::promise<int32_t> completion_;
  std::mutex completion_mutex_;
  bool completion_set_ = false;
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  std::atomic<int64_t> install_stage_start_{0};
  std::atomic<int64_t> component_install_start_{0};
  std::atomic<int64_t> request_start_{0};
  std::atomic<int64_t> component_download_start_{0};
  std::string unzip_dll_path_;
  Sleeper sleeper_;
  // Packages whose MD5 matched, by component name, each held open from its
  // check on: the install stage unpacks these very files.
  std::map<std::string, std::shared_ptr<platform::File>> verified_packages_;
  // Which uninstall entry RegisterUninstall wrote, if it did (install thread only).
  bool uninstall_registered_ = false;
  bool uninstall_entry_engine_ = false;
};
