// InstallPackage: extraction, the move with an undo journal, and clean-up.
//
// The product must end up either fully updated or exactly as it was. Moves are
// renames within one volume (the staging tree lies inside the product folder),
// so each replacement can be undone by renames alone: the new file goes back to
// its staging name and the backup takes the old name again. That works even for
// a running executable, which Windows lets be renamed but never deleted or
// overwritten.
//
// The product folder may be writable by users who are not administrators, so
// nothing found in it is trusted to be what its name says: the staging folder
// must be a plain folder of ours, and no link in either tree is ever followed.
#include "fileops/install_package.h"

#include <vector>

#include "fileops/file_routines.h"
#include "fileops/file_tree.h"
#include "fileops/unzip_file.h"
#include "platform/os/error.h"

namespace kivrun::fileops {
namespace {

void Undo(os::FileSystem& files, const std::vector<Replacement>& journal) {
  for (auto r = journal.rbegin(); r != journal.rend(); ++r) {
    // The way back to staging may be blocked; the new file must still give up
    // the name.
    if (r->placed && !files.Rename(r->target, r->source)) DeleteOneFile(files, r->target);
    if (r->movedAside) files.Rename(r->backup, r->target);
    for (auto f = r->createdFolders.rbegin(); f != r->createdFolders.rend(); ++f) files.RemoveDir(*f);
  }
}

// A plain folder at `staging`, emptied of files. Whatever else holds the name
// (a link that would send the extraction, and the emptying, into the folder it
// points to; a file) is removed first: the name is the installation's own.
bool PrepareStaging(os::FileSystem& files, const std::u16string& staging) {
  const std::u16string folder = staging.substr(0, staging.size() - 1);
  const std::uint32_t attributes = files.Attributes(folder);
  if (attributes != os::kInvalidAttributes && (IsLink(attributes) || (attributes & os::kAttrDirectory) == 0)) {
    DeleteOneFile(files, folder);
  }
  if (!ForceDirectories(files, folder) || IsLink(files.Attributes(folder))) return false;
  DeleteDirFiles(files, staging, u"");
  return true;
}

}  // namespace

InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder) {
  const std::u16string package = WithBackslash(baseFolder) + kPackageFileName;
  if (!files.FileExists(package)) return InstallOutcome::ExtractionFailed;
  std::unique_ptr<os::ReadableFile> file;
  try {
    file = files.Open(package);
  } catch (const Error&) {
    return InstallOutcome::ExtractionFailed;
  }
  return InstallPackage(files, baseFolder, std::move(file));
}

InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder,
                              std::unique_ptr<os::ReadableFile> package) {
  const std::u16string base = WithBackslash(baseFolder);
  const std::u16string staging = base + kStagingFolderName;
  const std::u16string packagePath = base + kPackageFileName;
  if (!package) return InstallOutcome::ExtractionFailed;

  // Whatever an earlier run left in staging is not part of this package and
  // must not be installed with it.
  if (!PrepareStaging(files, staging) || !UnZipFile(files, *package, packagePath, staging)) {
    return InstallOutcome::ExtractionFailed;
  }

  std::vector<Replacement> journal;
  std::u16string checkedFolder = u"\\";  // no relative folder is spelled so
  const bool allPlaced = WalkFiles(files, staging, [&](const std::u16string& relative, const os::DirEntry& entry) {
    // The extraction makes no links: one found here was put there since, and
    // is neither installed nor followed; the emptying of staging removes it.
    if (IsLink(entry.attributes)) return true;
    // The walk hands out a folder's files together: its way is checked once.
    if (relative != checkedFolder) {
      if (!LinkFreeBelow(files, base, relative)) return false;
      checkedFolder = relative;
    }
    journal.push_back(ReplaceWithBackup(files, staging + relative + entry.name, base + relative + entry.name));
    return journal.back().placed;
  });
  if (!allPlaced) {
    Undo(files, journal);
    PrepareStaging(files, staging);
    return InstallOutcome::RolledBack;
  }

  package.reset();  // the held package cannot be deleted while it is open
  DeleteOneFile(files, packagePath);
  PrepareStaging(files, staging);
  DeleteDirFiles(files, base, kBackupSuffix);
  return InstallOutcome::Installed;
}

}  // namespace kivrun::fileops
