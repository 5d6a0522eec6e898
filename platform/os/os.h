// The program's view of its operating system: small interfaces that the app and
// the routines call, with one implementation per platform (win32/, posix/) and
// fakes in the tests. Every path is UTF-16; on Windows it is passed through as is.
//
//   Process       this process: module path, command line, starting others, sleeping
//   FileSystem    the file and folder operations the installer and start-up use
//   DebugOutput   the debugger output channel
//   Resources     resources carried in the program's own module
//   VersionInfo   the version-resource API
//   Platform      one of each, as the program hands them down
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivrun::os {

using Bytes = std::vector<std::uint8_t>;

class Process {
 public:
  virtual ~Process() = default;
  // Full path of the running executable, as the loader knows it.
  virtual std::u16string ModuleFileName() = 0;
  // The process's whole UTF-16 command line, program name included.
  virtual std::u16string CommandLine() = 0;
  // Starts a command line whose program path is quoted, with its window shown.
  // Neither waits nor reports: a start that fails is passed over.
  virtual void Start(const std::u16string& commandLine) = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// File attribute bits, with the values Windows gives them.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrSystem = 0x4;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kInvalidAttributes = 0xFFFFFFFF;

// A calendar time in the system's local time zone, as DOS and ZIP store it.
struct LocalTime {
  int year = 1980;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

struct DirEntry {
  std::u16string name;
  std::uint32_t attributes = 0;
};

// A file open for writing; closed (and so flushed) when destroyed.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Throws Error with a message that names the file.
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};

// A file open for reading at any offset; closed when destroyed.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual std::uint64_t Size() = 0;
  // Reads exactly bytes.size() bytes at offset; throws Error when it cannot.
  virtual void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) = 0;
};

// A file that only this process can change, for as long as it is held: it is
// created sharing reading alone (no writing, no deleting, no renaming by
// anyone else), so the bytes that were checked through it are the bytes that
// are later used through it. Closed when destroyed.
class ExclusiveFile : public ReadableFile, public WritableFile {
 public:
  // Gives the held file the name `path` through the handle itself, replacing a
  // file of that name in one step (so a failure leaves one or the other, never
  // neither), and makes the new name durable before returning. Throws Error
  // with a message that names `path`.
  virtual void RenameReplacing(const std::u16string& path) = 0;
  // Cuts the file to `size` bytes (or extends it with zeros); the next Write
  // goes there. Throws Error with a message that names the file.
  virtual void SetSize(std::uint64_t size) = 0;

  // Returns only when what was written through the file is on the disk, and
  // with it every change of names that the file system made before. Throws
  // Error with a message that names the file.
  virtual void Flush() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Each of these reports success and leaves the system's last error as the
  // failed call set it; none throws.
  virtual bool Delete(const std::u16string& path) = 0;
  virtual bool RemoveDir(const std::u16string& path) = 0;
  // Renames or moves a file; never replaces an existing target. On Windows the
  // move is written through: it is on the disk when the call returns.
  virtual bool Rename(const std::u16string& from, const std::u16string& to) = 0;
  // Creates one folder; its parent must exist.
  virtual bool MakeDir(const std::u16string& path) = 0;
  // kInvalidAttributes when the path does not exist.
  virtual std::uint32_t Attributes(const std::u16string& path) = 0;
  virtual bool SetAttributes(const std::u16string& path, std::uint32_t attributes) = 0;
  // Lists folder + pattern ("*.*" for everything) in the file system's order,
  // "." and ".." included where the system reports them. False when the folder
  // cannot be listed.
  virtual bool List(const std::u16string& folder, const std::u16string& pattern, std::vector<DirEntry>& entries) = 0;
  // Sets a file's last-write time from a local time; the time zone rules in
  // force on that date (daylight saving included) decide its UTC instant.
  virtual bool SetModifiedTime(const std::u16string& path, const LocalTime& time) = 0;

  // Decodes bytes in the system's OEM code page (the one DOS-era archivers
  // wrote names in). False, with text unspecified, when a byte sequence has no
  // character in that code page.
  virtual bool OemToUtf16(std::string_view bytes, std::u16string& text) = 0;

  // These throw Error with a message that names the file.
  // Creates the file or truncates it, sharing it for reading only.
  virtual std::unique_ptr<WritableFile> Create(const std::u16string& path) = 0;
  // Opens for reading, sharing with readers only: on Windows, while the
  // object lives, no process can write, replace, rename or delete the file,
  // and it opens only when no other process holds it open for writing. The
  // system's loader may still map it.
  virtual std::unique_ptr<ReadableFile> Open(const std::u16string& path) = 0;
  // Creates the file or truncates it, for reading and writing, held as above.
  virtual std::unique_ptr<ExclusiveFile> CreateExclusive(const std::u16string& path) = 0;
  // Opens an existing file for reading and writing, held as above: it fails
  // while another process has the file open for writing or holds it so.
  virtual std::unique_ptr<ExclusiveFile> OpenExclusive(const std::u16string& path) = 0;

  // A file exists at path (links followed); a folder does not count.
  bool FileExists(const std::u16string& path) {
    const std::uint32_t a = Attributes(path);
    return a != kInvalidAttributes && (a & kAttrDirectory) == 0;
  }
  // Clears the read-only attribute of the file at path, if it has one, so that
  // it can be deleted, truncated or replaced. A link is left alone: its
  // attributes are not the installation's to change.
  void ClearReadOnly(const std::u16string& path) {
    const std::uint32_t a = Attributes(path);
    if (a == kInvalidAttributes || (a & (kAttrReadOnly | kAttrReparsePoint | kAttrDirectory)) != kAttrReadOnly) return;
    const std::uint32_t cleared = a & ~kAttrReadOnly;
    SetAttributes(path, cleared ? cleared : kAttrNormal);
  }
  // Creates the file or replaces its contents with bytes.
  void WriteWhole(const std::u16string& path, std::span<const std::uint8_t> bytes) { Create(path)->Write(bytes); }
};

class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  virtual void Write(std::u16string_view line) = 0;
};

class Resources {
 public:
  virtual ~Resources() = default;
  // The bytes of resource type/name in this program's module; they stay valid
  // for the life of the process. Throws Error when the resource is missing.
  virtual std::span<const std::uint8_t> Load(std::u16string_view type, std::u16string_view name) = 0;
};

// The three calls of the Windows version API, each reporting failure through
// its result and the system's last error. On Windows a version.dll that cannot
// be loaded from System32 is an Error.
class VersionInfo {
 public:
  virtual ~VersionInfo() = default;
  virtual std::uint32_t InfoSize(const std::u16string& path) = 0;
  virtual bool Info(const std::u16string& path, Bytes& block) = 0;
  // Points value at the data of subBlock inside block; length in the unit the
  // API uses (characters for strings, bytes otherwise).
  virtual bool Query(const Bytes& block, const std::u16string& subBlock, const void*& value, std::uint32_t& length) = 0;
};

// The calling thread's last system error code, and the system's text for a code.
std::uint32_t LastError();
void SetLastError(std::uint32_t code);
std::u16string SystemMessage(std::uint32_t code);

struct Platform {
  Process& process;
  FileSystem& files;
  DebugOutput& debug;
  Resources& resources;
  VersionInfo& versions;
};

// The real operating system.
Platform& SystemPlatform();

// Folder part of a path, with its trailing separator ("C:\a\b.exe" -> "C:\a\").
std::u16string FolderOf(std::u16string_view path);
// File-name part of a path ("C:\a\b.exe" -> "b.exe").
std::u16string FileNameOf(std::u16string_view path);

}  // namespace kivrun::os
