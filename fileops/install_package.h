// The installation of a downloaded package over the product folder.
#pragma once

#include <memory>
#include <string>

#include "fileops/file_routines.h"
#include "fileops/install_journal.h"
#include "fileops/install_names.h"
#include "platform/os/os.h"

namespace kivrun::fileops {

enum class InstallOutcome {
  Installed,         // every file of the package is in place; package, staging files and backups removed
  ExtractionFailed,  // the package could not be extracted; the product is untouched, the package stays
  RolledBack,        // a file could not be put in place; the product is as it was, the package stays
};

// Installs `<base>QVOInstall.data` over `base` (with its trailing backslash):
// makes sure the staging tree `<base>install\` is a plain folder (a link
// there is replaced by a new folder) and empties it of files, extracts the
// package
// there, then moves each staging file over the product, keeping each replaced
// file as `<file>.sutmp`. If any file cannot be put in place, every
// replacement already made is undone, newly added files are removed, and the
// staging files are deleted. Every step is journaled in
// `<base>QVOInstall.journal` (see install_journal.h) before it is taken, so
// that RecoverInstallation can undo it after a crash; while a journal of an
// earlier run is there, nothing is installed. On success the package, the staging files and
// every backup that can be deleted are removed; a backup still in use (a
// replaced running executable) stays until a later installation. Files in the
// way that are read-only are deleted all the same; links found in the staging
// tree or on a file's way into the product are never followed. Without a
// package file nothing at all is touched.
InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder, const StepHook& hook = {});

// The same, extracting from `package`, the package file held open since it was
// verified; it is closed before the package file is deleted.
InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder,
                              std::unique_ptr<os::ReadableFile> package, const StepHook& hook = {});

}  // namespace kivrun::fileops
