// An in-memory operating system for tests of the form and the routines.
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/application.h"
#include "platform/os/os.h"

namespace kivrun::testing {

class FakeProcess : public os::Process {
 public:
  std::u16string moduleFileName = u"C:\\Program Files\\Quarvo\\Kivrun.exe";
  std::u16string commandLine = u"\"C:\\Program Files\\Quarvo\\Kivrun.exe\"";
  std::vector<std::u16string> started;
  std::vector<std::uint32_t> sleeps;

  std::u16string ModuleFileName() override { return moduleFileName; }
  std::u16string CommandLine() override { return commandLine; }
  void Start(const std::u16string& line) override { started.push_back(line); }
  void Sleep(std::uint32_t ms) override { sleeps.push_back(ms); }
};

// Files are a map from full path to contents; folders a set of paths. Paths are
// compared as given (the tests use one spelling per file).
class FakeFileSystem : public os::FileSystem {
 public:
  std::map<std::u16string, os::Bytes> files;
  std::set<std::u16string> folders;
  std::set<std::u16string> locked;  // files that cannot be opened for writing
  // Symbolic links to files, by path: reported as reparse points, followed by
  // Create and Open, removed themselves by Delete.
  std::map<std::u16string, std::u16string> links;
  // What another process puts in a file's place after this program wrote or
  // moved it and before it opens the file again.
  std::map<std::u16string, os::Bytes> replacedBeforeOpen;
  std::map<std::u16string, os::LocalTime> modifiedTimes;

  bool Delete(const std::u16string& path) override;
  bool RemoveDir(const std::u16string& path) override;
  bool Rename(const std::u16string& from, const std::u16string& to) override;
  bool MakeDir(const std::u16string& path) override;
  std::uint32_t Attributes(const std::u16string& path) override;
  bool SetAttributes(const std::u16string&, std::uint32_t) override { return true; }
  bool List(const std::u16string& folder, const std::u16string& pattern, std::vector<os::DirEntry>& entries) override;
  bool SetModifiedTime(const std::u16string& path, const os::LocalTime& time) override;
  // An OEM code page of ASCII alone: any byte above 0x7F fails, as a byte
  // outside a double-byte code page's table does on Windows.
  bool OemToUtf16(std::string_view bytes, std::u16string& text) override;
  std::unique_ptr<os::WritableFile> Create(const std::u16string& path) override;
  std::unique_ptr<os::ReadableFile> Open(const std::u16string& path) override;
  std::unique_ptr<os::ExclusiveFile> CreateExclusive(const std::u16string& path) override;
  std::unique_ptr<os::ExclusiveFile> OpenExclusive(const std::u16string& path) override;
};

class FakeDebugOutput : public os::DebugOutput {
 public:
  std::vector<std::u16string> lines;
  void Write(std::u16string_view line) override { lines.emplace_back(line); }
};

class FakeResources : public os::Resources {
 public:
  std::map<std::u16string, os::Bytes> byName;  // "CONFIG/LIBEAY32" -> bytes
  std::span<const std::uint8_t> Load(std::u16string_view type, std::u16string_view name) override;
};

// Executables with a FileVersion string; any other path has no version resource.
class FakeVersionInfo : public os::VersionInfo {
 public:
  std::map<std::u16string, std::u16string> fileVersions;

  std::uint32_t InfoSize(const std::u16string& path) override {
    if (fileVersions.count(path)) return static_cast<std::uint32_t>(4 + (fileVersions[path].size() + 1) * 2);
    os::SetLastError(1813);  // the resource type was not found
    return 0;
  }
  // The block holds the translation (Chinese, Unicode) and then the
  // FileVersion string, zero-terminated: every value lies inside the block, as
  // in the system's own.
  bool Info(const std::u16string& path, os::Bytes& block) override {
    const std::u16string& version = fileVersions.at(path);
    block.assign(4 + (version.size() + 1) * 2, 0);
    const std::uint8_t translation[4] = {0x04, 0x08, 0xb0, 0x04};
    std::copy(std::begin(translation), std::end(translation), block.begin());
    std::copy(version.begin(), version.end(), reinterpret_cast<char16_t*>(block.data() + 4));
    return true;
  }
  bool Query(const os::Bytes& block, const std::u16string& sub, const void*& value, std::uint32_t& length) override {
    if (sub == u"\\VarFileInfo\\Translation\\") {
      value = block.data();
      length = 4;
      return true;
    }
    if (sub != u"\\StringFileInfo\\080404b0\\FileVersion") return false;
    value = block.data() + 4;
    length = static_cast<std::uint32_t>((block.size() - 4) / 2);
    return true;
  }
};

class FakeApplication : public app::Application {
 public:
  int closed = 0;
  int terminated = 0;
  int minimized = 0;
  std::vector<std::u16string> errors;
  void CloseForm() override { ++closed; }
  void Terminate() override { ++terminated; }
  void Minimize() override { ++minimized; }
  void ShowError(const std::u16string& message) override { errors.push_back(message); }
};

struct FakePlatform {
  FakeProcess process;
  FakeFileSystem files;
  FakeDebugOutput debug;
  FakeResources resources;
  FakeVersionInfo versions;
  os::Platform platform{process, files, debug, resources, versions};

  FakePlatform() {
    resources.byName[u"CONFIG/LIBEAY32"] = {'M', 'Z', 1};
    resources.byName[u"CONFIG/SSLEAY32"] = {'M', 'Z', 2};
  }
};

}  // namespace kivrun::testing
