// TForm2: the updater's one form. Its handlers and jobs carry the whole flow:
// start-up and the update decision run in FormShow on the main thread; the
// download, installation and countdown follow as jobs and main-thread steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/application.h"
#include "platform/os/os.h"

namespace kivrun::app {

// Built-in names and values of the start-up.
inline constexpr char16_t kOwnFileName[] = u"Kivrun.exe";
inline constexpr char16_t kProductFileName[] = u"Quarvo.exe";
inline constexpr int kOemId = 106;

class TForm2 {
 public:
  TForm2(os::Platform& platform, Application& application);
  TForm2(const TForm2&) = delete;
  TForm2& operator=(const TForm2&) = delete;

  void FormCreate(void* sender);
  // The start-up sequence. Errors it does not handle itself propagate to the
  // caller, which shows them in the standard error box.
  void FormShow(void* sender);
  void CloseButtonClick(void* sender);
  void MinButtonClick(void* sender);

  // Folder of the running executable, with its trailing backslash.
  std::u16string BaseFolder() const;

  // Update state, for the life of the process. Start-up writes the texts before
  // any job is posted; the atomics are shared with the download job.
  std::u16string paramText;
  std::u16string launchCmd;
  std::u16string downloadUrl;
  std::u16string updateContent;
  std::atomic<bool> isCancel{false};
  std::atomic<std::int64_t> workMax{0};
  std::u16string errorMsg;

 private:
  // Step 1 of FormShow: true when the program runs as Kivrun.exe; otherwise it
  // has moved itself there (when it could), started that file and closed.
  bool EnsureOwnName();
  void WriteTlsLibraries();
  bool NeedUpdate();

  os::Platform& platform_;
  Application& application_;
};

}  // namespace kivrun::app
