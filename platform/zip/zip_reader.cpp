// ZIP reading over zlib's raw inflate.
//
//   bytes          little-endian fields and the record signatures
//   Cursor         buffered sequential reading of the central directory
//   names          UTF-8, Info-ZIP's Unicode path field, the OEM code page
//   entries        folder, encryption, DOS time, attributes
//   directory      the end records (plain and ZIP64) and the central directory
//   layout         where each entry's data may lie, overlaps refused
//   extraction     local header checks, stored copy, inflate, size and CRC-32
#include "platform/zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>

#include "platform/os/error.h"
#include "platform/os/text.h"

namespace kivrun::zip {
namespace {

// --- bytes ------------------------------------------------------------------

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const std::uint8_t* p) { return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32); }

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;

constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEnd64LocatorSize = 20;

constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

constexpr std::uint32_t k32Max = 0xFFFFFFFF;
constexpr std::uint16_t k16Max = 0xFFFF;

// Some writers (bsdtar into a pipe) pad the archive after its end record; that
// much padding is looked through when the end record is searched for.
constexpr std::uint64_t kMaxTrailing = 64 * 1024;

constexpr std::size_t kChunk = 64 * 1024;

std::uint32_t Crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(crc, p, n));
}

// --- Cursor -------------------------------------------------------------------

// Reads [begin, end) of the file front to back through one buffer, so a large
// central directory is neither read record by record nor held whole.
class Cursor {
 public:
  Cursor(os::ReadableFile& file, std::uint64_t begin, std::uint64_t end)
      : file_(file),
        next_(begin),
        end_(end),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, 2 * 0x10000))) {}

  std::uint64_t Remaining() const { return (end_ - next_) + (length_ - at_); }

  // The next n bytes (n at most 64 KiB), or nullptr when fewer remain. The
  // pointer is good until the next Take or Skip.
  const std::uint8_t* Take(std::size_t n) {
    if (length_ - at_ < n) {
      std::memmove(buffer_.data(), buffer_.data() + at_, length_ - at_);
      length_ -= at_;
      at_ = 0;
      const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - length_, end_ - next_));
      if (length_ + more < n) return nullptr;
      file_.ReadAt(next_, std::span<std::uint8_t>(buffer_.data() + length_, more));
      next_ += more;
      length_ += more;
    }
    const std::uint8_t* p = buffer_.data() + at_;
    at_ += n;
    return p;
  }

  bool Skip(std::uint64_t n) {
    if (n > Remaining()) return false;
    const std::size_t inBuffer = length_ - at_;
    if (n <= inBuffer) {
      at_ += static_cast<std::size_t>(n);
    } else {
      next_ += n - inBuffer;
      at_ = length_ = 0;
    }
    return true;
  }

 private:
  os::ReadableFile& file_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t length_ = 0;
};

// --- names ---------------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. A name
// flagged as UTF-8 that is not is damage, not something to paper over with
// replacement characters.
bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = p[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t j = 2; j < len; ++j) {
      if ((p[i + j] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// --- entries -------------------------------------------------------------------

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

bool Entry::IsFolder() const { return !name.empty() && (name.back() == u'/' || name.back() == u'\\'); }

bool Entry::IsEncrypted() const { return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0; }

std::optional<os::LocalTime> Entry::ModifiedTime() const {
  os::LocalTime t;
  t.year = 1980 + (dosDate >> 9);
  t.month = (dosDate >> 5) & 0x0F;
  t.day = dosDate & 0x1F;
  t.hour = dosTime >> 11;
  t.minute = (dosTime >> 5) & 0x3F;
  t.second = (dosTime & 0x1F) * 2;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

std::optional<std::uint32_t> Entry::WindowsAttributes() const {
  // The host byte of "version made by". Info-ZIP and 7-Zip write 11 for NTFS,
  // the format's own table says 10; FAT, HPFS and VFAT (0, 6, 14) carry the
  // same DOS attribute byte.
  switch (versionMadeBy >> 8) {
    case 0:
    case 6:
    case 10:
    case 11:
    case 14:
      return externalAttributes & (os::kAttrReadOnly | os::kAttrHidden | os::kAttrSystem | os::kAttrArchive);
    default:
      return std::nullopt;
  }
}

// --- directory -------------------------------------------------------------------

struct Archive::Layout {
  std::string rawName;          // the central name's bytes; the local header must repeat them
  std::uint64_t dataLimit = 0;  // where the next entry's local header (or the directory) begins
};

namespace {

[[noreturn]] void Damaged(const std::u16string& path, const char* what) {
  throw Error(u"The archive \"" + path + u"\" is damaged (" + os::AsciiToUtf16(what) + u").");
}

// What the end record, or its ZIP64 form, says of the central directory.
struct DirectoryEnd {
  std::uint64_t endOffset = 0;  // where the plain end record starts
  std::uint64_t disk = 0, directoryDisk = 0;
  std::uint64_t entriesOnDisk = 0, entryCount = 0;
  std::uint64_t directorySize = 0, directoryOffset = 0;
  std::uint64_t directoryEnd = 0;  // the directory must lie before this
};

// The end record is found from the back: its comment (up to 64 KiB) and any
// padding lie after it. The last record whose comment fits is the one.
DirectoryEnd ReadEndRecord(os::ReadableFile& file, std::uint64_t size, const std::u16string& path) {
  const std::u16string notZip = u"\"" + path + u"\" is not a ZIP archive.";
  if (size < kEndSize) throw Error(notZip);

  const std::uint64_t window = std::min<std::uint64_t>(size, kEndSize + 0xFFFF + kMaxTrailing);
  const std::uint64_t windowStart = size - window;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(window));
  file.ReadAt(windowStart, tail);
  std::optional<std::size_t> end;
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (U32(&tail[i]) == kEndSignature && i + kEndSize + U16(&tail[i + 20]) <= tail.size()) {
      end = i;
      break;
    }
  }
  if (!end) throw Error(notZip);
  const std::uint8_t* e = &tail[*end];

  const std::uint64_t endOffset = windowStart + *end;
  return {.endOffset = endOffset,
          .disk = U16(e + 4),
          .directoryDisk = U16(e + 6),
          .entriesOnDisk = U16(e + 8),
          .entryCount = U16(e + 10),
          .directorySize = U32(e + 12),
          .directoryOffset = U32(e + 16),
          .directoryEnd = endOffset};
}

// A ZIP64 locator sits right before the end record and points at the ZIP64
// end record, whose 64-bit fields replace the saturated 16- and 32-bit ones.
void ReadZip64EndRecord(os::ReadableFile& file, const std::u16string& path, DirectoryEnd& d) {
  const std::uint64_t endOffset = d.endOffset;
  std::array<std::uint8_t, kEnd64LocatorSize> locator{};
  if (endOffset >= kEnd64LocatorSize) {
    file.ReadAt(endOffset - kEnd64LocatorSize, locator);
  }
  if (endOffset < kEnd64LocatorSize || U32(locator.data()) != kEnd64LocatorSignature) return;

  const std::uint64_t locatorOffset = endOffset - kEnd64LocatorSize;
  const std::uint64_t recordOffset = U64(&locator[8]);
  if (U32(&locator[4]) != 0 || U32(&locator[16]) > 1) Damaged(path, "spans several disks");
  if (recordOffset > locatorOffset || locatorOffset - recordOffset < kEnd64Size) Damaged(path, "ZIP64 end record");
  std::array<std::uint8_t, kEnd64Size> r{};
  file.ReadAt(recordOffset, r);
  const std::uint64_t recordSize = U64(&r[4]);  // counted after its first 12 bytes
  if (U32(r.data()) != kEnd64Signature || recordSize < kEnd64Size - 12 ||
      recordSize > locatorOffset - recordOffset - 12) {
    Damaged(path, "ZIP64 end record");
  }
  d = {.endOffset = d.endOffset,
       .disk = U32(&r[16]),
       .directoryDisk = U32(&r[20]),
       .entriesOnDisk = U64(&r[24]),
       .entryCount = U64(&r[32]),
       .directorySize = U64(&r[40]),
       .directoryOffset = U64(&r[48]),
       .directoryEnd = recordOffset};
}

void CheckDirectoryEnd(const DirectoryEnd& d, const std::u16string& path) {
  if (d.disk != 0 || d.directoryDisk != 0 || d.entriesOnDisk != d.entryCount) Damaged(path, "spans several disks");
  if (d.directoryOffset > d.directoryEnd || d.directorySize > d.directoryEnd - d.directoryOffset) {
    Damaged(path, "central directory lies outside the file");
  }
  // Every central record takes at least 46 bytes: a count the directory cannot
  // hold is a lie, and is caught before anything is allocated for it.
  if (d.entryCount > d.directorySize / kCentralSize || d.entryCount > kMaxEntries) Damaged(path, "entry count");
}

// The extra fields of a central record: ZIP64's 64-bit values replace the
// saturated ones of `entry` and `diskStart`; Info-ZIP's Unicode path is
// returned when it is there and still belongs to `rawName`. Others are passed over.
std::optional<std::string> ReadExtraFields(const std::uint8_t* extra, std::uint16_t extraLength,
                                           const std::string& rawName, Entry& entry, std::uint32_t& diskStart,
                                           const std::u16string& path) {
  std::optional<std::string> unicodeName;
  for (std::size_t at = 0; at < extraLength;) {
    if (extraLength - at < 4) Damaged(path, "extra field");
    const std::uint16_t id = U16(extra + at), size = U16(extra + at + 2);
    const std::uint8_t* data = extra + at + 4;
    if (size > extraLength - at - 4) Damaged(path, "extra field");
    at += 4u + size;
    if (id == kExtraZip64) {
      // Only the fields whose header value is saturated are present, in
      // this order.
      std::size_t used = 0;
      const auto next64 = [&](std::uint64_t& field) {
        if (size - used < 8) Damaged(path, "ZIP64 extra field");
        field = U64(data + used);
        used += 8;
      };
      if (entry.uncompressedSize == k32Max) next64(entry.uncompressedSize);
      if (entry.compressedSize == k32Max) next64(entry.compressedSize);
      if (entry.localHeaderOffset == k32Max) next64(entry.localHeaderOffset);
      if (diskStart == k16Max) {
        if (size - used < 4) Damaged(path, "ZIP64 extra field");
        diskStart = U32(data + used);
      }
    } else if (id == kExtraUnicodePath && size >= 5 && data[0] == 1) {
      // Info-ZIP's Unicode path: the UTF-8 name, valid while the CRC of the
      // header's own name still matches (a later tool may have renamed it).
      const auto* raw = reinterpret_cast<const std::uint8_t*>(rawName.data());
      if (U32(data + 1) == Crc(0, raw, rawName.size())) {
        unicodeName.emplace(reinterpret_cast<const char*>(data + 5), size - 5u);
      }
    }
  }
  return unicodeName;
}

// The name as UTF-16: UTF-8 when the entry is flagged so (and then it must be
// valid), else the Unicode path field, else the OEM code page.
std::u16string DecodeName(os::FileSystem& files, std::uint16_t flags, const std::string& rawName,
                          const std::optional<std::string>& unicodeName, const std::u16string& path) {
  std::u16string name;
  if (flags & kFlagUtf8) {
    if (!IsValidUtf8(rawName)) Damaged(path, "entry name is not UTF-8");
    name = os::Utf8ToUtf16(rawName);
  } else if (unicodeName && !unicodeName->empty() && IsValidUtf8(*unicodeName)) {
    name = os::Utf8ToUtf16(*unicodeName);
  } else if (!files.OemToUtf16(rawName, name)) {
    // Not valid in the OEM code page: most likely UTF-8 from a writer that
    // did not flag it.
    if (!IsValidUtf8(rawName)) Damaged(path, "entry name cannot be decoded");
    name = os::Utf8ToUtf16(rawName);
  }
  if (name.find(u'\0') != std::u16string::npos) Damaged(path, "entry name");
  return name;
}

// One central record, its name's bytes into `rawName`.
Entry ReadCentralRecord(Cursor& cursor, os::FileSystem& files, const std::u16string& path, std::string& rawName) {
  const std::uint8_t* c = cursor.Take(kCentralSize);
  if (!c || U32(c) != kCentralSignature) Damaged(path, "central directory");
  Entry entry;
  entry.versionMadeBy = U16(c + 4);
  entry.flags = U16(c + 8);
  entry.method = U16(c + 10);
  entry.dosTime = U16(c + 12);
  entry.dosDate = U16(c + 14);
  entry.crc32 = U32(c + 16);
  entry.compressedSize = U32(c + 20);
  entry.uncompressedSize = U32(c + 24);
  const std::uint16_t nameLength = U16(c + 28);
  const std::uint16_t extraLength = U16(c + 30);
  const std::uint16_t commentLength = U16(c + 32);
  std::uint32_t diskStart = U16(c + 34);
  entry.externalAttributes = U32(c + 38);
  entry.localHeaderOffset = U32(c + 42);

  // Each Take may move the cursor's buffer: what a record needs later is
  // copied out first.
  const std::uint8_t* name = cursor.Take(nameLength);
  if (nameLength == 0 || !name) Damaged(path, "entry name");
  rawName.assign(reinterpret_cast<const char*>(name), nameLength);

  const std::uint8_t* extra = cursor.Take(extraLength);
  if (!extra) Damaged(path, "central directory");
  const std::optional<std::string> unicodeName = ReadExtraFields(extra, extraLength, rawName, entry, diskStart, path);
  if (!cursor.Skip(commentLength)) Damaged(path, "central directory");
  if (diskStart != 0) Damaged(path, "spans several disks");

  entry.name = DecodeName(files, entry.flags, rawName, unicodeName, path);
  return entry;
}

}  // namespace

Archive::Archive(os::FileSystem& files, const std::u16string& path)
    : path_(path), owned_(files.Open(path)), file_(owned_.get()) {
  size_ = file_->Size();
  ReadDirectory(files);
  CheckLayout();
}

Archive::Archive(os::FileSystem& files, os::ReadableFile& file, const std::u16string& path)
    : path_(path), file_(&file) {
  size_ = file_->Size();
  ReadDirectory(files);
  CheckLayout();
}

Archive::~Archive() = default;

void Archive::Damaged(const char* what) const { zip::Damaged(path_, what); }

void Archive::ReadDirectory(os::FileSystem& files) {
  DirectoryEnd end = ReadEndRecord(*file_, size_, path_);
  ReadZip64EndRecord(*file_, path_, end);
  CheckDirectoryEnd(end, path_);
  directoryOffset_ = end.directoryOffset;

  entries_.reserve(static_cast<std::size_t>(end.entryCount));
  layout_.reserve(static_cast<std::size_t>(end.entryCount));
  Cursor cursor(*file_, end.directoryOffset, end.directoryOffset + end.directorySize);
  for (std::uint64_t i = 0; i < end.entryCount; ++i) {
    Layout layout;
    entries_.push_back(ReadCentralRecord(cursor, files, path_, layout.rawName));
    layout_.push_back(std::move(layout));
  }
  if (cursor.Remaining() != 0) Damaged("central directory size");
}

// --- layout ----------------------------------------------------------------------

void Archive::CheckLayout() {
  // Each entry owns the bytes from its local header up to the next entry's
  // local header (or the directory). Two entries pointing into the same bytes
  // are how "overlapping" bombs multiply a small file; they are refused here.
  std::vector<std::size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries_[a].localHeaderOffset < entries_[b].localHeaderOffset;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Entry& entry = entries_[order[k]];
    Layout& layout = layout_[order[k]];
    const std::uint64_t begin = entry.localHeaderOffset;
    const std::uint64_t limit = k + 1 < order.size() ? entries_[order[k + 1]].localHeaderOffset : directoryOffset_;
    if (begin > directoryOffset_) Damaged("local header lies outside the file");
    if (begin == limit) Damaged("two entries share their data");
    const std::uint64_t room = limit - begin;
    const std::uint64_t header = kLocalSize + layout.rawName.size();
    if (room < header || entry.compressedSize > room - header) Damaged("entry size exceeds the file");
    layout.dataLimit = limit;
  }
}

// --- extraction -----------------------------------------------------------------

namespace {

struct InflateEnd {
  void operator()(z_stream* z) const noexcept {
    ::inflateEnd(z);
    delete z;
  }
};
// zlib's state points back at its z_stream, so the stream stays where it was
// initialised and the owner moves the pointer.
using InflateStream = std::unique_ptr<z_stream, InflateEnd>;

InflateStream NewRawInflate() {
  auto z = std::make_unique<z_stream>();
  // Negative window bits: raw deflate, no zlib header or trailer, as ZIP stores it.
  if (::inflateInit2(z.get(), -MAX_WBITS) != Z_OK) throw Error("Cannot start the inflater");
  return InflateStream(z.release());
}

}  // namespace

void Archive::Extract(std::size_t index, os::WritableFile& out) {
  const Entry& entry = entries_.at(index);
  const Layout& layout = layout_.at(index);
  const std::u16string named = u"\"" + entry.name + u"\"";
  if (entry.IsEncrypted()) throw Error(u"The entry " + named + u" is encrypted.");
  if (!entry.MethodSupported()) throw Error(u"The entry " + named + u" uses an unsupported compression method.");

  std::array<std::uint8_t, kLocalSize> h{};
  file_->ReadAt(entry.localHeaderOffset, h);
  if (U32(h.data()) != kLocalSignature) Damaged("local header");
  const std::uint16_t localFlags = U16(&h[6]);
  const std::uint16_t localMethod = U16(&h[8]);
  const std::uint16_t nameLength = U16(&h[26]);
  const std::uint16_t extraLength = U16(&h[28]);
  // The local header must tell the same story as the directory: a reader that
  // trusts one and another that trusts the other must not see different files.
  if (localMethod != entry.method || (localFlags & kFlagEncrypted) != (entry.flags & kFlagEncrypted) ||
      nameLength != layout.rawName.size()) {
    Damaged("local header does not match the directory");
  }
  const std::uint64_t dataStart = entry.localHeaderOffset + kLocalSize + nameLength + extraLength;
  if (dataStart > layout.dataLimit || entry.compressedSize > layout.dataLimit - dataStart) {
    Damaged("entry size exceeds the file");
  }
  std::string localName(nameLength, '\0');
  file_->ReadAt(entry.localHeaderOffset + kLocalSize,
                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(localName.data()), localName.size()));
  if (localName != layout.rawName) Damaged("local header does not match the directory");

  std::vector<std::uint8_t> in(kChunk);
  std::uint64_t position = dataStart;
  std::uint64_t remainingIn = entry.compressedSize;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  const auto emit = [&](const std::uint8_t* p, std::size_t n) {
    // Never more than the declared size: a stream that would go on is damage,
    // and what it would write never reaches the disk.
    if (n > entry.uncompressedSize - produced) Damaged("entry holds more data than declared");
    crc = Crc(crc, p, n);
    out.Write(std::span<const std::uint8_t>(p, n));
    produced += n;
  };
  const auto readMore = [&]() -> std::size_t {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remainingIn, in.size()));
    file_->ReadAt(position, std::span<std::uint8_t>(in.data(), n));
    position += n;
    remainingIn -= n;
    return n;
  };

  if (entry.method == kMethodStored) {
    if (entry.compressedSize != entry.uncompressedSize) Damaged("stored entry sizes differ");
    while (remainingIn > 0) {
      const std::size_t n = readMore();
      emit(in.data(), n);
    }
  } else {
    InflateStream z = NewRawInflate();
    std::vector<std::uint8_t> buffer(kChunk);
    int result = Z_OK;
    while (result != Z_STREAM_END) {
      // More input only when the inflater has used all it was given: with
      // input left over it may still hold output that did not fit the last
      // buffer, and an entry whose data is all read can still have that to give.
      if (z->avail_in == 0 && remainingIn > 0) {
        z->avail_in = static_cast<uInt>(readMore());
        z->next_in = in.data();
      }
      z->next_out = buffer.data();
      z->avail_out = static_cast<uInt>(buffer.size());
      result = ::inflate(z.get(), Z_NO_FLUSH);
      if (result == Z_MEM_ERROR) throw std::bad_alloc();
      // zlib reports "no progress possible" as Z_BUF_ERROR; with a whole empty
      // buffer to fill, that only happens when the input is exhausted.
      if (result == Z_BUF_ERROR && z->avail_in == 0 && remainingIn == 0) Damaged("deflate stream ends early");
      if (result != Z_OK && result != Z_STREAM_END) Damaged("deflate stream");
      emit(buffer.data(), buffer.size() - z->avail_out);
    }
    // The stream must end exactly where the entry's data does.
    if (z->avail_in != 0 || remainingIn != 0) Damaged("data after the end of the deflate stream");
  }
  if (produced != entry.uncompressedSize) Damaged("entry holds less data than declared");
  if (crc != entry.crc32) throw Error(u"The entry " + named + u" fails its CRC check.");
}

}  // namespace kivrun::zip
