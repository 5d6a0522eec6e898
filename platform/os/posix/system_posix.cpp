// A POSIX stand-in for the os interfaces, for the host build and its tests.
// Paths keep the program's backslashes and are mapped to '/' at this edge.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::os {
namespace {

// Stands in for the Windows thread-local last error: Report, Attributes and InfoSize store
// errno-style codes here, and LastError and SetLastError read and write it, so each thread sees
// only its own failures.
thread_local std::uint32_t tLastError = 0;

// Converts a program path to a host path: UTF-8, with every backslash turned into '/', so
// "a\b.txt" becomes "a/b.txt"; forward slashes pass through unchanged.
std::string Native(const std::u16string& path) {
  std::string p = Utf16ToUtf8(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// Passes a result through and copies errno into the last error only on failure, so a success
// leaves the earlier code untouched.
bool Report(bool ok) {
  if (!ok) tLastError = static_cast<std::uint32_t>(errno);
  return ok;
}

// Builds messages such as: Cannot open file "x". followed by strerror's text for code; the path is
// shown as the caller gave it, backslashes included, not in its host form.
std::u16string FileError(const char* what, const std::u16string& path, int code) {
  return AsciiToUtf16(what) + u" \"" + path + u"\". " + SystemMessage(static_cast<std::uint32_t>(code));
}

// Process for the host build: only ModuleFileName and Sleep do real work; CommandLine is always
// empty and Start does nothing.
class PosixProcess final : public Process {
 public:
  std::u16string ModuleFileName() override {
    char buffer[4096];
    // readlink does not terminate its text, so its byte count n bounds the view; one byte of the
    // buffer is held back, and a failure (n is -1) gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? Utf8ToUtf16(std::string_view(buffer, static_cast<std::size_t>(n))) : std::u16string();
  }
  std::u16string CommandLine() override { return {}; }
  void Start(const std::u16string&) override {}
  void Sleep(std::uint32_t milliseconds) override {
    // Splits milliseconds into seconds and nanoseconds, e.g. 2500 becomes 2 s and 500000000 ns.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep writes the time still left into ts, so the loop
    // sleeps only the remainder; any other failure ends the wait.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

class PosixWritableFile final : public WritableFile {
 public:
  // Takes over an open descriptor and closes it when destroyed; the path is kept only for error
  // messages.
  PosixWritableFile(int fd, std::u16string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override { ::close(fd_); }
  void Write(std::span<const std::uint8_t> bytes) override {
    // write may accept fewer bytes than asked, so the span is advanced by n and the rest sent
    // again; EINTR retries, and a zero or negative count throws.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(FileError("Cannot write file", path_, errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::u16string path_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::u16string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }
  // Descriptor and Path let PosixExclusiveFile reuse this object's descriptor and name for its own
  // writes, renames and errors.
  int Descriptor() const { return fd_; }
  const std::u16string& Path() const { return path_; }
  // The size is read from the open descriptor, so it follows the file even after a rename.
  std::uint64_t Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw Error(FileError("Cannot read file", path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
  }
  // pread reads at an explicit offset without moving the file position, so reads do not disturb
  // the exclusive file's writes; short reads loop, and reaching the end before the span is full
  // throws instead of returning fewer bytes.
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(FileError("Cannot read file", path_, errno));
      if (n == 0) throw Error(u"Unexpected end of file \"" + path_ + u"\".");
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }

 private:
  int fd_;
  std::u16string path_;
};

// POSIX has no share modes: this keeps the interface for the host's tests; the
// exclusion itself is a Windows guarantee.
class PosixExclusiveFile final : public ExclusiveFile {
 public:
  // Wraps a PosixReadableFile, which owns and closes the descriptor; written_ is the offset of the
  // next Write, starting at 0 as after a create-and-truncate.
  PosixExclusiveFile(int fd, std::u16string path) : file_(fd, std::move(path)) {}
  // Writes go on after what the opened file already holds.
  void AppendAtEnd() { written_ = file_.Size(); }
  std::uint64_t Size() override { return file_.Size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override { file_.ReadAt(offset, bytes); }
  // pwrite writes at written_ rather than at the descriptor's position, and written_ advances by
  // what each call took, so Writes follow one another after wherever SetSize or AppendAtEnd put
  // the mark; e.g. SetSize(10) then 4 bytes fills offsets 10 to 13.
  void Write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(file_.Descriptor(), bytes.data(), bytes.size(), static_cast<off_t>(written_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(FileError("Cannot write file", file_.Path(), errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
  }
  // rename swaps in the new name in one step on POSIX, so the old file or the new one is always
  // under that name; the descriptor stays valid for the renamed file, and fsync then pushes its
  // data out.
  void RenameReplacing(const std::u16string& path) override {
    if (::rename(Native(file_.Path()).c_str(), Native(path).c_str()) != 0) {
      throw Error(FileError("Cannot create file", path, errno));
    }
    ::fsync(file_.Descriptor());
  }
  // ftruncate cuts or zero-extends the file, and written_ moves to the new end so the next Write
  // continues there.
  void SetSize(std::uint64_t size) override {
    if (::ftruncate(file_.Descriptor(), static_cast<off_t>(size)) != 0) {
      throw Error(FileError("Cannot write file", file_.Path(), errno));
    }
    written_ = size;
  }

  // Returns only once fsync reports the file written, and throws with errno's text otherwise.
  void Flush() override {
    if (::fsync(file_.Descriptor()) != 0) throw Error(FileError("Cannot write file", file_.Path(), errno));
  }

 private:
  PosixReadableFile file_;
  std::uint64_t written_ = 0;
};

// FileSystem on POSIX calls: most bool methods report failure through Report, so errno lands in
// the thread's last error, and every path goes through Native first.
class PosixFileSystem final : public FileSystem {
 public:
  bool Delete(const std::u16string& path) override {
    struct stat st {};
    // lstat rather than stat, so a link to a folder is unlinked like a file; only a real folder is
    // refused, with EISDIR as its error.
    if (::lstat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return Report(false);
    }
    return Report(::unlink(Native(path).c_str()) == 0);
  }
  bool RemoveDir(const std::u16string& path) override {
    // Removing a link to a folder removes the link, as on Windows.
    const std::string p = Native(path);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Report(::unlink(p.c_str()) == 0);
    return Report(::rmdir(p.c_str()) == 0);
  }
  bool Rename(const std::u16string& from, const std::u16string& to) override {
    // link + unlink refuses an existing target, as MoveFile does.
    const std::string f = Native(from), t = Native(to);
    struct stat st {};
    // The source is examined without following links; a missing source fails with lstat's errno.
    if (::lstat(f.c_str(), &st) != 0) return Report(false);
    // rename may replace an existing target, so for a folder one is refused with EEXIST first;
    // files take the link route, where link itself fails on an existing target.
    if (S_ISDIR(st.st_mode)) {
      if (::lstat(t.c_str(), &st) == 0) {
        errno = EEXIST;
        return Report(false);
      }
      return Report(::rename(f.c_str(), t.c_str()) == 0);
    }
    // If unlink of the source fails after the link succeeded, both names remain and false is
    // returned.
    if (::link(f.c_str(), t.c_str()) != 0) return Report(false);
    return Report(::unlink(f.c_str()) == 0);
  }
  // Mode 0777 is narrowed by the process umask.
  bool MakeDir(const std::u16string& path) override { return Report(::mkdir(Native(path).c_str(), 0777) == 0); }
  std::uint32_t Attributes(const std::u16string& path) override {
    // A symbolic link is reported as itself, the way Windows reports a link:
    // the reparse-point flag, plus the folder flag when it points at a folder.
    const std::string p = Native(path);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      Report(false);
      return kInvalidAttributes;
    }
    std::uint32_t a = 0;
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // stat follows the link only to test for a folder; a dangling link still reports as a
      // reparse point, without the folder flag.
      a = kAttrReparsePoint | (::stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode) ? kAttrDirectory : 0);
      return a;
    }
    // Non-folders carry the archive bit, and read-only mirrors a missing owner-write permission,
    // e.g. mode 0444 gives archive plus read-only (0x21).
    a = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
    if ((st.st_mode & S_IWUSR) == 0) a |= kAttrReadOnly;
    return a;
  }
  bool SetAttributes(const std::u16string& path, std::uint32_t attributes) override {
    struct stat st {};
    const std::string p = Native(path);
    if (::stat(p.c_str(), &st) != 0) return Report(false);
    mode_t mode = st.st_mode & 07777;
    // Only permission bits are kept; setting read-only clears write for owner, group and others
    // (0644 becomes 0444), while clearing it adds owner write only (0444 becomes 0644).
    mode = (attributes & kAttrReadOnly) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    return Report(::chmod(p.c_str(), mode) == 0);
  }
  bool List(const std::u16string& folder, const std::u16string& pattern, std::vector<DirEntry>& entries) override {
    // Only the match-everything patterns are supported; any other returns false without setting
    // the last error.
    if (pattern != u"*.*" && pattern != u"*") return false;
    DIR* dir = ::opendir(Native(folder).c_str());
    if (!dir) return Report(false);
    // readdir yields "." and ".." too, and each entry's attributes come from folder + name, so
    // folder must end with a separator, as FolderOf returns it.
    while (dirent* e = ::readdir(dir)) {
      const std::u16string name = Utf8ToUtf16(e->d_name);
      entries.push_back({name, Attributes(folder + name)});
    }
    ::closedir(dir);
    return true;
  }
  bool SetModifiedTime(const std::u16string& path, const LocalTime& time) override {
    std::tm local{};
    local.tm_year = time.year - 1900;
    local.tm_mon = time.month - 1;
    local.tm_mday = time.day;
    local.tm_hour = time.hour;
    local.tm_min = time.minute;
    local.tm_sec = time.second;
    local.tm_isdst = -1;  // let the zone rules of that date decide
    // mktime normalizes out-of-range fields and returns -1 for a time it cannot represent; that
    // case is reported as EINVAL.
    const time_t stamp = ::mktime(&local);
    if (stamp == static_cast<time_t>(-1)) {
      errno = EINVAL;
      return Report(false);
    }
    // UTIME_OMIT leaves the access time as it is; only the modification time is set, in whole
    // seconds, and with no flag passed a link is followed.
    const timespec times[2] = {{0, UTIME_OMIT}, {stamp, 0}};
    return Report(::utimensat(AT_FDCWD, Native(path).c_str(), times, 0) == 0);
  }
  bool OemToUtf16(std::string_view bytes, std::u16string& text) override {
    // Code page 437, the OEM code page of an English-language Windows: every
    // byte has a character, so decoding never fails.
    static constexpr char16_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
        0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
        0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
    };
    // The text is rebuilt from scratch, one code unit per byte: bytes below 0x80 map to the same
    // value, the rest index kHigh at b - 0x80, so 0x80 takes kHigh[0] and 0xFF kHigh[127].
    text.clear();
    text.reserve(bytes.size());
    for (const char c : bytes) {
      // The cast matters where char is signed: a byte such as 0x9A would otherwise compare as
      // negative and index before the table.
      const auto b = static_cast<unsigned char>(c);
      text.push_back(b < 0x80 ? static_cast<char16_t>(b) : kHigh[b - 0x80]);
    }
    return true;
  }
  std::unique_ptr<WritableFile> Create(const std::u16string& path) override {
    // Opened write-only and truncated; 0666 is narrowed by the umask, and O_CLOEXEC keeps the
    // descriptor out of programs this process executes.
    const int fd = ::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(FileError("Cannot create file", path, errno));
    return std::make_unique<PosixWritableFile>(fd, path);
  }
  std::unique_ptr<ExclusiveFile> CreateExclusive(const std::u16string& path) override {
    // Read-write, so the same descriptor serves ReadAt and Write; truncation matches the write
    // mark starting at 0.
    const int fd = ::open(Native(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(FileError("Cannot create file", path, errno));
    return std::make_unique<PosixExclusiveFile>(fd, path);
  }
  std::unique_ptr<ExclusiveFile> OpenExclusive(const std::u16string& path) override {
    // Without O_CREAT or O_TRUNC the file must exist and keeps its contents; AppendAtEnd then
    // moves the write mark to its current size so Writes add after them.
    const int fd = ::open(Native(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw Error(FileError("Cannot open file", path, errno));
    auto file = std::make_unique<PosixExclusiveFile>(fd, path);
    file->AppendAtEnd();
    return file;
  }
  std::unique_ptr<ReadableFile> Open(const std::u16string& path) override {
    const int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(FileError("Cannot open file", path, errno));
    return std::make_unique<PosixReadableFile>(fd, path);
  }
};

class PosixDebugOutput final : public DebugOutput {
 public:
  // Each line goes to standard error as UTF-8, followed by a newline.
  void Write(std::u16string_view line) override { std::cerr << Utf16ToUtf8(line) << '\n'; }
};

class PosixResources final : public Resources {
 public:
  // No resources are carried on the host: every Load throws, naming the resource.
  std::span<const std::uint8_t> Load(std::u16string_view, std::u16string_view name) override {
    throw Error(u"Resource " + std::u16string(name) + u" not found");
  }
};

class PosixVersionInfo final : public VersionInfo {
 public:
  // Fails the way the Windows call does, returning 0 with the last error set to ENOTSUP; Info and
  // Query just return false.
  std::uint32_t InfoSize(const std::u16string&) override {
    tLastError = ENOTSUP;
    return 0;
  }
  bool Info(const std::u16string&, Bytes&) override { return false; }
  bool Query(const Bytes&, const std::u16string&, const void*&, std::uint32_t&) override { return false; }
};

}  // namespace

std::uint32_t LastError() { return tLastError; }
void SetLastError(std::uint32_t code) { tLastError = code; }
// The code is taken as an errno value, which is what the last error holds on this platform.
std::u16string SystemMessage(std::uint32_t code) { return Utf8ToUtf16(std::strerror(static_cast<int>(code))); }

// The function-local statics are built once, on the first call and thread-safely, so every caller
// shares the same Platform and objects for the process's life.
Platform& SystemPlatform() {
  static PosixProcess process;
  static PosixFileSystem files;
  static PosixDebugOutput debug;
  static PosixResources resources;
  static PosixVersionInfo versions;
  static Platform platform{process, files, debug, resources, versions};
  return platform;
}

}  // namespace kivrun::os
