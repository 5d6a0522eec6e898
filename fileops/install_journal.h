// The installation journal: what an installation is about to change in the
// product folder, kept on disk so that a process killed, or a PC switched off,
// in the middle of the installation is rolled back at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fileops/install_names.h"
#include "platform/os/os.h"

namespace kivrun::fileops {

// Told of each step of an installation or a recovery once it is done (and on
// the disk, where the step is a journal record): "journal", "extracted",
// "planned", "aside:<file>", "placed:<file>", "committed", "package-deleted",
// "staging-emptied", "backups-deleted", "restored:<file>", "recovered", with
// <file> relative to the product folder, in UTF-8. Test builds stop the process
// there; the program sets none.
using StepHook = std::function<void(std::string_view step)>;

// How far an installation had come when its journal was last written.
enum class JournalPhase {
  Extracting,  // nothing of the product has changed yet
  Moving,      // files may have been moved aside and put in place
  Committed,   // every file is in place; only clean-up may be missing
};

struct JournalEntry {
  std::u16string relative;   // below the product folder, backslashes
  bool hadOriginal = false;  // a file stood at that name and is moved aside first
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Folders the installation creates (outermost first) and the files it puts
// in place, in the order it moves them.
struct JournalPlan {
  std::vector<std::u16string> createdFolders;
  std::vector<JournalEntry> entries;
  friend bool operator==(const JournalPlan&, const JournalPlan&) = default;
};

struct JournalState {
  JournalPhase phase = JournalPhase::Extracting;
  JournalPlan plan;
};

// The journal's bytes: a header, then a begin record, the plan record when
// the phase is Moving or later, and the commit record when Committed.
std::vector<std::uint8_t> EncodeJournal(const JournalState& state);

// What a journal's bytes say. A record cut short at the end of the file was
// being written when the process ended, so the step after it never began: it
// is left out. nullopt, with the reason in `why`, for a journal that is not
// ours or is damaged: another magic or version, a bad record before the end, a
// record out of order, or a name that is not a plain path inside the product
// folder.
std::optional<JournalState> DecodeJournal(std::span<const std::uint8_t> bytes, std::string& why);

// The journal of one installation, held open (no other process may write,
// rename or delete it) from its creation until it is removed or given up.
class InstallJournal {
 public:
  // Creates `<base>QVOInstall.journal` with its begin record, on the disk
  // before it returns. False when it cannot.
  bool Begin(os::FileSystem& files, const std::u16string& baseFolder);
  // Appends a record and makes it durable. False when it cannot.
  bool Plan(const JournalPlan& plan);
  bool Commit();
  // Flushes, closes and deletes the journal: the installation is over.
  void Remove();
  // Closes it and leaves it for the next start's recovery.
  void Keep() { file_.reset(); }

 private:
  bool Append(std::span<const std::uint8_t> record);
  os::FileSystem* files_ = nullptr;
  std::u16string path_;
  std::unique_ptr<os::ExclusiveFile> file_;
};

// Undoes every step of `plan` that the disk shows done, last first: a new file
// gives up its name, the backup takes it back, created folders that are empty
// go. Nothing on a way through a link is touched. True when every original
// stands at its name again (a backup is never deleted).
bool RollBack(os::FileSystem& files, const std::u16string& baseFolder, const JournalPlan& plan, const StepHook& hook);

// Makes `<base>install\` a folder without files, when there is anything at
// that name: a link or a file there is removed.
void EmptyStaging(os::FileSystem& files, const std::u16string& staging);

enum class RecoveryOutcome {
  NoJournal,   // nothing to do
  RolledBack,  // an interrupted installation was undone
  Completed,   // an installation interrupted during its clean-up was finished
  SetAside,    // a damaged or foreign journal was renamed and not followed
  Left,        // the journal is in use or could not be carried out; it stays
};

// Run at every start, before anything else looks at the product folder:
// carries out what `<base>QVOInstall.journal` says, if it is there, and
// removes it when done. Safe to interrupt and to run again. Writes one debug
// line when there was a journal; none otherwise.
RecoveryOutcome RecoverInstallation(os::FileSystem& files, const std::u16string& baseFolder, os::DebugOutput& debug,
                                    const StepHook& hook = {});

}  // namespace kivrun::fileops
