// InstallPackage: extraction, the move with an undo journal, and clean-up.
//
// The product must end up either fully updated or exactly as it was, even when
// the process dies on the way. Moves are renames within one volume (the
// staging tree lies inside the product folder), so each replacement can be
// undone by renames alone: the new file gives up the name and the backup takes
// it again. That works even for a running executable, which Windows lets be
// renamed but never deleted or overwritten. The journal on disk (see
// install_journal.cpp) names every file before the first one moves, and the
// same undo serves a failed move now and a killed process at the next start.
//
// The product folder may be writable by users who are not administrators, so
// nothing found in it is trusted to be what its name says: the staging folder
// must be a plain folder of ours, and no link in either tree is ever followed.
#include "fileops/install_package.h"

#include <algorithm>
#include <vector>

#include "fileops/file_routines.h"
#include "fileops/file_tree.h"
#include "fileops/unzip_file.h"
#include "platform/os/error.h"

namespace kivrun::fileops {
namespace {

// A plain folder at `staging`, emptied of files. Whatever else holds the name
// (a link that would send the extraction, and the emptying, into the folder it
// points to; a file) is removed first: the name is the installation's own.
bool PrepareStaging(os::FileSystem& files, const std::u16string& staging) {
  EmptyStaging(files, staging);
  const std::u16string folder = staging.substr(0, staging.size() - 1);
  return ForceDirectories(files, folder) && !IsLink(files.Attributes(folder));
}

bool Exists(os::FileSystem& files, const std::u16string& path) {
  return files.Attributes(path) != os::kInvalidAttributes;
}

void Reach(const StepHook& hook, std::string_view step, const std::u16string& relative = {}) {
  if (hook) hook(relative.empty() ? std::string(step) : std::string(step) + ":" + os::Utf16ToUtf8(relative));
}

// The files of the staging tree, in the order they will move, and the folders
// their moves need. False when a file's way into the product passes through a
// link, or a backup name is held by a file that cannot be deleted. Before the
// journal names a file, its name and backup name are made unambiguous: a
// backup beside its file is left from an earlier run and deleted; a backup
// without its file is that file's only copy and takes its name back.
bool PlanMoves(os::FileSystem& files, const std::u16string& base, const std::u16string& staging, JournalPlan& plan) {
  std::u16string checkedFolder = u"\\";  // no relative folder is spelled so
  const bool linkFree = WalkFiles(files, staging, [&](const std::u16string& relative, const os::DirEntry& entry) {
    // The extraction makes no links: one found here was put there since, and
    // is neither installed nor followed; the emptying of staging removes it.
    if (IsLink(entry.attributes)) return true;
    // The walk hands out a folder's files together: its way is checked once.
    if (relative != checkedFolder) {
      if (!LinkFreeBelow(files, base, relative)) return false;
      checkedFolder = relative;
      std::vector<std::u16string> missing;
      for (std::u16string at = relative; !at.empty(); at = os::FolderOf(at.substr(0, at.size() - 1))) {
        const std::u16string folder = at.substr(0, at.size() - 1);
        if (Exists(files, base + folder)) break;
        missing.push_back(folder);
      }
      for (auto f = missing.rbegin(); f != missing.rend(); ++f) {
        if (std::find(plan.createdFolders.begin(), plan.createdFolders.end(), *f) == plan.createdFolders.end()) {
          plan.createdFolders.push_back(*f);
        }
      }
    }
    plan.entries.push_back({relative + entry.name, false});
    return true;
  });
  if (!linkFree) return false;
  for (JournalEntry& entry : plan.entries) {
    const std::u16string target = base + entry.relative, backup = target + kBackupSuffix;
    if (Exists(files, backup)) {
      if (Exists(files, target)) {
        DeleteOneFile(files, backup);
      } else {
        files.Rename(backup, target);
      }
      if (Exists(files, backup)) return false;
    }
    entry.hadOriginal = Exists(files, target);
  }
  return true;
}

// Moves each planned file over the product, the original aside first. False
// at the first file that cannot be put in place.
bool MoveAll(os::FileSystem& files, const std::u16string& base, const std::u16string& staging, const JournalPlan& plan,
             const StepHook& hook) {
  for (const std::u16string& folder : plan.createdFolders) {
    if (!files.MakeDir(base + folder)) return false;
  }
  std::u16string checkedFolder = u"\\";
  for (const JournalEntry& entry : plan.entries) {
    // Checked again right before the moves: a link made since the plan would
    // still be refused.
    const std::u16string folder = os::FolderOf(entry.relative);
    if (folder != checkedFolder) {
      if (!LinkFreeBelow(files, base, folder)) return false;
      checkedFolder = folder;
    }
    const std::u16string target = base + entry.relative;
    if (entry.hadOriginal) {
      if (!files.Rename(target, target + kBackupSuffix)) return false;
      Reach(hook, "aside", entry.relative);
    }
    // Without replace: while anything holds the name, the new file cannot take it.
    if (!files.Rename(staging + entry.relative, target)) return false;
    Reach(hook, "placed", entry.relative);
  }
  return true;
}

}  // namespace

InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder, const StepHook& hook) {
  const std::u16string package = WithBackslash(baseFolder) + kPackageFileName;
  if (!files.FileExists(package)) return InstallOutcome::ExtractionFailed;
  std::unique_ptr<os::ReadableFile> file;
  try {
    file = files.Open(package);
  } catch (const Error&) {
    return InstallOutcome::ExtractionFailed;
  }
  return InstallPackage(files, baseFolder, std::move(file), hook);
}

InstallOutcome InstallPackage(os::FileSystem& files, const std::u16string& baseFolder,
                              std::unique_ptr<os::ReadableFile> package, const StepHook& hook) {
  const std::u16string base = WithBackslash(baseFolder);
  const std::u16string staging = base + kStagingFolderName;
  const std::u16string packagePath = base + kPackageFileName;
  if (!package) return InstallOutcome::ExtractionFailed;

  // The journal of an earlier run that start-up could not carry out may name
  // backups that are the only copies of their files: nothing may touch them.
  if (Exists(files, base + kJournalFileName)) return InstallOutcome::RolledBack;
  InstallJournal journal;
  if (!journal.Begin(files, base)) return InstallOutcome::RolledBack;
  Reach(hook, "journal");

  // Whatever an earlier run left in staging is not part of this package and
  // must not be installed with it.
  if (!PrepareStaging(files, staging) || !UnZipFile(files, *package, packagePath, staging)) {
    journal.Remove();
    return InstallOutcome::ExtractionFailed;
  }
  Reach(hook, "extracted");

  JournalPlan plan;
  if (!PlanMoves(files, base, staging, plan) || !journal.Plan(plan)) {
    EmptyStaging(files, staging);
    journal.Remove();
    return InstallOutcome::RolledBack;
  }
  Reach(hook, "planned");

  if (!MoveAll(files, base, staging, plan, hook) || !journal.Commit()) {
    const bool restored = RollBack(files, base, plan, hook);
    EmptyStaging(files, staging);
    // An original that could not take its name back still has its backup,
    // and the journal that names it stays for the next start.
    if (restored) {
      journal.Remove();
    } else {
      journal.Keep();
    }
    return InstallOutcome::RolledBack;
  }
  Reach(hook, "committed");

  package.reset();  // the held package cannot be deleted while it is open
  DeleteOneFile(files, packagePath);
  Reach(hook, "package-deleted");
  EmptyStaging(files, staging);
  Reach(hook, "staging-emptied");
  DeleteDirFiles(files, base, kBackupSuffix);
  Reach(hook, "backups-deleted");
  journal.Remove();
  return InstallOutcome::Installed;
}

}  // namespace kivrun::fileops
