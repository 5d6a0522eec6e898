// DeleteDirFiles, ReplaceFile and MoveDirFiles, and the steps they share.
#include "fileops/file_routines.h"

#include "fileops/file_tree.h"

namespace kivrun::fileops {

std::u16string WithBackslash(std::u16string folder) {
  if (folder.empty() || (folder.back() != u'\\' && folder.back() != u'/')) folder += u'\\';
  return folder;
}

void DeleteOneFile(os::FileSystem& files, const std::u16string& path) {
  if (files.Delete(path)) return;
  const std::uint32_t error = os::LastError();
  // A symbolic link to a folder carries the directory flag: file deletion
  // refuses it, folder removal takes the link (never what it points to).
  const std::uint32_t attributes = files.Attributes(path);
  constexpr std::uint32_t kLinkToFolder = os::kAttrReparsePoint | os::kAttrDirectory;
  if (attributes != os::kInvalidAttributes && (attributes & kLinkToFolder) == kLinkToFolder) {
    files.RemoveDir(path);
    return;
  }
  os::SetLastError(error);
}

bool ForceDirectories(os::FileSystem& files, const std::u16string& folder, std::vector<std::u16string>* created) {
  std::u16string path = folder;
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  // Climb until something exists (a drive root, a share, a folder), then make
  // the missing ones downwards.
  std::vector<std::u16string> missing;
  for (std::u16string at = path; !at.empty();) {
    if (files.Attributes(at) != os::kInvalidAttributes) break;
    missing.push_back(at);
    std::u16string parent = os::FolderOf(at);
    while (!parent.empty() && (parent.back() == u'\\' || parent.back() == u'/')) parent.pop_back();
    if (parent.size() >= at.size()) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (files.MakeDir(*it) && created) created->push_back(*it);
  }
  const std::uint32_t attributes = files.Attributes(path.empty() ? folder : path);
  return attributes != os::kInvalidAttributes && (attributes & os::kAttrDirectory) != 0;
}

bool WalkFiles(os::FileSystem& files, const std::u16string& root,
               const std::function<bool(const std::u16string&, const std::u16string&)>& onFile) {
  if (root.empty()) return true;
  const std::u16string base = WithBackslash(root);
  // An explicit stack instead of recursion: a deep tree (or a link loop, which
  // ends where the path grows too long to list) cannot exhaust the thread's stack.
  struct Level {
    std::u16string relative;
    std::vector<os::DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack(1);
  if (!files.List(base, u"*.*", stack.back().entries)) return true;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const os::DirEntry entry = level.entries[level.next++];
    if (entry.attributes & os::kAttrDirectory) {
      if (entry.name == u"." || entry.name == u"..") continue;
      Level sub;
      sub.relative = level.relative + entry.name + u'\\';
      if (files.List(base + sub.relative, u"*.*", sub.entries)) stack.push_back(std::move(sub));
    } else if (!onFile(level.relative, entry.name)) {
      return false;
    }
  }
  return true;
}

Replacement ReplaceWithBackup(os::FileSystem& files, const std::u16string& source, const std::u16string& target) {
  Replacement r{source, target, target + u".sutmp", false, false, {}};
  DeleteOneFile(files, r.backup);
  ForceDirectories(files, os::FolderOf(target), &r.createdFolders);
  r.movedAside = files.Rename(target, r.backup);
  // Without replace: while the old file still holds the name (it could not be
  // moved aside), the new one cannot take it, and the old one stays intact.
  r.placed = files.Rename(source, target);
  return r;
}

void DeleteDirFiles(os::FileSystem& files, const std::u16string& folder, const std::u16string& filter) {
  const std::u16string base = WithBackslash(folder);
  WalkFiles(files, folder, [&](const std::u16string& relative, const std::u16string& name) {
    if (filter.empty() || name.find(filter) != std::u16string::npos) DeleteOneFile(files, base + relative + name);
    return true;
  });
}

bool ReplaceFile(os::FileSystem& files, const std::u16string& source, const std::u16string& target) {
  return ReplaceWithBackup(files, source, target).placed;
}

void MoveDirFiles(os::FileSystem& files, const std::u16string& source, const std::u16string& target) {
  const std::u16string from = WithBackslash(source), to = WithBackslash(target);
  WalkFiles(files, source, [&](const std::u16string& relative, const std::u16string& name) {
    ReplaceFile(files, from + relative + name, to + relative + name);
    return true;
  });
}

}  // namespace kivrun::fileops
