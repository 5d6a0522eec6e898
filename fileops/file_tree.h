// Steps the replacement routines, the extraction and the installation share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace kivrun::fileops {

// The folder with one trailing backslash (a slash counts as one).
std::u16string WithBackslash(std::u16string folder);

// The system's ordinary deletion of a file by name. When it fails on a symbolic
// link to a folder, the link is removed as a folder instead; any other failure
// is left as it was, the last error included.
void DeleteOneFile(os::FileSystem& files, const std::u16string& path);

// Creates `folder` with all missing parents; the folders it made are appended
// to `created`, outermost first. True when the folder exists afterwards.
bool ForceDirectories(os::FileSystem& files, const std::u16string& folder,
                      std::vector<std::u16string>* created = nullptr);

// Walks `root` depth first in the file system's listing order, listing each
// folder with "*.*" for every kind of entry. Folders (links to folders among
// them) are entered; for each file, `onFile` gets the file's folder relative
// to the root (empty, or ending in a backslash) and its name, and returns
// false to stop the walk. A folder that cannot be listed counts as empty.
// False when the walk was stopped.
bool WalkFiles(os::FileSystem& files, const std::u16string& root,
               const std::function<bool(const std::u16string& relativeFolder, const std::u16string& name)>& onFile);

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
