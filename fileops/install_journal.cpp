// The installation journal: its format, its writer, and the recovery that
// follows it at start-up.
//
//   format      header, records, checksums; decoding with every name checked
//   writer      InstallJournal: created, appended to and flushed, held open
//   undo        RollBack and RollForward, which read the state of each file
//               from the disk, so running them twice does no harm
//   recovery    RecoverInstallation
//
// The journal is written before the product changes, and each record is on the
// disk before the step it announces begins. The moves themselves are not
// recorded one by one: each file's state shows on the disk (original at its
// name, or at its backup name with the new file or nothing at its name), and
// the undo reads it from there.
//
// The product folder may be writable by users who are not administrators, and
// the journal with it: its checksums catch damage, not forgery. So recovery
// does nothing that such a user could not do by hand. Each name in the journal
// is a plain relative path, joined to the folder of the running program, and
// nothing on a way through a link is touched.
#include "fileops/install_journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "fileops/file_routines.h"
#include "fileops/file_tree.h"
#include "fileops/install_package.h"
#include "platform/os/error.h"
#include "platform/os/text.h"
#include "platform/zip/entry_path.h"
#include "platform/zip/zip_reader.h"

namespace kivrun::fileops {
namespace {

// --- format -----------------------------------------------------------------
//
// header   "KVJRNL\r\n" and a 32-bit version (1), little-endian
// record   32-bit length of its body, the body (a type byte, then the
//          payload), the CRC-32 of the body
// types    1 begin (no payload), 2 plan, 3 commit (no payload); in this order
// plan     32-bit count of created folders, each a name; 32-bit count of
//          entries, each a flags byte (1: had an original) and a name
// name     16-bit count of UTF-16 units, then the units

constexpr std::uint8_t kMagic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = sizeof kMagic + 4;
constexpr std::uint8_t kBegin = 1, kPlanRecord = 2, kCommit = 3;
constexpr std::uint8_t kHadOriginal = 1;
// Far beyond the journal of any real package (the entry count is capped as the
// ZIP reader caps it); a journal larger than this is not read.
constexpr std::uint64_t kMaxJournalBytes = 64u << 20;
constexpr std::size_t kMaxPath = 32767;

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutName(std::vector<std::uint8_t>& out, const std::u16string& name) {
  const auto n = static_cast<std::uint16_t>(name.size());
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  for (const char16_t c : name.substr(0, n)) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

std::uint32_t Crc(std::span<const std::uint8_t> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, bytes.data(), n);
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> Record(std::uint8_t type, std::span<const std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> record;
  record.reserve(payload.size() + 9);
  Put32(record, static_cast<std::uint32_t>(payload.size() + 1));
  record.push_back(type);
  for (const std::uint8_t b : payload) record.push_back(b);
  Put32(record, Crc(std::span(record).subspan(4)));
  return record;
}

std::vector<std::uint8_t> Header() {
  std::vector<std::uint8_t> header(std::begin(kMagic), std::end(kMagic));
  Put32(header, kVersion);
  return header;
}

std::vector<std::uint8_t> PlanPayload(const JournalPlan& plan) {
  std::vector<std::uint8_t> out;
  Put32(out, static_cast<std::uint32_t>(plan.createdFolders.size()));
  for (const auto& folder : plan.createdFolders) PutName(out, folder);
  Put32(out, static_cast<std::uint32_t>(plan.entries.size()));
  for (const auto& entry : plan.entries) {
    out.push_back(entry.hadOriginal ? kHadOriginal : 0);
    PutName(out, entry.relative);
  }
  return out;
}

// A name the journal may hold: a plain relative path, spelled as the
// extraction spells the names it makes (no climb out, no drive, no leading or
// trailing separator, no device or stream, nothing Windows would alter).
bool PlainRelative(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxPath || !zip::IsPlainWindowsPath(name)) return false;
  const auto normal = zip::RelativeDestination(name);
  return normal && *normal == name;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool U8(std::uint8_t& v) {
    if (bytes_.size() - at_ < 1) return false;
    v = bytes_[at_++];
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (bytes_.size() - at_ < 4) return false;
    v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool Name(std::u16string& name) {
    if (bytes_.size() - at_ < 2) return false;
    const std::size_t n = bytes_[at_] | (static_cast<std::size_t>(bytes_[at_ + 1]) << 8);
    at_ += 2;
    if ((bytes_.size() - at_) / 2 < n) return false;
    name.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      name[i] = static_cast<char16_t>(bytes_[at_ + 2 * i] | (bytes_[at_ + 2 * i + 1] << 8));
    }
    at_ += 2 * n;
    return PlainRelative(name);
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool DecodePlan(std::span<const std::uint8_t> payload, JournalPlan& plan) {
  Reader in(payload);
  std::uint32_t folders = 0, entries = 0;
  if (!in.U32(folders) || folders > zip::kMaxEntries) return false;
  plan.createdFolders.resize(folders);
  for (auto& folder : plan.createdFolders) {
    if (!in.Name(folder)) return false;
  }
  if (!in.U32(entries) || entries > zip::kMaxEntries) return false;
  plan.entries.resize(entries);
  for (auto& entry : plan.entries) {
    std::uint8_t flags = 0;
    if (!in.U8(flags) || (flags & ~kHadOriginal) != 0 || !in.Name(entry.relative)) return false;
    entry.hadOriginal = (flags & kHadOriginal) != 0;
  }
  return in.AtEnd();
}

// --- undo -------------------------------------------------------------------

bool Exists(os::FileSystem& files, const std::u16string& path) {
  return files.Attributes(path) != os::kInvalidAttributes;
}

// Makes the new file at `target` give up its name. Deleted if it can be; the
// running program's own image can only be renamed, and goes to a name that the
// next installation's sweep of backups removes.
void GiveUpName(os::FileSystem& files, const std::u16string& target) {
  DeleteOneFile(files, target);
  if (!Exists(files, target)) return;
  const std::u16string discarded = target + kDiscardedSuffix + kBackupSuffix;
  DeleteOneFile(files, discarded);
  files.Rename(target, discarded);
}

void Reach(const StepHook& hook, std::string_view step, const std::u16string& relative) {
  if (hook) hook(std::string(step) + ":" + os::Utf16ToUtf8(relative));
}

// Finishes a committed installation: each new file in its place (a move the
// disk lost is made again), each backup of it deleted. False when a file's way
// passes through a link.
bool RollForward(os::FileSystem& files, const std::u16string& base, const JournalPlan& plan) {
  const std::u16string staging = base + kStagingFolderName;
  bool complete = true;
  for (const JournalEntry& entry : plan.entries) {
    if (!LinkFreeBelow(files, base, os::FolderOf(entry.relative))) {
      complete = false;
      continue;
    }
    const std::u16string target = base + entry.relative, backup = target + kBackupSuffix;
    if (!Exists(files, target)) {
      if (LinkFreeBelow(files, staging, os::FolderOf(entry.relative)) && Exists(files, staging + entry.relative)) {
        files.Rename(staging + entry.relative, target);
      } else if (entry.hadOriginal) {
        files.Rename(backup, target);  // better the old file than none
      }
    }
    if (entry.hadOriginal && Exists(files, target)) DeleteOneFile(files, backup);
  }
  return complete;
}

void SetAside(os::FileSystem& files, const std::u16string& journal) {
  const std::u16string aside = journal + kSetAsideSuffix;
  DeleteOneFile(files, aside);
  files.Rename(journal, aside);
}

RecoveryOutcome Recover(os::FileSystem& files, const std::u16string& base, os::DebugOutput& debug,
                        const StepHook& hook) {
  const std::u16string journalPath = base + kJournalFileName;
  const std::uint32_t attributes = files.Attributes(journalPath);
  if (attributes == os::kInvalidAttributes) return RecoveryOutcome::NoJournal;
  auto setAside = [&](const std::string& why) {
    SetAside(files, journalPath);
    debug.Write(u"[Quarvo] InstallJournal SetAside:" + os::Utf8ToUtf16(why));
    return RecoveryOutcome::SetAside;
  };
  // Opening a link would read whatever it points to.
  if (IsLink(attributes) || (attributes & os::kAttrDirectory) != 0) return setAside("not a plain file");

  // Held while it is followed: no other process can change it meanwhile, and a
  // running installation, which holds its journal, keeps it from us.
  std::unique_ptr<os::ExclusiveFile> file;
  std::optional<JournalState> state;
  std::string why;
  try {
    file = files.OpenExclusive(journalPath);
    const std::uint64_t size = file->Size();
    if (size > kMaxJournalBytes) {
      why = "too large";
    } else {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
      file->ReadAt(0, bytes);
      state = DecodeJournal(bytes, why);
    }
  } catch (const Error& e) {
    if (!file) {
      debug.Write(u"[Quarvo] InstallJournal Left:" + e.Message());
      return RecoveryOutcome::Left;
    }
    why = os::Utf16ToUtf8(e.Message());
  }
  if (!state) {
    file.reset();
    return setAside(why);
  }

  bool done = true;
  switch (state->phase) {
    case JournalPhase::Extracting:
      break;
    case JournalPhase::Moving:
      done = RollBack(files, base, state->plan, hook);
      break;
    case JournalPhase::Committed:
      done = RollForward(files, base, state->plan);
      break;
  }
  EmptyStaging(files, base + kStagingFolderName);
  if (state->phase == JournalPhase::Committed) DeleteDirFiles(files, base, kBackupSuffix);
  // The package of an undone installation goes too: the next start fetches
  // it again, verified again.
  DeleteOneFile(files, base + kPackageFileName);
  const std::u16string count = os::AsciiToUtf16(std::to_string(state->plan.entries.size()));
  if (!done) {
    file.reset();
    debug.Write(u"[Quarvo] InstallJournal Left:a file's way passes through a link");
    return RecoveryOutcome::Left;
  }
  try {
    file->Flush();
  } catch (const Error&) {
    // The removal below still waits for the steps before it on NTFS.
  }
  file.reset();
  DeleteOneFile(files, journalPath);
  const bool completed = state->phase == JournalPhase::Committed;
  debug.Write((completed ? u"[Quarvo] InstallJournal Completed:" : u"[Quarvo] InstallJournal RolledBack:") + count);
  return completed ? RecoveryOutcome::Completed : RecoveryOutcome::RolledBack;
}

}  // namespace

// --- format -----------------------------------------------------------------

std::vector<std::uint8_t> EncodeJournal(const JournalState& state) {
  std::vector<std::uint8_t> out = Header();
  const auto begin = Record(kBegin);
  out.insert(out.end(), begin.begin(), begin.end());
  if (state.phase != JournalPhase::Extracting) {
    const auto plan = Record(kPlanRecord, PlanPayload(state.plan));
    out.insert(out.end(), plan.begin(), plan.end());
  }
  if (state.phase == JournalPhase::Committed) {
    const auto commit = Record(kCommit);
    out.insert(out.end(), commit.begin(), commit.end());
  }
  return out;
}

std::optional<JournalState> DecodeJournal(std::span<const std::uint8_t> bytes, std::string& why) {
  const std::vector<std::uint8_t> header = Header();
  JournalState state;
  if (bytes.size() < kHeaderSize) {
    // The header itself was being written: nothing had begun.
    if (std::equal(bytes.begin(), bytes.end(), header.begin())) return state;
    why = "not an installation journal";
    return std::nullopt;
  }
  if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    why = "not an installation journal";
    return std::nullopt;
  }
  if (!std::equal(header.begin(), header.end(), bytes.begin())) {
    why = "unknown version";
    return std::nullopt;
  }
  std::size_t at = kHeaderSize;
  std::uint8_t records = 0;
  while (at < bytes.size()) {
    Reader length(bytes.subspan(at));
    std::uint32_t size = 0;
    // A record that the end of the file cuts short was being written when the
    // process ended: the step it would announce never began.
    if (!length.U32(size) || bytes.size() - at - 4 < std::uint64_t{size} + 4) break;
    if (size == 0) {
      why = "empty record";
      return std::nullopt;
    }
    const auto body = bytes.subspan(at + 4, size);
    Reader crc(bytes.subspan(at + 4 + size, 4));
    std::uint32_t stored = 0;
    crc.U32(stored);
    const bool last = at + 8 + size == bytes.size();
    if (stored != Crc(body)) {
      if (last) break;
      why = "checksum mismatch";
      return std::nullopt;
    }
    if (body[0] != records + 1) {
      why = "record out of order";
      return std::nullopt;
    }
    const auto payload = body.subspan(1);
    if (body[0] == kPlanRecord ? !DecodePlan(payload, state.plan) : !payload.empty()) {
      why = "bad record";
      return std::nullopt;
    }
    ++records;
    at += 8 + size;
  }
  state.phase = records >= 3 ? JournalPhase::Committed : records == 2 ? JournalPhase::Moving : JournalPhase::Extracting;
  return state;
}

// --- writer -------------------------------------------------------------------

bool InstallJournal::Begin(os::FileSystem& files, const std::u16string& baseFolder) {
  files_ = &files;
  path_ = WithBackslash(baseFolder) + kJournalFileName;
  try {
    file_ = files.CreateExclusive(path_);
  } catch (const Error&) {
    return false;
  }
  std::vector<std::uint8_t> start = Header();
  const auto begin = Record(kBegin);
  start.insert(start.end(), begin.begin(), begin.end());
  if (Append(start)) return true;
  Remove();
  return false;
}

bool InstallJournal::Plan(const JournalPlan& plan) {
  const auto record = Record(kPlanRecord, PlanPayload(plan));
  try {
    // What recovery would refuse to read is not written.
    if (file_->Size() + record.size() > kMaxJournalBytes) return false;
  } catch (const Error&) {
    return false;
  }
  return Append(record);
}

bool InstallJournal::Commit() { return Append(Record(kCommit)); }

bool InstallJournal::Append(std::span<const std::uint8_t> record) {
  if (!file_) return false;
  try {
    file_->Write(record);
    file_->Flush();
    return true;
  } catch (const Error&) {
    return false;
  }
}

void InstallJournal::Remove() {
  if (!file_) return;
  try {
    file_->Flush();
  } catch (const Error&) {
    // The removal below still waits for the steps before it on NTFS.
  }
  file_.reset();
  DeleteOneFile(*files_, path_);
}

// --- undo -------------------------------------------------------------------

bool RollBack(os::FileSystem& files, const std::u16string& baseFolder, const JournalPlan& plan, const StepHook& hook) {
  const std::u16string base = WithBackslash(baseFolder), staging = base + kStagingFolderName;
  bool restored = true;
  for (auto entry = plan.entries.rbegin(); entry != plan.entries.rend(); ++entry) {
    if (!LinkFreeBelow(files, base, os::FolderOf(entry->relative))) {
      restored = false;
      continue;
    }
    const std::u16string target = base + entry->relative, backup = target + kBackupSuffix;
    if (entry->hadOriginal) {
      // The backup exists only once the original was moved aside: stale ones
      // are gone before the journal names the file.
      if (!Exists(files, backup)) continue;
      if (Exists(files, target)) GiveUpName(files, target);
      if (Exists(files, target) || !files.Rename(backup, target)) {
        restored = false;
        continue;
      }
    } else {
      // A new file stands at its name once it has left staging; while its
      // staging copy is there, whatever holds the name is not ours.
      if (!Exists(files, target) || Exists(files, staging + entry->relative)) continue;
      GiveUpName(files, target);
      if (Exists(files, target)) {
        restored = false;
        continue;
      }
    }
    Reach(hook, "restored", entry->relative);
  }
  for (auto folder = plan.createdFolders.rbegin(); folder != plan.createdFolders.rend(); ++folder) {
    const std::u16string path = base + *folder;
    // Only an empty plain folder goes; one that holds anything is not ours alone.
    if (LinkFreeBelow(files, base, os::FolderOf(*folder)) && !IsLink(files.Attributes(path))) files.RemoveDir(path);
  }
  return restored;
}

void EmptyStaging(os::FileSystem& files, const std::u16string& staging) {
  const std::u16string folder = staging.substr(0, staging.size() - 1);
  const std::uint32_t attributes = files.Attributes(folder);
  if (attributes == os::kInvalidAttributes) return;
  // A link there would send the emptying into the folder it points to.
  if (IsLink(attributes) || (attributes & os::kAttrDirectory) == 0) {
    DeleteOneFile(files, folder);
    return;
  }
  DeleteDirFiles(files, staging, u"");
}

RecoveryOutcome RecoverInstallation(os::FileSystem& files, const std::u16string& baseFolder, os::DebugOutput& debug,
                                    const StepHook& hook) {
  const RecoveryOutcome outcome = Recover(files, WithBackslash(baseFolder), debug, hook);
  if (hook) hook("recovered");
  return outcome;
}

}  // namespace kivrun::fileops
