// A reader of ZIP archives in PKWARE's format: the end-of-central-directory
// record (and its ZIP64 form), the central directory, the local headers, and the
// stored and deflated data of each entry.
//
// The archive is untrusted input. Opening it reads and checks the whole central
// directory: every size, offset and count it declares is held against the
// file's real size before it is used, no allocation is sized by the archive
// beyond what the file can hold, and entries whose data would overlap are
// refused. Entry data is streamed to a sink through fixed buffers, so a package
// is never held in memory; its output is bounded by the declared size and its
// CRC-32 is checked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace kivrun::zip {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// An archive with more entries than this is refused before anything is
// allocated for them.
inline constexpr std::uint64_t kMaxEntries = 1u << 18;

struct Entry {
  // The name as the archive spells it, separators unchanged ('/' as a rule).
  std::u16string name;
  std::uint16_t versionMadeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint32_t externalAttributes = 0;

  // A folder entry: its name ends in a slash or a backslash.
  bool IsFolder() const;
  // Traditional or strong encryption (general-purpose bits 0 and 6).
  bool IsEncrypted() const;
  bool MethodSupported() const { return method == kMethodStored || method == kMethodDeflated; }
  // The entry's DOS date and time, a local time; nullopt when they name no real
  // date (some writers leave them zero).
  std::optional<os::LocalTime> ModifiedTime() const;
  // Read-only, hidden, system and archive, when the entry was made on DOS or
  // Windows (the only systems whose attribute bits mean these); nullopt otherwise.
  std::optional<std::uint32_t> WindowsAttributes() const;
};

class Archive {
 public:
  // Opens the archive at path and reads its central directory. Names that are
  // not flagged as UTF-8 are decoded in the OEM code page of `files`. Throws
  // Error when the file is not a ZIP archive or its directory is damaged.
  Archive(os::FileSystem& files, const std::u16string& path);
  // Reads the archive through `file`, which the caller keeps open and alive for
  // the archive's life (a package held since it was verified); `path` names it
  // in messages.
  Archive(os::FileSystem& files, os::ReadableFile& file, const std::u16string& path);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::vector<Entry>& Entries() const { return entries_; }

  // Streams the data of entry `index` to `out`. Throws Error when the entry is
  // encrypted, uses another method, or its data is damaged (a local header that
  // does not match, a broken stream, a size or CRC-32 other than declared);
  // what was written to `out` before then is the caller's to discard.
  void Extract(std::size_t index, os::WritableFile& out);

 private:
  struct Layout;  // what extraction needs beyond the public entry

  void ReadDirectory(os::FileSystem& files);
  void CheckLayout();
  [[noreturn]] void Damaged(const char* what) const;

  std::u16string path_;
  std::unique_ptr<os::ReadableFile> owned_;
  os::ReadableFile* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t directoryOffset_ = 0;
  std::vector<Entry> entries_;
  std::vector<Layout> layout_;
};

}  // namespace kivrun::zip
