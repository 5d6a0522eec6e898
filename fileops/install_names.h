// The names in the product folder: the two programs, and the files and the
// folder the download and the installation own beside them. The download, the
// installation and the recovery take them from here, so that they always mean
// the same files.
#pragma once

namespace kivrun::fileops {

inline constexpr char16_t kOwnFileName[] = u"Kivrun.exe";
inline constexpr char16_t kProductFileName[] = u"Quarvo.exe";

// The package once it is verified; while it arrives it carries the partial
// suffix.
inline constexpr char16_t kPackageFileName[] = u"QVOInstall.data";
inline constexpr char16_t kPartialSuffix[] = u".partial";
// The package is extracted here before anything moves over the product.
inline constexpr char16_t kStagingFolderName[] = u"install\\";

inline constexpr char16_t kJournalFileName[] = u"QVOInstall.journal";
// A journal that is damaged or not ours takes this suffix, so that it is never
// followed and never in the way of the next installation.
inline constexpr char16_t kSetAsideSuffix[] = u".damaged";

// Appended to a replaced file's path to name its backup.
inline constexpr char16_t kBackupSuffix[] = u".sutmp";
// Put before the backup suffix for a running program's image that a rollback
// could only rename: the next installation's sweep of backups removes it.
inline constexpr char16_t kDiscardedSuffix[] = u".discarded";

}  // namespace kivrun::fileops
