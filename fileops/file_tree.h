// Steps the replacement routines, the extraction and the installation share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace kivrun::fileops {

// The folder with one trailing backslash (a slash counts as one).
std::u16string WithBackslash(std::u16string folder);

// Deletes the file at path. A link (a symbolic link or a junction, to a file
// or a folder) is removed as a link, never followed. A read-only file has that
// attribute cleared and the deletion is tried again; the attribute is given
// back if it still fails (a file in use). Any failure leaves the system's last
// error as the deletion set it.
void DeleteOneFile(os::FileSystem& files, const std::u16string& path);

// Creates `folder` with all missing parents; the folders it made are appended
// to `created`, outermost first. True when the folder exists afterwards.
bool ForceDirectories(os::FileSystem& files, const std::u16string& folder,
                      std::vector<std::u16string>* created = nullptr);

// True when no folder of `relativeFolder` (empty, or ending in a backslash)
// that already exists below `root` is a link or something other than a folder:
// a path built from it then reaches nothing outside `root`. Missing folders are
// fine; they are created as plain ones.
bool LinkFreeBelow(os::FileSystem& files, const std::u16string& root, const std::u16string& relativeFolder);

// A link, or another reparse point, by its attributes.
inline bool IsLink(std::uint32_t attributes) {
  return attributes != os::kInvalidAttributes && (attributes & os::kAttrReparsePoint) != 0;
}

// Walks `root` depth first in the file system's listing order, listing each
// folder with "*.*" for every kind of entry. Plain folders are entered; links
// and other reparse points never are: a link below the root is handed to
// `onEntry` like a file, so the caller may remove it, and nothing it points to
// is ever seen. `onEntry` gets the entry's folder relative to the root (empty,
// or ending in a backslash) and the entry, and returns false to stop the walk.
// A folder that cannot be listed counts as empty. False when the walk was stopped.
bool WalkFiles(os::FileSystem& files, const std::u16string& root,
               const std::function<bool(const std::u16string& relativeFolder, const os::DirEntry& entry)>& onEntry);

// What one replacement did, step by step, so the installation can undo it.
struct Replacement {
  std::u16string source;
  std::u16string target;
  std::u16string backup;                       // target + ".sutmp"
  bool movedAside = false;                     // the old target now sits at backup
  bool placed = false;                         // the source now sits at target
  std::vector<std::u16string> createdFolders;  // outermost first
};

// ReplaceFile's four steps, reporting each.
Replacement ReplaceWithBackup(os::FileSystem& files, const std::u16string& source, const std::u16string& target);

}  // namespace kivrun::fileops
