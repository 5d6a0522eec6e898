// The installation of a downloaded package over the product folder.
#pragma once

#include <string>

#include "platform/os/os.h"

namespace kivrun::fileops {

enum class InstallOutcome {
  Installed,         // every file of the package is in place; package, staging files and backups removed
  ExtractionFailed,  // the package could not be extracted; the product is untouched, the package stays
  RolledBack,        // a file could not be put in place; the product is as it was, the package stays
};

// Installs `<base>QVOInstall.data` over `base` (with its trailing backslash):
// empties the staging tree `<base>install\` of files, extracts the package
// there, then moves each staging file over the product, keeping each replaced
// file as `<file>.sutmp`. If any file cannot be put in place, every
// replacement already made is undone, newly added files are removed, and the
// staging files are deleted. On success the package, the staging files and
// every backup that can be deleted are removed; a backup still in use (a
// replaced running executable) stays until a later installation.
InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder);

}  // namespace kivrun::fileops
