#include "app/form2.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/package_check.h"
#include "common/version.h"
#include "fileops/file_tree.h"
#include "fileops/install_package.h"
#include "params/fs_param.h"
#include "platform/json/json_reader.h"
#include "platform/net/crypto.h"
#include "platform/os/ascii.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

// Status texts and captions, exactly as users know them.
constexpr char16_t kProgressText[] = u"升级中，请稍后...";
constexpr char16_t kDownloadedText[] = u"下载完成，正在安装请稍后";
constexpr char16_t kCancelledText[] = u"更新任务已取消";
constexpr char16_t kDownloadFailedText[] = u"下载失败，Error:";
constexpr char16_t kExtractionFailedText[] = u"安装解压失败";
constexpr char16_t kRolledBackText[] = u"更新安装失败，已恢复原版本";
constexpr char16_t kCancelCaption[] = u"取消";
constexpr char16_t kCloseCaption[] = u"关闭";
constexpr char16_t kRetryCaption[] = u"重试";

constexpr std::uint32_t kQueryAttempts = 3;
constexpr std::uint32_t kQueryPauseMs = 2000;
// A version reply is a few hundred bytes; a service that never stops sending
// must not exhaust memory before any window is shown.
constexpr std::uint64_t kMaxReplyBytes = 1u << 20;
constexpr std::int64_t kOneSecond = 10000;  // in the scheduler's 0.1 ms

std::u16string Quoted(const std::u16string& path) { return u"\"" + path + u"\""; }

std::u16string Decimal(std::int64_t value) { return os::AsciiToUtf16(std::to_string(value)); }

// The reply of one attempt: the bytes before the first zero byte.
class ReplyBuffer final : public net::BodySink {
 public:
  void Write(std::span<const std::uint8_t> bytes) override {
    if (ended_) return;
    for (std::uint8_t b : bytes) {
      if (b == 0) {
        ended_ = true;
        return;
      }
      text_.push_back(static_cast<char>(b));
    }
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool ended_ = false;
};

// The share of `count` in `max` in whole percent, rounded down, in integers:
// floating point shows 290,000 of 1,000,000 bytes as 28 %.
std::int64_t Percent(std::int64_t count, std::int64_t max) {
  count = std::clamp<std::int64_t>(count, 0, max);
  if (max <= std::numeric_limits<std::int64_t>::max() / 100) return count * 100 / max;
  return count / (max / 100);  // beyond 92 PB, where count * 100 would overflow
}

// The bytes a partial file holds; 0 when even that cannot be read.
std::int64_t KeptBytes(os::ReadableFile& file) {
  try {
    return static_cast<std::int64_t>(file.Size());
  } catch (const Error&) {
    return 0;
  }
}

// A range answer that does not continue the kept bytes (another validator, or
// a part that starts elsewhere): the download starts again from zero.
class RestartFromZero final : public Error {
 public:
  RestartFromZero() : Error("The server's answer does not continue the partial download.") {}
};

class DownloadEvents final : public net::WorkEvents {
 public:
  explicit DownloadEvents(TForm2& form) : form_(form) {}
  void WorkBegin(net::Transfer& sender, std::int64_t total) override { form_.WorkBeginEvent(sender, total); }
  void Work(net::Transfer& sender, std::int64_t count) override { form_.WorkEvent(sender, count); }
  void WorkEnd(net::Transfer& sender) override { form_.WorkEndEvent(sender); }

 private:
  TForm2& form_;
};

}  // namespace

// The package as it arrives: streamed to the partial file beside its final
// name, hashed and counted on the way, so memory stays flat whatever its size.
// A 206 answer continues the bytes the file keeps, which are hashed again from
// the file itself first, so the digest covers exactly what is on disk; any
// other answer starts the file from zero.
class TForm2::PackageSink final : public net::BodySink {
 public:
  PackageSink(os::ExclusiveFile& file, Network& network, std::atomic<std::int64_t>& workOffset,
              const KeptDownload& download, std::optional<std::uint64_t> signedSize)
      : file_(file),
        network_(network),
        workOffset_(workOffset),
        kept_(static_cast<std::int64_t>(file.Size())),
        validator_(download.validator),
        total_(download.total),
        signedSize_(signedSize) {}

  void Start(const net::GetResult& head) override {
    started_ = true;
    hash_.emplace(network_.Library());
    if (head.status == 206 && kept_ > 0) {
      if (head.offset != kept_ || net::ResumeValidator(head) != validator_) throw RestartFromZero();
      Rehash();
      file_.SetSize(static_cast<std::uint64_t>(kept_));
      workOffset_ = kept_;
    } else {
      kept_ = 0;
      file_.SetSize(0);
      validator_ = net::ResumeValidator(head);
      workOffset_ = 0;
    }
    total_ = head.declaredLength >= 0 ? kept_ + head.declaredLength : 0;
    size_ = static_cast<std::uint64_t>(kept_);
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    if (!started_) Start(net::GetResult{});
    // A body that outgrows its signed size is refused as it arrives, before
    // an endless one fills the disk.
    if (signedSize_ && (size_ > *signedSize_ || bytes.size() > *signedSize_ - size_))
      throw Error("The package is larger than its signed size.");
    hash_->Update(bytes);
    file_.Write(bytes);
    size_ += bytes.size();
  }
  // The next answer is taken as a whole body, whatever its status.
  void ForgetKept() { kept_ = 0; }
  DownloadedPackage Finish() {
    if (!started_) Start(net::GetResult{});
    return {hash_->Final(), size_};
  }
  const std::string& Validator() const { return validator_; }
  std::int64_t Total() const { return total_; }

 private:
  void Rehash() {
    std::vector<std::uint8_t> piece(1u << 16);
    for (std::int64_t at = 0; at < kept_;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::int64_t>(kept_ - at, static_cast<std::int64_t>(piece.size())));
      const std::span<std::uint8_t> read(piece.data(), n);
      file_.ReadAt(static_cast<std::uint64_t>(at), read);
      hash_->Update(read);
      at += static_cast<std::int64_t>(n);
    }
  }

  os::ExclusiveFile& file_;
  Network& network_;
  std::atomic<std::int64_t>& workOffset_;
  std::int64_t kept_;
  std::string validator_;
  std::int64_t total_;
  std::optional<std::uint64_t> signedSize_;
  std::uint64_t size_ = 0;  // in the file: the kept bytes and those written since
  std::optional<net::Sha256> hash_;
  bool started_ = false;
};

TForm2::TForm2(os::Platform& platform, Application& application, Network& network, jobs::Workers& workers,
               scene::UpdateWindow& window, FormSettings settings)
    : versionHint(window.versionHint),
      Hint(window.Hint),
      ProgressBar1(window.ProgressBar1),
      cancelButton(window.cancelButton),
      platform_(platform),
      application_(application),
      network_(network),
      workers_(workers),
      settings_(std::move(settings)) {}

TForm2::~TForm2() {
  if (kept_) DiscardPartial(std::move(kept_->file));
}

void TForm2::FormCreate(void* /*sender*/) {}

std::u16string TForm2::BaseFolder() const { return os::FolderOf(platform_.process.ModuleFileName()); }

// --- start-up -------------------------------------------------------------------

void TForm2::FormShow(void* /*sender*/) {
  // Before anything looks at the folder: an installation that a killed process
  // or a power cut interrupted is rolled back, whichever file it had reached
  // (this program's own included), and the update is then offered again.
  fileops::RecoverInstallation(platform_.files, BaseFolder(), platform_.debug, settings_.installSteps);
  if (!EnsureOwnName()) return;

  paramText = params::TFsParamManager(platform_.process.CommandLine()).GetParamText();

  // A background start ("onbg" anywhere in the pass-through text) starts the
  // product without its "-show" switch; the blanks on either side of the
  // switch stay, so only the switch is missing from the command.
  const bool background = paramText.find(u"onbg") != std::u16string::npos;
  launchCmd = Quoted(BaseFolder() + fileops::kProductFileName) + u" " + (background ? u"" : u"-show") + u" -oemid:" +
              Decimal(kOemId) + u" " + paramText;

  if (settings_.marks) settings_.marks("tls-libraries");
  WriteTlsLibraries();

  if (!NeedUpdate()) {
    if (settings_.marks) settings_.marks("product-start");
    platform_.process.Start(launchCmd);
    CloseButtonClick(nullptr);
    return;
  }
  versionHint.SetText(updateContent);
  ResetProgress();
  StartDownload();
}

// The folder the updater runs from may be writable by a standard user, and
// whatever the updater starts or loads from it runs elevated. So a file it
// wrote or found there is used only through a handle that shares reading alone
// (no process can change, replace or delete the file while it is held), after
// a compare through that handle with the bytes the program means.
namespace {

// The whole file, read through one handle.
os::Bytes ReadWhole(os::FileSystem& files, const std::u16string& path) {
  const auto file = files.Open(path);
  os::Bytes bytes(static_cast<std::size_t>(file->Size()));
  file->ReadAt(0, bytes);
  return bytes;
}

// True when the file holds exactly bytes; read piecewise through its handle.
bool HoldsExactly(os::ReadableFile& file, std::span<const std::uint8_t> bytes) {
  if (file.Size() != bytes.size()) return false;
  std::vector<std::uint8_t> piece(std::min<std::size_t>(bytes.size(), 1u << 16));
  for (std::size_t at = 0; at < bytes.size(); at += piece.size()) {
    const std::span<std::uint8_t> read(piece.data(), std::min(piece.size(), bytes.size() - at));
    file.ReadAt(at, read);
    if (!std::equal(read.begin(), read.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) return false;
  }
  return true;
}

}  // namespace

bool TForm2::EnsureOwnName() {
  const std::u16string self = platform_.process.ModuleFileName();
  if (os::EqualsAsciiNoCase(os::FileNameOf(self), fileops::kOwnFileName)) return true;
  // A copy saved under another name (a browser's "Kivrun (1).exe") takes its
  // proper name and restarts under it. When the name is taken, the file there
  // is started only when it is this program, byte for byte.
  const std::u16string proper = os::FolderOf(self) + fileops::kOwnFileName;
  try {
    // Read before the move: once moved, our own name is free for anyone.
    const os::Bytes own = ReadWhole(platform_.files, self);
    platform_.files.Rename(self, proper);
    // Held until after the start: nothing replaces the file in between.
    const auto held = platform_.files.Open(proper);
    if (!HoldsExactly(*held, own)) {
      throw Error(Quoted(proper) + u" is not a copy of this program, so it was not started.");
    }
    platform_.process.Start(Quoted(proper));
  } catch (const Error& e) {
    application_.ShowError(e.Message());
  }
  CloseButtonClick(nullptr);
  return false;
}

void TForm2::WriteTlsLibraries() {
  static constexpr struct {
    const char16_t* resource;
    const char16_t* file;
  } kLibraries[] = {{u"LIBEAY32", u"libeay32.dll"}, {u"SSLEAY32", u"ssleay32.dll"}};
  std::vector<std::unique_ptr<os::ReadableFile>> held;
  for (const auto& lib : kLibraries) {
    // A missing resource is a broken build and reaches the error box.
    const auto bytes = platform_.resources.Load(u"CONFIG", lib.resource);
    const std::u16string path = BaseFolder() + lib.file;
    // A library that cannot be written (another process holds it),
    // cannot be held, or changed between the write and the hold is passed
    // over; without both, the query fails as a network failure does. The
    // writing handle is closed first: the loader refuses a file that any
    // handle may still write.
    try {
      // The name goes first: a link planted there (to a system file, say)
      // would be written through, and so would a hard link's other names.
      // Deleting removes the link itself and leaves what it points to.
      fileops::DeleteOneFile(platform_.files, path);
      platform_.files.WriteWhole(path, bytes);
      auto file = platform_.files.Open(path);
      if (HoldsExactly(*file, bytes)) held.push_back(std::move(file));
    } catch (const Error&) {
    }
  }
  if (held.size() == std::size(kLibraries)) network_.UseLibraries(std::move(held));
}

// --- query ----------------------------------------------------------------------

std::u16string TForm2::GetLastestVersion() {
  std::u16string result;
  net::ClientSettings client = settings_.client;
  client.maxBodyBytes = kMaxReplyBytes;
  const std::u16string url =
      u"https://" + settings_.updateHost + u":1011/v1/oem/clientVersion?oemId=" + Decimal(kOemId);
  platform_.debug.Write(u"[Quarvo] GetLastestVersion Url:" + url);

  for (std::uint32_t attempt = 0; attempt < kQueryAttempts; ++attempt) {
    try {
      ReplyBuffer reply;
      network_.Get(url, client, reply, nullptr);
      json::JsonReader reader;
      if (!reader.TryParse(os::Utf8ToUtf16(reply.Text()))) break;
      if (reader.IntByPath(u"Code", -1) != 0) break;
      const std::u16string version = reader.TextByPath(u"Data.LatestVersion");
      if (!settings_.packagePublicKey.empty()) {
        // The version that decides the update is the signed one. A release
        // whose statement does not hold is no offer: the query ends at once
        // (the service would send the same reply again), the fields keep
        // their values, and start-up goes on as with no release.
        try {
          signedPackage =
              CheckSignedRelease(*network_.Library(), settings_.packagePublicKey,
                                 ReleaseOffer{kProductName, kOemId, version, reader.TextByPath(u"Data.Sha256"),
                                              reader.TextByPath(u"Data.Size"), reader.TextByPath(u"Data.Signature")});
        } catch (const std::exception& e) {
          platform_.debug.Write(u"[Quarvo] GetLastestVersion()Error:" + MessageOf(e));
          break;
        }
      }
      result = version;
      downloadUrl = reader.TextByPath(u"Data.DownloadUrl");
      updateContent = reader.TextByPath(u"Data.UpdateContent");
      packageSha256 = reader.TextByPath(u"Data.Sha256");
      for (std::size_t at = updateContent.find(u'|'); at != std::u16string::npos;
           at = updateContent.find(u'|', at + 2)) {
        updateContent.replace(at, 1, u"\r\n");
      }
      platform_.debug.Write(u"[Quarvo] GetLastestVersion OK:");
      break;
    } catch (const std::exception& e) {
      platform_.debug.Write(u"[Quarvo] GetLastestVersion()Error:" + MessageOf(e));
      platform_.process.Sleep(kQueryPauseMs);
    }
  }
  return result;
}

std::u16string TForm2::GetExeFileVersion(const std::u16string& path) {
  if (path.empty()) return {};
  common::TEXEVersionData data;
  common::ReadEXEVersionData(platform_.versions, path, data);
  return data.FileVersion;
}

bool TForm2::NeedUpdate() {
  const std::u16string newest = GetLastestVersion();
  const std::u16string product = BaseFolder() + fileops::kProductFileName;
  if (!platform_.files.FileExists(product)) return true;
  return common::CompareVersion(newest, GetExeFileVersion(product)) > 0;
}

// --- download -------------------------------------------------------------------

void TForm2::ResetProgress(float value) {
  ProgressBar1.SetMin(0);
  ProgressBar1.SetMax(100);
  ProgressBar1.SetValue(value);
}

void TForm2::StartDownload() {
  if (jobActive_.exchange(true)) return;
  if (!workers_.PostJob([this] { goDownLoadThread(); })) jobActive_ = false;
}

void TForm2::goDownLoadThread() {
  const std::u16string base = BaseFolder();
  const std::u16string package = base + fileops::kPackageFileName;
  // The partial file sits beside the package so that the final rename stays on
  // one volume; only a complete, verified package ever takes the real name.
  const std::u16string partial = package + fileops::kPartialSuffix;
  // What an earlier run of this process kept, if it belongs to this address.
  std::unique_ptr<KeptDownload> download = std::move(kept_);
  if (download && download->url != downloadUrl) {
    DiscardPartial(std::move(download->file));
    download.reset();
  }
  bool fetched = false;  // past the GET: a failure now makes the partial file worthless
  try {
    isCancel = false;
    package_.reset();
    workOffset_ = 0;
    if (!download) {
      download = std::make_unique<KeptDownload>();
      download->url = downloadUrl;
      download->file = CreatePackageFile(partial);
    }
    const std::optional<std::uint64_t> signedSize =
        signedPackage ? std::optional<std::uint64_t>(signedPackage->size) : std::nullopt;
    PackageSink sink(*download->file, network_, workOffset_, *download, signedSize);
    net::GetResult result;
    try {
      result = FetchPackage(*download, sink);
    } catch (...) {
      download->validator = sink.Validator();
      download->total = sink.Total();
      throw;
    }
    fetched = true;
    if (settings_.marks) settings_.marks("downloaded");
    const DownloadedPackage downloaded = sink.Finish();
    if (isCancel) {
      DiscardPartial(std::move(download->file));
      workers_.PostStep([this] {
        Hint.SetText(kCancelledText);
        cancelButton.SetText(kCloseCaption);
        jobActive_ = false;
      });
      return;
    }
    SaveVerifiedPackage(*download->file, package, result.allHopsHttps, downloaded);
    if (settings_.marks) settings_.marks("verified");
    package_ = std::move(download->file);
    workers_.PostStep([this] {
      Hint.SetText(kDownloadedText);
      workers_.PostJob([this] { InstallThread(); });
    });
  } catch (const std::exception& e) {
    // A download that broke off after bytes arrived keeps them for the retry,
    // when a validator can tie the rest to them; a cancelled one, one that
    // failed its checks and one that no validator guards start from zero.
    if (download && download->file) {
      download->kept = KeptBytes(*download->file);
      if (!fetched && !isCancel && !download->validator.empty() && download->kept > 0) {
        kept_ = std::move(download);
      } else {
        DiscardPartial(std::move(download->file));
      }
    }
    errorMsg = MessageOf(e);
    platform_.debug.Write(u"[Quarvo] DownloadScreen Error:" + errorMsg);
    workers_.PostStep([this] { ShowDownloadError(); });
  }
}

// Asks for the rest of the kept bytes when there are any; a server that
// refuses the range (416) or answers with a part that does not continue them
// gets a plain request, and one that ignores it answers with the whole body.
net::GetResult TForm2::FetchPackage(const KeptDownload& download, PackageSink& sink) {
  DownloadEvents events(*this);
  // No deadline for the whole download: a slow one that still moves is the
  // user's to cancel. Each wait keeps its own time-out.
  net::ClientSettings client = settings_.client;
  client.requestTimeoutMs = 0;
  const auto kept = static_cast<std::int64_t>(download.file->Size());
  if (kept > 0 && !download.validator.empty()) {
    client.range = net::ClientSettings::Range{kept, download.validator};
    try {
      return network_.Get(downloadUrl, client, sink, &events);
    } catch (const RestartFromZero&) {
    } catch (const net::HttpStatusError& e) {
      if (e.Status() != 416) throw;
    }
    client.range.reset();
    sink.ForgetKept();
  }
  return network_.Get(downloadUrl, client, sink, &events);
}

void TForm2::DiscardPartial(std::unique_ptr<os::ExclusiveFile> file) {
  if (!file) return;
  file.reset();  // closed first: the held file refuses to be deleted
  platform_.files.Delete(BaseFolder() + fileops::kPackageFileName + fileops::kPartialSuffix);
}

std::unique_ptr<os::ExclusiveFile> TForm2::CreatePackageFile(const std::u16string& partial) {
  // A read-only leftover would refuse to be truncated.
  platform_.files.ClearReadOnly(partial);
  return platform_.files.CreateExclusive(partial);
}

void TForm2::SaveVerifiedPackage(os::ExclusiveFile& partial, const std::u16string& package, bool allHopsHttps,
                                 const DownloadedPackage& downloaded) {
  PackageEvidence evidence;
  evidence.signedBuild = !settings_.packagePublicKey.empty();
  evidence.signedPackage = signedPackage;
  evidence.sha256 = packageSha256;
  evidence.allHopsHttps = allHopsHttps;
  evidence.allowUnverified = settings_.allowUnverifiedPackages;
  VerifyPackage(downloaded, evidence);

  // An older package gives way only to a verified one, in one rename that
  // replaces it, so no failure can leave neither.
  platform_.files.ClearReadOnly(package);
  partial.RenameReplacing(package);
}

// A body that continues kept bytes counts from them: the bar goes on from
// where the failed run left it.
void TForm2::WorkBeginEvent(net::Transfer& /*sender*/, std::int64_t total) {
  workMax = total > 0 ? workOffset_ + total : 0;
}

void TForm2::WorkEvent(net::Transfer& sender, std::int64_t count) {
  if (isCancel) sender.Disconnect();
  workers_.PostStep([this, count = workOffset_ + count] {
    const std::int64_t max = workMax;
    if (max <= 0) return;
    const std::int64_t percent = Percent(count, max);
    ProgressBar1.SetValue(static_cast<float>(percent));
    Hint.SetText(kProgressText + Decimal(percent) + u"%");
  });
}

void TForm2::WorkEndEvent(net::Transfer& /*sender*/) {}

void TForm2::ShowDownloadError() {
  Hint.SetText(kDownloadFailedText + errorMsg);
  cancelButton.SetText(kRetryCaption);
  jobActive_ = false;
}

// --- installation ---------------------------------------------------------------

void TForm2::InstallThread() {
  const fileops::InstallOutcome outcome =
      fileops::InstallPackage(platform_.files, BaseFolder(), std::move(package_), settings_.installSteps);
  if (settings_.marks) settings_.marks("installed");
  switch (outcome) {
    case fileops::InstallOutcome::Installed:
      workers_.PostStep([this] {
        ShowCountdown(3);
        cancelButton.SetVisible(false);
        startQuarvo();
      });
      break;
    case fileops::InstallOutcome::ExtractionFailed:
    case fileops::InstallOutcome::RolledBack: {
      const std::u16string text =
          outcome == fileops::InstallOutcome::ExtractionFailed ? kExtractionFailedText : kRolledBackText;
      workers_.PostStep([this, text] {
        Hint.SetText(text);
        cancelButton.SetText(kCloseCaption);
        jobActive_ = false;
      });
      break;
    }
  }
}

// --- countdown ------------------------------------------------------------------

void TForm2::ShowCountdown(int seconds) { Hint.SetText(u"更新完成，" + Decimal(seconds) + u"秒后自动启动"); }

void TForm2::startQuarvo() {
  workers_.PostDelayed([this] { CountdownStep(2); }, kOneSecond);
}

void TForm2::CountdownStep(int seconds) {
  ShowCountdown(seconds);
  if (seconds > 0) {
    workers_.PostDelayed([this, seconds] { CountdownStep(seconds - 1); }, kOneSecond);
    return;
  }
  if (settings_.marks) settings_.marks("product-start");
  platform_.process.Start(launchCmd + u" -shortcuts");
  CloseButtonClick(nullptr);
}

// --- handlers -------------------------------------------------------------------

void TForm2::cancelButtonClick(void* /*sender*/) {
  if (cancelButton.Text() == kCancelCaption) {
    isCancel = true;
  } else if (cancelButton.Text() == kCloseCaption) {
    application_.CloseForm();
    application_.Terminate();
  } else if (cancelButton.Text() == kRetryCaption) {
    if (jobActive_) return;
    // A kept partial download continues: the bar stays where it stood.
    ResetProgress(kept_ && kept_->total > 0 ? static_cast<float>(Percent(kept_->kept, kept_->total)) : 0);
    // The restarted run can be cancelled like the first one.
    cancelButton.SetText(kCancelCaption);
    StartDownload();
  }
}

void TForm2::CloseButtonClick(void* /*sender*/) {
  application_.CloseForm();
  application_.Terminate();
}

void TForm2::MinButtonClick(void* /*sender*/) { application_.Minimize(); }

}  // namespace kivrun::app
