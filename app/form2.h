// TForm2: the updater's one form. Its handlers and jobs carry the whole flow.
//
//   start-up      FormShow on the main thread: recovery of an interrupted
//                 installation, own name, pass-through text,
//                 launch command, TLS libraries, the update decision
//   query         GetLastestVersion, NeedUpdate, GetExeFileVersion
//   download      goDownLoadThread and its work events, on a worker thread;
//                 progress, downloaded, cancelled and failed steps
//   installation  InstallThread on a worker thread; its end steps
//   countdown     startQuarvo and the one step that posts itself each second
//   handlers      cancelButtonClick, CloseButtonClick, MinButtonClick
//
// A job never touches the window: it posts main-thread steps. The program
// entry destroys the form only after the scheduler has shut down, so a job
// that outlives the window still finds the form's fields in place, and its
// steps are dropped unrun.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/network.h"
#include "app/package_check.h"
#include "fileops/install_journal.h"
#include "platform/jobs/workers.h"
#include "platform/os/os.h"
#include "platform/scene/update_window.h"

namespace kivrun::app {

// Built-in names and values.
inline constexpr char kProductName[] = "Quarvo";  // as release statements name it
inline constexpr int kOemId = 106;

// What a build fixes; nothing at run time changes it.
struct FormSettings {
  std::u16string updateHost;
  // Base64 of the 32-byte Ed25519 key that signs release statements; empty:
  // none, and releases are taken as the reply offers them.
  std::string packagePublicKey;
  // Accept a package that no signature, digest or https origin vouches for.
  bool allowUnverifiedPackages = false;
  // Time-outs and redirects of both clients. Tests shorten the time-outs.
  net::ClientSettings client;
  // Told of each step of the recovery and the installation; a test build stops
  // the process there. The program's own build sets none.
  fileops::StepHook installSteps;
  // Told of the start-up's and the download's stages; a measuring build
  // times them. The program's own build sets none.
  fileops::StepHook marks = {};
};

class TForm2 {
 public:
  // The form changes the window's controls on the main thread; the window
  // outlives the form.
  TForm2(os::Platform& platform, Application& application, Network& network, jobs::Workers& workers,
         scene::UpdateWindow& window, FormSettings settings);
  TForm2(const TForm2&) = delete;
  TForm2& operator=(const TForm2&) = delete;
  // Removes a partial download still kept for a retry: closing the window
  // gives it up. Runs after the scheduler has waited for the jobs.
  ~TForm2();

  void FormCreate(void* sender);
  // The start-up sequence. Errors it does not handle itself propagate to the
  // caller, which shows them in the standard error box.
  void FormShow(void* sender);
  void cancelButtonClick(void* sender);
  void CloseButtonClick(void* sender);
  void MinButtonClick(void* sender);

  std::u16string GetLastestVersion();
  bool NeedUpdate();
  std::u16string GetExeFileVersion(const std::u16string& path);

  void goDownLoadThread();
  void WorkBeginEvent(net::Transfer& sender, std::int64_t total);
  void WorkEvent(net::Transfer& sender, std::int64_t count);
  void WorkEndEvent(net::Transfer& sender);
  void ShowDownloadError();
  void InstallThread();
  void startQuarvo();

  // Folder of the running executable, with its trailing backslash.
  std::u16string BaseFolder() const;

  // The controls, as the window's own names call them.
  scene::TextControl& versionHint;
  scene::TextControl& Hint;
  scene::ProgressBarControl& ProgressBar1;
  scene::ButtonControl& cancelButton;

  // Update state, for the life of the process. Start-up writes the texts before
  // any job is posted; the download job writes errorMsg before it posts the
  // step that reads it.
  std::u16string paramText;
  std::u16string launchCmd;
  std::u16string downloadUrl;
  std::u16string updateContent;
  std::u16string packageSha256;  // "Data.Sha256" of the reply, may be empty
  // With a build key: what the release statement signed, set only when its
  // signature held.
  std::optional<SignedPackage> signedPackage;
  std::atomic<bool> isCancel{false};
  std::atomic<std::int64_t> workMax{0};
  std::u16string errorMsg;

 private:
  bool EnsureOwnName();
  void WriteTlsLibraries();
  void ResetProgress(float value = 0);
  // Posts a download run unless a download or installation is running.
  void StartDownload();
  struct KeptDownload;
  class PackageSink;
  std::unique_ptr<os::ExclusiveFile> CreatePackageFile(const std::u16string& partial);
  net::GetResult FetchPackage(const KeptDownload& download, PackageSink& sink);
  void DiscardPartial(std::unique_ptr<os::ExclusiveFile> file);
  void SaveVerifiedPackage(os::ExclusiveFile& partial, const std::u16string& package, bool allHopsHttps,
                           const DownloadedPackage& downloaded);
  void ShowCountdown(int seconds);
  // One second of the countdown: shows what is left, then posts itself for
  // the next second, or at zero starts the product and closes.
  void CountdownStep(int seconds);

  os::Platform& platform_;
  Application& application_;
  Network& network_;
  jobs::Workers& workers_;
  FormSettings settings_;
  // True from the post of a download until its run or the installation after
  // it has ended, so that no click can start a second job meanwhile.
  std::atomic<bool> jobActive_{false};
  // The verified package, held open from its creation until the installation
  // has extracted it, so that no other process can change or swap it in
  // between. Set by the download job before it posts the downloaded step.
  std::unique_ptr<os::ExclusiveFile> package_;
  // A download that failed after bytes arrived, from its failed step until
  // the next run takes it: the partial file, still held, and what a range
  // request for the rest must name. Moved only by the download job, and read
  // by the Retry click while no job runs.
  struct KeptDownload {
    std::unique_ptr<os::ExclusiveFile> file;
    std::u16string url;
    std::string validator;   // of the response that began the file
    std::int64_t total = 0;  // the whole package's length; 0 when not declared
    std::int64_t kept = 0;   // the bytes the file held when the run failed
  };
  std::unique_ptr<KeptDownload> kept_;
  // Bytes of the package kept from earlier runs before the body under way:
  // progress counts from there. Written by the job before the body's work events.
  std::atomic<std::int64_t> workOffset_{0};
};

}  // namespace kivrun::app
