// UnZipFile: the ZIP reader's entries, placed on disk.
//
// The archive is checked as a whole before the first byte is written: its
// directory, every entry's destination, encryption and method. Only then are
// the entries written, in directory order; the first one that fails ends the
// extraction with false. (What was written before stays; the installation
// never moves files out of a failed extraction.)
#include "fileops/unzip_file.h"

#include <vector>

#include "fileops/file_tree.h"
#include "platform/os/error.h"
#include "platform/zip/entry_path.h"
#include "platform/zip/zip_reader.h"

namespace kivrun::fileops {
namespace {

// The longest path the system accepts, in UTF-16 units.
constexpr std::size_t kMaxPath = 32767;

struct Planned {
  std::size_t index;
  std::u16string relative;  // below the destination, backslashes
  std::u16string path;
  bool folder;
};

// Creates (or truncates) the file at path. An existing read-only file refuses
// to be opened for writing, and an existing hidden or system file refuses to be
// recreated with other attributes: those are cleared and the creation tried
// once more.
std::unique_ptr<os::WritableFile> CreateOver(os::FileSystem& files, const std::u16string& path) {
  try {
    return files.Create(path);
  } catch (const Error&) {
    const std::uint32_t attributes = files.Attributes(path);
    constexpr std::uint32_t kBlocking = os::kAttrReadOnly | os::kAttrHidden | os::kAttrSystem;
    if (attributes == os::kInvalidAttributes || (attributes & os::kAttrDirectory) || (attributes & kBlocking) == 0) {
      throw;
    }
    const std::uint32_t cleared = attributes & ~kBlocking;
    files.SetAttributes(path, cleared ? cleared : os::kAttrNormal);
    try {
      return files.Create(path);
    } catch (const Error&) {
      files.SetAttributes(path, attributes);  // not ours to change after all
      throw;
    }
  }
}

void ExtractFile(os::FileSystem& files, zip::Archive& archive, const Planned& item) {
  const zip::Entry& entry = archive.Entries()[item.index];
  // Opening a link for writing would write what it points to.
  if (IsLink(files.Attributes(item.path))) DeleteOneFile(files, item.path);
  {
    std::unique_ptr<os::WritableFile> out = CreateOver(files, item.path);
    try {
      archive.Extract(item.index, *out);
      out.reset();  // closed before its time and attributes are set
    } catch (...) {
      out.reset();
      // Half a file, or one that fails its CRC, is not left under the name.
      files.Delete(item.path);
      throw;
    }
  }
  // Time and attributes are finishing touches: a file system that cannot keep
  // them does not make the file's content wrong.
  if (const auto time = entry.ModifiedTime()) files.SetModifiedTime(item.path, *time);
  if (const auto attributes = entry.WindowsAttributes()) {
    files.SetAttributes(item.path, *attributes ? *attributes : os::kAttrNormal);
  }
}

bool Extract(os::FileSystem& files, zip::Archive& archive, const std::u16string& destDir) {
  const std::u16string dest = WithBackslash(destDir);
  std::vector<Planned> plan;
  const auto& entries = archive.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    const auto relative = zip::RelativeDestination(entry.name);
    if (!relative) continue;  // would land outside the destination: skipped, not counted
    if (!zip::IsPlainWindowsPath(*relative) || dest.size() + relative->size() > kMaxPath) return false;
    if (!entry.IsFolder() && (entry.IsEncrypted() || !entry.MethodSupported())) return false;
    if (!entry.IsFolder() && relative->empty()) return false;  // a file named like the destination itself
    plan.push_back({i, *relative, dest + *relative, entry.IsFolder()});
  }
  if (plan.empty()) return false;

  const std::u16string destFolder = dest.substr(0, dest.size() - 1);
  if (!ForceDirectories(files, dest) || IsLink(files.Attributes(destFolder))) return false;
  std::u16string checkedFolder = u"\\";  // no relative folder is spelled so
  for (const Planned& item : plan) {
    const std::u16string folder = item.folder ? item.relative : os::FolderOf(item.relative);
    // Checked before anything is created on the way, so no folder or file is
    // made through a link that someone put in the tree; entries of one folder
    // usually follow each other, and their way is checked once.
    if (folder != checkedFolder) {
      if (!LinkFreeBelow(files, dest, folder)) return false;
      checkedFolder = folder;
    }
    if (item.folder) {
      if (!ForceDirectories(files, item.path)) return false;
    } else {
      if (!ForceDirectories(files, os::FolderOf(item.path))) return false;
      ExtractFile(files, archive, item);
    }
  }
  return true;
}

}  // namespace

bool UnZipFile(os::FileSystem& files, const std::u16string& zipFile, const std::u16string& destDir,
               const std::u16string& /*password*/) {
  if (!files.FileExists(zipFile)) return false;
  try {
    zip::Archive archive(files, zipFile);
    return Extract(files, archive, destDir);
  } catch (...) {
    return false;
  }
}

bool UnZipFile(os::FileSystem& files, os::ReadableFile& zip, const std::u16string& zipName,
               const std::u16string& destDir) {
  try {
    zip::Archive archive(files, zip, zipName);
    return Extract(files, archive, destDir);
  } catch (...) {
    return false;
  }
}

}  // namespace kivrun::fileops
