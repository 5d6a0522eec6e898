// UnZipFile: the ZIP reader's entries, placed on disk.
//
// The archive is checked as a whole before the first byte is written: its
// directory, every entry's destination, encryption and method. Only then are
// the entries written, in directory order; the first one that fails ends the
// extraction with false. (What was written before stays; the installation
// never moves files out of a failed extraction.)
//
//   files        creating a file over what holds its name; one entry's data
//   plan         the checks made before anything is written
//   writers      inflating entries on several threads, in directory order
//
// Once the directory is read, entries are independent: the calling thread
// walks them in order and does everything that touches names (the link
// checks, the folders, creating each file), and writer threads fill the files
// it created, so inflating one entry overlaps writing another and every core
// has an entry to inflate. The outcome is the one a single loop would leave:
// when an entry fails, every entry before it is still finished, and whatever
// was made for the entries after it is taken away again.
#include "fileops/unzip_file.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fileops/file_tree.h"
#include "platform/os/error.h"
#include "platform/zip/entry_path.h"
#include "platform/zip/zip_reader.h"

namespace kivrun::fileops {
namespace {

// The longest path the system accepts, in UTF-16 units.
constexpr std::size_t kMaxPath = 32767;

// Inflating is bound by the processor; a few writers are all a package gains
// from, and each holds two 64 KiB buffers and an inflater.
constexpr unsigned kMaxWriters = 4;
// Files created and waiting for a writer: enough that a writer never waits
// for the walk, few enough that the open handles stay a handful.
constexpr std::size_t kMaxWaiting = 16;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// --- files ---------------------------------------------------------------------

struct Planned {
  std::size_t index;
  std::u16string relative;  // below the destination, backslashes
  std::u16string path;
  bool folder;
};

// Creates (or truncates) the file at path. An existing read-only file refuses
// to be opened for writing, and an existing hidden or system file refuses to be
// recreated with other attributes: those are cleared and the creation tried
// once more.
std::unique_ptr<os::WritableFile> CreateOver(os::FileSystem& files, const std::u16string& path) {
  try {
    return files.Create(path);
  } catch (const Error&) {
    const std::uint32_t attributes = files.Attributes(path);
    constexpr std::uint32_t kBlocking = os::kAttrReadOnly | os::kAttrHidden | os::kAttrSystem;
    if (attributes == os::kInvalidAttributes || (attributes & os::kAttrDirectory) || (attributes & kBlocking) == 0) {
      throw;
    }
    const std::uint32_t cleared = attributes & ~kBlocking;
    files.SetAttributes(path, cleared ? cleared : os::kAttrNormal);
    try {
      return files.Create(path);
    } catch (const Error&) {
      files.SetAttributes(path, attributes);  // not ours to change after all
      throw;
    }
  }
}

// Writes the entry's data into `out`, the file created for it, and closes it.
void FillFile(os::FileSystem& files, zip::Archive& archive, const Planned& item,
              std::unique_ptr<os::WritableFile> out) {
  const zip::Entry& entry = archive.Entries()[item.index];
  try {
    archive.Extract(item.index, *out);
    out.reset();  // closed before its time and attributes are set
  } catch (...) {
    out.reset();
    // Half a file, or one that fails its CRC, is not left under the name.
    files.Delete(item.path);
    throw;
  }
  // Time and attributes are finishing touches: a file system that cannot keep
  // them does not make the file's content wrong.
  if (const auto time = entry.ModifiedTime()) files.SetModifiedTime(item.path, *time);
  if (const auto attributes = entry.WindowsAttributes()) {
    files.SetAttributes(item.path, *attributes ? *attributes : os::kAttrNormal);
  }
}

// --- writers -------------------------------------------------------------------

// The files created by the walk, waiting for a writer, and the first entry
// (in directory order) that failed. Writers take files in the order they were
// created, so every entry before a failed one is still finished; an entry
// after it is not written, and what was made for it is removed at the end.
class Writers {
 public:
  Writers(os::FileSystem& files, zip::Archive& archive, const std::vector<Planned>& plan, unsigned count)
      : files_(files), archive_(archive), plan_(plan) {
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      // A system out of threads extracts with those it gave, or on the
      // calling thread alone.
    }
  }
  ~Writers() { Finish(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // Hands the file of plan position `at` to a writer; waits while too many
  // are waiting.
  void Fill(std::size_t at, std::unique_ptr<os::WritableFile> out) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
    waiting_.push_back({at, std::move(out)});
    work_.notify_one();
  }

  // Waits until every file handed over is finished or given up.
  void Drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty() && busy_ == 0; });
  }

  std::size_t Count() const { return threads_.size(); }

  void Failed(std::size_t at) {
    std::lock_guard lock(mutex_);
    failed_ = std::min(failed_, at);
  }
  std::size_t FirstFailure() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  void Finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Waiting {
    std::size_t at;
    std::unique_ptr<os::WritableFile> out;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      Waiting next = std::move(waiting_.front());
      waiting_.pop_front();
      const bool wanted = next.at < failed_;
      ++busy_;
      changed_.notify_all();
      lock.unlock();
      if (wanted) {
        try {
          FillFile(files_, archive_, plan_[next.at], std::move(next.out));
        } catch (...) {
          Failed(next.at);
        }
      }
      next.out.reset();  // an entry after a failed one: closed, removed later
      lock.lock();
      --busy_;
      changed_.notify_all();
    }
  }

  os::FileSystem& files_;
  zip::Archive& archive_;
  const std::vector<Planned>& plan_;
  std::mutex mutex_;
  std::condition_variable work_;     // a file is waiting, or the writers may end
  std::condition_variable changed_;  // a file was taken or finished
  std::deque<Waiting> waiting_;
  std::size_t busy_ = 0;
  std::size_t failed_ = kNone;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

unsigned WriterCount(std::size_t fileEntries) {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({processors, kMaxWriters, fileEntries}));
}

// --- plan ----------------------------------------------------------------------

// The walk over the plan, in directory order, on the calling thread: the link
// checks, the folders and the creation of each file stay in that order, so no
// name is made through a link and every file exists before a later entry's
// name is looked at. With writers, the files are filled on their threads;
// without, each right away.
bool Place(os::FileSystem& files, zip::Archive& archive, const std::vector<Planned>& plan, const std::u16string& dest,
           Writers* writers) {
  // What the walk made for each position, to take away what was made for the
  // entries after one that failed.
  std::vector<std::vector<std::u16string>> madeFolders(plan.size());
  std::vector<bool> madeFile(plan.size(), false);
  std::size_t failed = kNone;
  std::u16string checkedFolder = u"\\";  // no relative folder is spelled so
  std::u16string madeFolder;
  for (std::size_t at = 0; at < plan.size() && failed == kNone; ++at) {
    if (writers && writers->FirstFailure() != kNone) break;
    const Planned& item = plan[at];
    const std::u16string folder = item.folder ? item.relative : os::FolderOf(item.relative);
    // Checked before anything is created on the way, so no folder or file is
    // made through a link that someone put in the tree; entries of one folder
    // usually follow each other, and their way is checked once.
    if (folder != checkedFolder) {
      if (!LinkFreeBelow(files, dest, folder)) {
        failed = at;
        break;
      }
      checkedFolder = folder;
    }
    const std::u16string needed = item.folder ? item.path : os::FolderOf(item.path);
    // The files of one folder follow each other: their folder is made (or
    // found) once, as their way is checked once.
    if (item.folder || needed != madeFolder) {
      if (!ForceDirectories(files, needed, &madeFolders[at])) {
        failed = at;
        break;
      }
    }
    if (item.folder) continue;
    madeFolder = needed;

    const std::uint32_t existing = files.Attributes(item.path);
    // A name that is already taken (by an earlier entry of the same name, or
    // a file that was there before) is overwritten only once every entry
    // before it is finished: should one of them fail, the single loop would
    // never have touched this file.
    if (writers && existing != os::kInvalidAttributes) {
      writers->Drain();
      if (writers->FirstFailure() != kNone) break;
    }
    try {
      // Opening a link for writing would write what it points to.
      if (IsLink(existing)) DeleteOneFile(files, item.path);
      std::unique_ptr<os::WritableFile> out = CreateOver(files, item.path);
      madeFile[at] = true;
      if (writers) {
        writers->Fill(at, std::move(out));
      } else {
        FillFile(files, archive, item, std::move(out));
      }
    } catch (...) {
      failed = at;
    }
  }
  if (writers) {
    writers->Finish();
    failed = std::min(failed, writers->FirstFailure());
  }
  if (failed == kNone) return true;
  for (std::size_t at = plan.size(); at-- > failed + 1;) {
    if (madeFile[at]) DeleteOneFile(files, plan[at].path);
    for (auto folder = madeFolders[at].rbegin(); folder != madeFolders[at].rend(); ++folder) {
      files.RemoveDir(*folder);
    }
  }
  return false;
}

bool Extract(os::FileSystem& files, zip::Archive& archive, const std::u16string& destDir) {
  const std::u16string dest = WithBackslash(destDir);
  std::vector<Planned> plan;
  std::size_t fileEntries = 0;
  const auto& entries = archive.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    const auto relative = zip::RelativeDestination(entry.name);
    if (!relative) continue;  // would land outside the destination: skipped, not counted
    if (!zip::IsPlainWindowsPath(*relative) || dest.size() + relative->size() > kMaxPath) return false;
    if (!entry.IsFolder() && (entry.IsEncrypted() || !entry.MethodSupported())) return false;
    if (!entry.IsFolder() && relative->empty()) return false;  // a file named like the destination itself
    plan.push_back({i, *relative, dest + *relative, entry.IsFolder()});
    if (!entry.IsFolder()) ++fileEntries;
  }
  if (plan.empty()) return false;

  const std::u16string destFolder = dest.substr(0, dest.size() - 1);
  if (!ForceDirectories(files, dest) || IsLink(files.Attributes(destFolder))) return false;
  // One file is written by the calling thread as it always was.
  const unsigned count = WriterCount(fileEntries);
  if (count < 2) return Place(files, archive, plan, dest, nullptr);
  Writers writers(files, archive, plan, count);
  return Place(files, archive, plan, dest, writers.Count() > 0 ? &writers : nullptr);
}

}  // namespace

bool UnZipFile(os::FileSystem& files, const std::u16string& zipFile, const std::u16string& destDir,
               const std::u16string& /*password*/) {
  if (!files.FileExists(zipFile)) return false;
  try {
    zip::Archive archive(files, zipFile);
    return Extract(files, archive, destDir);
  } catch (...) {
    return false;
  }
}

bool UnZipFile(os::FileSystem& files, os::ReadableFile& zip, const std::u16string& zipName,
               const std::u16string& destDir) {
  try {
    zip::Archive archive(files, zip, zipName);
    return Extract(files, archive, destDir);
  } catch (...) {
    return false;
  }
}

}  // namespace kivrun::fileops
