// The real Windows behind the os interfaces.
//
//   errors      last error and the system's text for it
//   process     module path, command line, process start, sleep
//   files       deletion, rename, folders, attributes, listing, file streams
//   debug       OutputDebugStringW
//   resources   this module's own resources
//   versions    GetFileVersionInfo*W and VerQueryValueW, from System32's version.dll
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/os.h"
#include "platform/os/win32/handle.h"
#include "platform/os/win32/system_library.h"

namespace kivrun::os {
using win32::FileHandle;
using win32::FindHandle;
using win32::U;
using win32::W;

// --- errors ---------------------------------------------------------------

std::uint32_t LastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t code) { ::SetLastError(code); }

std::u16string SystemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string text = n ? U(buffer, n) : std::u16string();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
  return text;
}

namespace {

std::u16string FileError(const char* what, const std::u16string& path, DWORD code) {
  return AsciiToUtf16(what) + u" \"" + path + u"\". " + SystemMessage(code);
}

// --- process ----------------------------------------------------------------

class Win32Process final : public Process {
 public:
  std::u16string ModuleFileName() override {
    // Paths may exceed MAX_PATH; grow until the name fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      if (n < buffer.size()) return U(buffer.data(), n);
      buffer.resize(buffer.size() * 2);
    }
  }

  std::u16string CommandLine() override { return U(::GetCommandLineW()); }

  void Start(const std::u16string& commandLine) override {
    // The UTF-16 line goes to the system unchanged, so a product folder whose
    // name has characters outside the ANSI code page still starts.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      win32::KernelHandle process(pi.hProcess), thread(pi.hThread);
    }
  }

  void Sleep(std::uint32_t milliseconds) override { ::Sleep(milliseconds); }
};

// --- files --------------------------------------------------------------------

class Win32WritableFile final : public WritableFile {
 public:
  Win32WritableFile(FileHandle handle, std::u16string path) : handle_(std::move(handle)), path_(std::move(path)) {}
  void Write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
        throw Error(FileError("Cannot write file", path_, ::GetLastError()));
      }
      bytes = bytes.subspan(written);
    }
  }

 private:
  FileHandle handle_;
  std::u16string path_;
};

class Win32ReadableFile final : public ReadableFile {
 public:
  Win32ReadableFile(FileHandle handle, std::u16string path) : handle_(std::move(handle)), path_(std::move(path)) {}
  std::uint64_t Size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_.get(), &size)) throw Error(FileError("Cannot read file", path_, ::GetLastError()));
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD read = 0;
      if (!::ReadFile(handle_.get(), bytes.data(), chunk, &read, &at)) {
        throw Error(FileError("Cannot read file", path_, ::GetLastError()));
      }
      if (read == 0) throw Error(u"Unexpected end of file \"" + path_ + u"\".");
      bytes = bytes.subspan(read);
      offset += read;
    }
  }
  HANDLE Handle() const { return handle_.get(); }
  const std::u16string& Path() const { return path_; }

 private:
  FileHandle handle_;
  std::u16string path_;
};

class Win32ExclusiveFile final : public ExclusiveFile {
 public:
  Win32ExclusiveFile(FileHandle handle, std::u16string path) : file_(std::move(handle), std::move(path)) {}
  // Writes go on after what the opened file already holds.
  void AppendAtEnd() { written_ = file_.Size(); }
  std::uint64_t Size() override { return file_.Size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override { file_.ReadAt(offset, bytes); }
  void Write(std::span<const std::uint8_t> bytes) override {
    // Written at explicit offsets: reads through the same handle move its file
    // pointer.
    while (!bytes.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(written_);
      at.OffsetHigh = static_cast<DWORD>(written_ >> 32);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(file_.Handle(), bytes.data(), chunk, &n, &at) || n == 0) {
        throw Error(FileError("Cannot write file", file_.Path(), ::GetLastError()));
      }
      bytes = bytes.subspan(n);
      written_ += n;
    }
  }
  void RenameReplacing(const std::u16string& path) override {
    // Renamed through the held handle: a rename by name would need the file
    // opened again with delete sharing, which would let anyone swap it.
    const std::size_t nameBytes = path.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, path.data(), nameBytes);
    if (!::SetFileInformationByHandle(file_.Handle(), FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
      throw Error(FileError("Cannot create file", path, ::GetLastError()));
    }
    // Flushing the file commits its new name with it, as a write-through move does.
    ::FlushFileBuffers(file_.Handle());
  }
  void SetSize(std::uint64_t size) override {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(file_.Handle(), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_.Handle())) {
      throw Error(FileError("Cannot write file", file_.Path(), ::GetLastError()));
    }
    written_ = size;
  }

  void Flush() override {
    // NTFS writes its log of name changes in order, and a flush of any file
    // writes that log up to the present: the renames made before are on the
    // disk too.
    if (!::FlushFileBuffers(file_.Handle())) {
      throw Error(FileError("Cannot write file", file_.Path(), ::GetLastError()));
    }
  }

 private:
  Win32ReadableFile file_;
  std::uint64_t written_ = 0;
};

class Win32FileSystem final : public FileSystem {
 public:
  bool Delete(const std::u16string& path) override { return ::DeleteFileW(W(path)) != 0; }
  bool RemoveDir(const std::u16string& path) override { return ::RemoveDirectoryW(W(path)) != 0; }
  bool Rename(const std::u16string& from, const std::u16string& to) override {
    // MoveFileW's own flags, plus write-through: an installation journals its
    // renames, and relies on each being on the disk before its next step.
    return ::MoveFileExW(W(from), W(to), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
  }
  bool MakeDir(const std::u16string& path) override { return ::CreateDirectoryW(W(path), nullptr) != 0; }
  std::uint32_t Attributes(const std::u16string& path) override { return ::GetFileAttributesW(W(path)); }
  bool SetAttributes(const std::u16string& path, std::uint32_t attributes) override {
    return ::SetFileAttributesW(W(path), attributes) != 0;
  }

  bool List(const std::u16string& folder, const std::u16string& pattern, std::vector<DirEntry>& entries) override {
    WIN32_FIND_DATAW data{};
    FindHandle find(::FindFirstFileW(W(folder + pattern), &data));
    if (!find) return false;
    do {
      entries.push_back({U(data.cFileName), data.dwFileAttributes});
    } while (::FindNextFileW(find.get(), &data));
    return true;
  }

  bool SetModifiedTime(const std::u16string& path, const LocalTime& time) override {
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(time.year);
    local.wMonth = static_cast<WORD>(time.month);
    local.wDay = static_cast<WORD>(time.day);
    local.wHour = static_cast<WORD>(time.hour);
    local.wMinute = static_cast<WORD>(time.minute);
    local.wSecond = static_cast<WORD>(time.second);
    // The zone rules of that date, not today's bias, so a summer time read in
    // winter still names the same instant (LocalFileTimeToFileTime would not).
    SYSTEMTIME utc{};
    FILETIME stamp{};
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !::SystemTimeToFileTime(&utc, &stamp)) {
      return false;
    }
    // Writing attributes only: a read-only file, or one another process reads,
    // still takes its time.
    FileHandle h(::CreateFileW(W(path), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h && ::SetFileTime(h.get(), nullptr, nullptr, &stamp) != 0;
  }

  bool OemToUtf16(std::string_view bytes, std::u16string& text) override {
    text.clear();
    if (bytes.empty()) return true;
    if (bytes.size() > 0x7FFFFFFF) return false;
    const int n = static_cast<int>(bytes.size());
    // MB_ERR_INVALID_CHARS makes an unmapped byte (or a broken lead byte in a
    // double-byte code page) a failure instead of a silent '?'.
    const int wide = ::MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0);
    if (wide <= 0) return false;
    text.resize(static_cast<std::size_t>(wide));
    return ::MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(), n,
                                 reinterpret_cast<wchar_t*>(text.data()), wide) == wide;
  }

  std::unique_ptr<WritableFile> Create(const std::u16string& path) override {
    FileHandle h(::CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw Error(FileError("Cannot create file", path, ::GetLastError()));
    return std::make_unique<Win32WritableFile>(std::move(h), path);
  }

  std::unique_ptr<ExclusiveFile> CreateExclusive(const std::u16string& path) override {
    FileHandle h(::CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw Error(FileError("Cannot create file", path, ::GetLastError()));
    return std::make_unique<Win32ExclusiveFile>(std::move(h), path);
  }

  std::unique_ptr<ExclusiveFile> OpenExclusive(const std::u16string& path) override {
    FileHandle h(::CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw Error(FileError("Cannot open file", path, ::GetLastError()));
    auto file = std::make_unique<Win32ExclusiveFile>(std::move(h), path);
    file->AppendAtEnd();
    return file;
  }

  std::unique_ptr<ReadableFile> Open(const std::u16string& path) override {
    FileHandle h(::CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw Error(FileError("Cannot open file", path, ::GetLastError()));
    return std::make_unique<Win32ReadableFile>(std::move(h), path);
  }
};

// --- debug --------------------------------------------------------------------

class Win32DebugOutput final : public DebugOutput {
 public:
  void Write(std::u16string_view line) override {
    const std::u16string text(line);
    ::OutputDebugStringW(W(text));
  }
};

// --- resources ----------------------------------------------------------------

class Win32Resources final : public Resources {
 public:
  std::span<const std::uint8_t> Load(std::u16string_view type, std::u16string_view name) override {
    const std::u16string t(type), n(name);
    HRSRC info = ::FindResourceW(nullptr, W(n), W(t));
    if (!info) throw Error(u"Resource " + n + u" not found");
    HGLOBAL loaded = ::LoadResource(nullptr, info);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) throw Error(u"Resource " + n + u" not found");
    // Module resources are mapped with the image and never need releasing.
    return {static_cast<const std::uint8_t*>(data), ::SizeofResource(nullptr, info)};
  }
};

// --- versions -----------------------------------------------------------------

#define KIVRUN_VERSION_FUNCTIONS(X) \
  X(GetFileVersionInfoSizeW)        \
  X(GetFileVersionInfoW)            \
  X(VerQueryValueW)

struct VersionApi {
  KIVRUN_VERSION_FUNCTIONS(KIVRUN_SYSTEM_API_FIELD)
};

// Loaded on first use, long after the entry restricted the search.
const VersionApi& Version() {
  static const win32::SystemLibrary library(L"version.dll");
  static const VersionApi api = [] {
    VersionApi a;
    KIVRUN_VERSION_FUNCTIONS(KIVRUN_SYSTEM_API_RESOLVE)
    return a;
  }();
  return api;
}

class Win32VersionInfo final : public VersionInfo {
 public:
  std::uint32_t InfoSize(const std::u16string& path) override {
    DWORD ignored = 0;
    return Version().GetFileVersionInfoSizeW(W(path), &ignored);
  }
  bool Info(const std::u16string& path, Bytes& block) override {
    return Version().GetFileVersionInfoW(W(path), 0, static_cast<DWORD>(block.size()), block.data()) != 0;
  }
  bool Query(const Bytes& block, const std::u16string& subBlock, const void*& value,
             std::uint32_t& length) override {
    void* data = nullptr;
    UINT len = 0;
    if (!Version().VerQueryValueW(block.data(), W(subBlock), &data, &len)) return false;
    value = data;
    length = len;
    return true;
  }
};

}  // namespace

Platform& SystemPlatform() {
  static Win32Process process;
  static Win32FileSystem files;
  static Win32DebugOutput debug;
  static Win32Resources resources;
  static Win32VersionInfo versions;
  static Platform platform{process, files, debug, resources, versions};
  return platform;
}

}  // namespace kivrun::os
