// InstallPackage: extraction, the move with an undo journal, and clean-up.
//
// The product must end up either fully updated or exactly as it was. Moves are
// renames within one volume (the staging tree lies inside the product folder),
// so each replacement can be undone by renames alone: the new file goes back to
// its staging name and the backup takes the old name again. That works even for
// a running executable, which Windows lets be renamed but never deleted or
// overwritten.
#include "fileops/install_package.h"

#include <vector>

#include "fileops/file_routines.h"
#include "fileops/file_tree.h"
#include "fileops/unzip_file.h"

namespace kivrun::fileops {
namespace {

void Undo(os::FileSystem& files, const std::vector<Replacement>& journal) {
  for (auto r = journal.rbegin(); r != journal.rend(); ++r) {
    if (r->placed && !files.Rename(r->target, r->source)) {
      // The way back to staging is blocked; the new file must still give up
      // the name, and a read-only one cannot be deleted as it is.
      files.SetAttributes(r->target, os::kAttrNormal);
      files.Delete(r->target);
    }
    if (r->movedAside) files.Rename(r->backup, r->target);
    for (auto f = r->createdFolders.rbegin(); f != r->createdFolders.rend(); ++f) files.RemoveDir(*f);
  }
}

}  // namespace

InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder) {
  const std::u16string base = WithBackslash(baseFolder);
  const std::u16string staging = base + u"install\\";
  const std::u16string package = base + u"QVOInstall.data";

  // Whatever an earlier run left in staging is not part of this package and
  // must not be installed with it.
  DeleteDirFiles(files, staging, u"");
  if (!UnZipFile(files, package, staging, u"")) return InstallOutcome::ExtractionFailed;

  std::vector<Replacement> journal;
  const bool allPlaced = WalkFiles(files, staging, [&](const std::u16string& relative, const std::u16string& name) {
    journal.push_back(ReplaceWithBackup(files, staging + relative + name, base + relative + name));
    return journal.back().placed;
  });
  if (!allPlaced) {
    Undo(files, journal);
    DeleteDirFiles(files, staging, u"");
    return InstallOutcome::RolledBack;
  }

  DeleteOneFile(files, package);
  DeleteDirFiles(files, staging, u"");
  DeleteDirFiles(files, base, u".sutmp");
  return InstallOutcome::Installed;
}

}  // namespace kivrun::fileops
