// The file replacement routines the installation uses. Every step is best
// effort: a failed deletion, move or folder creation is passed over and the
// work goes on; only ReplaceFile reports, through its result.
//
// Paths are UTF-16 with backslashes. A folder argument may come with or
// without its trailing backslash.
#pragma once

#include <string>

#include "fileops/install_names.h"
#include "platform/os/os.h"

// windows.h maps ReplaceFile to ReplaceFileW; a file that includes it before
// this header must still reach the routine below by its own name.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace kivrun::fileops {

// Deletes the files of `folder` and of all its subfolders: every file when
// `filter` is empty, otherwise those whose name (not path) contains `filter`,
// compared code unit by code unit, so case-sensitively. Folders stay.
void DeleteDirFiles(os::FileSystem& files, const std::u16string& folder, const std::u16string& filter);

// Moves `source` to `target`, first moving an existing target aside to
// `target` + ".sutmp" (after deleting an older backup of that name) and
// creating the target's folder with its parents. An older backup whose target
// is missing is never deleted: it is the only copy of the file, and takes the
// target's name back first. True when the final move
// succeeded. Renaming aside is what lets a new file take the name of a running
// executable or a loaded library: Windows lets such a file be renamed within
// its volume, never deleted or overwritten.
bool ReplaceFile(os::FileSystem& files, const std::u16string& source, const std::u16string& target);

// ReplaceFile for every file under `source`, to the same relative path under
// `target`; results ignored. Source folders stay, emptied of what moved.
void MoveDirFiles(os::FileSystem& files, const std::u16string& source, const std::u16string& target);

}  // namespace kivrun::fileops
