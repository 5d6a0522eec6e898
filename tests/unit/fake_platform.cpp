/*
 * Backs the test platform with an in-memory file system: files live in a path-to-bytes map,
 * folders in a set, and the `links`, `locked` and `replacedBeforeOpen` maps bend lookups. Writers
 * and readers hold references straight into a map entry, while exclusive files look their path up
 * again on each call, so they follow a rename. Failures either set a Windows-style last error and
 * return false, or throw Error, as the real platform would.
 */
#include "fake_platform.h"

#include <algorithm>

#include "platform/os/error.h"

namespace kivrun::testing {
namespace {

class MemoryWritableFile : public os::WritableFile {
 public:
  // Holds a reference to the map's value; std::map keeps element references valid while other
  // files are inserted, so writes keep landing in the right entry.
  explicit MemoryWritableFile(os::Bytes& target) : target_(target) {}
  void Write(std::span<const std::uint8_t> bytes) override {
    target_.insert(target_.end(), bytes.begin(), bytes.end());
  }

 private:
  os::Bytes& target_;
};

class MemoryReadableFile : public os::ReadableFile {
 public:
  explicit MemoryReadableFile(const os::Bytes& source) : source_(source) {}
  std::uint64_t Size() override { return source_.size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
    // The read must fit wholly: with 10 bytes, offset 8 and 4 wanted, 12 > 10 throws; a
    // zero-length read at offset 10 passes.
    if (offset + bytes.size() > source_.size()) throw Error("Unexpected end of file");
    std::copy_n(source_.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), bytes.begin());
  }

 private:
  const os::Bytes& source_;
};

// Follows its file through a rename, as a handle does.
class MemoryExclusiveFile : public os::ExclusiveFile {
 public:
  MemoryExclusiveFile(FakeFileSystem& fs, std::u16string path) : fs_(fs), path_(std::move(path)) {}
  std::uint64_t Size() override { return Bytes().size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
    MemoryReadableFile(Bytes()).ReadAt(offset, bytes);
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    Bytes().insert(Bytes().end(), bytes.begin(), bytes.end());
  }
  // Bytes are moved out before the old entry is erased, then stored under the new path,
  // overwriting any file there; a locked destination throws and changes nothing.
  void RenameReplacing(const std::u16string& path) override {
    if (fs_.locked.count(path)) throw Error(u"Cannot create file \"" + path + u"\". The file is in use.");
    os::Bytes bytes = std::move(Bytes());
    fs_.files.erase(path_);
    fs_.files[path] = std::move(bytes);
    path_ = path;
  }
  void SetSize(std::uint64_t size) override { Bytes().resize(static_cast<std::size_t>(size)); }
  void Flush() override {}

 private:
  // Uses operator[], so a missing path yields a fresh empty entry rather than a failure.
  os::Bytes& Bytes() { return fs_.files[path_]; }
  FakeFileSystem& fs_;
  std::u16string path_;
};

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorSharingViolation = 32;

}  // namespace

// A link is removed by itself and its target file stays. A locked file is never erased, because
// the locked check short-circuits before erase.
bool FakeFileSystem::Delete(const std::u16string& path) {
  if (links.erase(path)) return true;
  if (locked.count(path) || !files.erase(path)) {
    os::SetLastError(locked.count(path) ? kErrorSharingViolation : kErrorFileNotFound);
    return false;
  }
  return true;
}

bool FakeFileSystem::RemoveDir(const std::u16string& path) { return folders.erase(path) > 0; }

// Unlike RenameReplacing, an existing file or folder at the destination makes this fail; links are
// not followed.
bool FakeFileSystem::Rename(const std::u16string& from, const std::u16string& to) {
  auto it = files.find(from);
  if (it == files.end()) {
    os::SetLastError(kErrorFileNotFound);
    return false;
  }
  if (files.count(to) || folders.count(to)) {
    os::SetLastError(kErrorAlreadyExists);
    return false;
  }
  files[to] = std::move(it->second);
  files.erase(from);
  return true;
}

bool FakeFileSystem::MakeDir(const std::u16string& path) { return folders.insert(path).second; }

// Links are checked first, so a path that is both a link and a file reports as a reparse point.
std::uint32_t FakeFileSystem::Attributes(const std::u16string& path) {
  if (links.count(path)) return os::kAttrReparsePoint | os::kAttrArchive;
  if (files.count(path)) return os::kAttrArchive;
  if (folders.count(path)) return os::kAttrDirectory;
  return os::kInvalidAttributes;
}

// The pattern is ignored, and folder must end with its separator: for "C:\a\", "C:\a\b.txt" yields
// "b.txt" while "C:\a\sub\c" is skipped. Folders are not listed, and entries are appended without
// clearing.
bool FakeFileSystem::List(const std::u16string& folder, const std::u16string&, std::vector<os::DirEntry>& entries) {
  for (const auto& [path, bytes] : files) {
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
        path.find(u'\\', folder.size()) == std::u16string::npos) {
      entries.push_back({path.substr(folder.size()), os::kAttrArchive});
    }
  }
  return true;
}

bool FakeFileSystem::SetModifiedTime(const std::u16string& path, const os::LocalTime& time) {
  if (!files.count(path)) {
    os::SetLastError(kErrorFileNotFound);
    return false;
  }
  modifiedTimes[path] = time;
  return true;
}

// On failure, text keeps the prefix converted so far: "ab\x80" returns false with "ab".
bool FakeFileSystem::OemToUtf16(std::string_view bytes, std::u16string& text) {
  text.clear();
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
    text.push_back(static_cast<char16_t>(c));
  }
  return true;
}

// Links are followed recursively; an existing file's contents are truncated.
std::unique_ptr<os::WritableFile> FakeFileSystem::Create(const std::u16string& path) {
  if (links.count(path)) return Create(links[path]);
  if (locked.count(path)) throw Error(u"Cannot create file \"" + path + u"\". The file is in use.");
  os::Bytes& target = files[path];
  target.clear();
  return std::make_unique<MemoryWritableFile>(target);
}

// Creation, including the locked check and truncation, goes through Create; its writer is
// discarded at once.
std::unique_ptr<os::ExclusiveFile> FakeFileSystem::CreateExclusive(const std::u16string& path) {
  Create(path);
  return std::make_unique<MemoryExclusiveFile>(*this, path);
}

// Unlike Open, links are not followed here.
std::unique_ptr<os::ExclusiveFile> FakeFileSystem::OpenExclusive(const std::u16string& path) {
  if (!files.count(path)) throw Error(u"Cannot open file \"" + path + u"\".");
  if (locked.count(path)) throw Error(u"Cannot open file \"" + path + u"\". The file is in use.");
  return std::make_unique<MemoryExclusiveFile>(*this, path);
}

std::unique_ptr<os::ReadableFile> FakeFileSystem::Open(const std::u16string& path) {
  if (links.count(path)) return Open(links[path]);
  // The replacement is consumed by the first Open, so later opens see whatever this program writes
  // next.
  if (auto other = replacedBeforeOpen.extract(path)) files[path] = std::move(other.mapped());
  auto it = files.find(path);
  if (it == files.end()) throw Error(u"Cannot open file \"" + path + u"\".");
  return std::make_unique<MemoryReadableFile>(it->second);
}

std::span<const std::uint8_t> FakeResources::Load(std::u16string_view type, std::u16string_view name) {
  // The key is type and name joined by a slash, e.g. "CONFIG/LIBEAY32"; the returned span points
  // into the map entry.
  auto it = byName.find(std::u16string(type) + u"/" + std::u16string(name));
  if (it == byName.end()) throw Error(u"Resource " + std::u16string(name) + u" not found");
  return it->second;
}

}  // namespace kivrun::testing
