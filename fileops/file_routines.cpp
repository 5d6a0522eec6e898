// DeleteDirFiles, ReplaceFile and MoveDirFiles, and the steps they share.
#include "fileops/file_routines.h"

#include "fileops/file_tree.h"

namespace kivrun::fileops {

std::u16string WithBackslash(std::u16string folder) {
  if (folder.empty() || (folder.back() != u'\\' && folder.back() != u'/')) folder += u'\\';
  return folder;
}

void DeleteOneFile(os::FileSystem& files, const std::u16string& path) {
  // The ordinary deletion first: it is what succeeds for nearly every file, and
  // on a link to a file it removes the link.
  if (files.Delete(path)) return;
  const std::uint32_t error = os::LastError();
  const std::uint32_t attributes = files.Attributes(path);
  if (IsLink(attributes)) {
    // A link to a folder carries the folder flag and is removed as a folder;
    // what it points to stays untouched.
    if ((attributes & os::kAttrDirectory) != 0) files.RemoveDir(path);
    return;
  }
  if (attributes == os::kInvalidAttributes || (attributes & os::kAttrReadOnly) == 0 ||
      (attributes & os::kAttrDirectory) != 0) {
    os::SetLastError(error);
    return;
  }
  files.ClearReadOnly(path);
  if (files.Delete(path)) return;
  // Still there (in use): it keeps the attribute it had.
  const std::uint32_t stillError = os::LastError();
  files.SetAttributes(path, attributes);
  os::SetLastError(stillError);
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

bool LinkFreeBelow(os::FileSystem& files, const std::u16string& root, const std::u16string& relativeFolder) {
  std::u16string at = WithBackslash(root);
  for (std::size_t begin = 0; begin < relativeFolder.size();) {
    std::size_t end = relativeFolder.find_first_of(u"\\/", begin);
    if (end == std::u16string::npos) end = relativeFolder.size();
    at += relativeFolder.substr(begin, end - begin);
    const std::uint32_t attributes = files.Attributes(at);
    if (attributes == os::kInvalidAttributes) return true;  // the rest is created as plain folders
    if (IsLink(attributes) || (attributes & os::kAttrDirectory) == 0) return false;
    at += u'\\';
    begin = end + 1;
  }
  return true;
}

bool WalkFiles(os::FileSystem& files, const std::u16string& root,
               const std::function<bool(const std::u16string&, const os::DirEntry&)>& onEntry) {
  if (root.empty()) return true;
  const std::u16string base = WithBackslash(root);
  // An explicit stack instead of recursion, so a deep tree cannot exhaust the
  // thread's stack. Links are never entered, so no loop of links can make the
  // walk endless and no link can lead it out of the tree.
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
    if ((entry.attributes & os::kAttrDirectory) != 0 && !IsLink(entry.attributes)) {
      if (entry.name == u"." || entry.name == u"..") continue;
      Level sub;
      sub.relative = level.relative + entry.name + u'\\';
      if (files.List(base + sub.relative, u"*.*", sub.entries)) stack.push_back(std::move(sub));
    } else if (!onEntry(level.relative, entry)) {
      return false;
    }
  }
  return true;
}

Replacement ReplaceWithBackup(os::FileSystem& files, const std::u16string& source, const std::u16string& target) {
  Replacement r{source, target, target + kBackupSuffix, false, false, {}};
  // A backup beside its file is left from an earlier run. A backup without its
  // file is what a run that ended between its two moves left: the only copy of
  // that file, which takes its name back and is then replaced like any other.
  if (files.Attributes(target) == os::kInvalidAttributes) files.Rename(r.backup, target);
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
  WalkFiles(files, folder, [&](const std::u16string& relative, const os::DirEntry& entry) {
    if (filter.empty() || entry.name.find(filter) != std::u16string::npos) {
      DeleteOneFile(files, base + relative + entry.name);
    }
    return true;
  });
}

bool ReplaceFile(os::FileSystem& files, const std::u16string& source, const std::u16string& target) {
  return ReplaceWithBackup(files, source, target).placed;
}

void MoveDirFiles(os::FileSystem& files, const std::u16string& source, const std::u16string& target) {
  const std::u16string from = WithBackslash(source), to = WithBackslash(target);
  WalkFiles(files, source, [&](const std::u16string& relative, const os::DirEntry& entry) {
    // Only files are moved: a link found among them was not put there by an
    // extraction, and moving it would plant it in the target tree. Nor is a
    // file moved into a target folder that is a link.
    if (!IsLink(entry.attributes) && LinkFreeBelow(files, to, relative)) {
      ReplaceFile(files, from + relative + entry.name, to + relative + entry.name);
    }
    return true;
  });
}

}  // namespace kivrun::fileops
