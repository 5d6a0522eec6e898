/*
 * Tests zip::Archive directly, with prebuilt fixture archives and with archives that BuildZip
 * writes and Save stores in a temporary folder. Entries() is checked for names and counts, and
 * Extract is run into an in-memory sink so the bytes can be compared. The damage table patches one
 * header field at a time through BuiltZip's offsets and expects Error either from the constructor
 * or from extracting one named entry. Name decoding is tested with a file system whose OEM
 * conversion rejects every byte above 0x7F, so the fallback paths are forced. DOS time and
 * attribute decoding are tested on a bare Entry with no archive behind it.
 */
#include "platform/zip/zip_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/os/error.h"
#include "tests/zip/forwarding_fs.h"
#include "tests/zip/test_files.h"
#include "tests/zip/zip_builder.h"

namespace kivrun::testing {
namespace {

fs::path Fixture(std::string_view name) { return fs::path(KIVRUN_TEST_ARCHIVES) / name; }

// Collects every Write call in order, so a test can compare the extracted bytes and also see how
// much reached the sink before Extract threw.
class MemoryFile : public os::WritableFile {
 public:
  std::string bytes;
  void Write(std::span<const std::uint8_t> data) override { bytes.append(data.begin(), data.end()); }
};

// Any exception from Extract propagates to the caller.
std::string ExtractToMemory(zip::Archive& archive, std::size_t index) {
  MemoryFile out;
  archive.Extract(index, out);
  return out.bytes;
}

// Every call writes to the same archive.zip inside dir, so each case needs its own TempDir.
std::u16string Save(const TempDir& dir, const std::string& bytes) {
  const fs::path path = dir.path() / "archive.zip";
  WriteFile(path, bytes);
  return U16(path);
}

// 70000 does not fit the end record's 16-bit entry count (at most 65535), so the count has to come
// from the ZIP64 end record. The first and the last entry are both extracted.
TEST(ZipArchive, ReadsZip64EntryCountBeyondSixteenBits) {
  zip::Archive archive(Files(), U16(Fixture("python-70000.zip")));
  ASSERT_EQ(archive.Entries().size(), 70000u);
  EXPECT_EQ(archive.Entries()[69999].name, u"many/69999.txt");
  EXPECT_EQ(ExtractToMemory(archive, 69999), "69999\n");
  EXPECT_EQ(ExtractToMemory(archive, 0), "0\n");
}

// Narrows to 32 bits for Put32; the archives built here stay far below 4 GiB.
std::uint32_t Offset(std::size_t at) { return static_cast<std::uint32_t>(at); }

// Three entries, one stored and two deflated, to damage one field at a time.
BuiltZip Base() {
  // Entry 0 is stored (12 bytes), entry 1 is 3000 'b' bytes deflated, and entry 2 is deflated. The
  // damage cases below refer to these indexes.
  return BuildZip({{.name = "one.txt", .data = "first entry\n"},
                   {.name = "two.txt", .data = std::string(3000, 'b'), .deflate = true},
                   {.name = "three.txt", .data = "third entry, deflated too\n", .deflate = true}});
}

TEST(ZipArchive, ReadsTheUndamagedBase) {
  TempDir dir;
  zip::Archive archive(Files(), Save(dir, Base().bytes));
  ASSERT_EQ(archive.Entries().size(), 3u);
  EXPECT_EQ(ExtractToMemory(archive, 0), "first entry\n");
  EXPECT_EQ(ExtractToMemory(archive, 1), std::string(3000, 'b'));
  EXPECT_EQ(ExtractToMemory(archive, 2), "third entry, deflated too\n");
}

// Highly compressible data deflates to far fewer bytes than one read buffer, so
// the whole entry is read in one go while the inflater still owes output that
// does not fit one output buffer. Sizes sit at and around the 64 KiB buffers.
TEST(ZipArchive, InflatesEntriesThatOutgrowTheOutputBuffer) {
  constexpr std::size_t kBuffer = 64 * 1024;
  std::string text;
  while (text.size() < 3 * kBuffer + 2) text += "line of release notes, again and again\n";
  for (const std::size_t size : {kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer - 1, 2 * kBuffer + 1,
                                 3 * kBuffer + 1, std::size_t{5} * 1024 * 1024 + 1}) {
    SCOPED_TRACE(size);
    const std::string zeros(size, '\0');
    // Text fills the first half and zeros the rest: size 65536 gives 32768 bytes of text and 32768
    // zeros. The text was grown past 3 * kBuffer + 2, so size / 2 fits it for every size but the 5
    // MiB one, which min caps.
    std::string halfText = text.substr(0, std::min(size / 2, text.size()));
    halfText.resize(size, '\0');
    TempDir dir;
    zip::Archive archive(Files(), Save(dir, BuildZip({{.name = "zeros.bin", .data = zeros, .deflate = true},
                                                      {.name = "half.bin", .data = halfText, .deflate = true}})
                                                .bytes));
    // Compared with EXPECT_TRUE so a failure does not print both multi-megabyte strings.
    EXPECT_TRUE(ExtractToMemory(archive, 0) == zeros);
    EXPECT_TRUE(ExtractToMemory(archive, 1) == halfText);
  }
}

TEST(ZipArchive, RefusesDamagedArchives) {
  using Z = BuiltZip&;
  // Writes the entries-on-disk count (+8) and the total count (+10) alike, so only their mismatch
  // with the directory is tested.
  const auto setCount = [](Z z, std::uint16_t n) { z.Put16(z.end + 8, n), z.Put16(z.end + 10, n); };
  // Extra field header ID 0x0001 (ZIP64), little-endian, followed by its 16-bit data length.
  const std::string zip64SizeMissing("\x01\x00\x00\x00", 4);              // a ZIP64 field with no values in it
  const std::string zip64Overrun("\x01\x00\x10\x00\x01\x00\x00\x00", 8);  // claims 16 bytes, holds 4
  struct Case {
    const char* what;
    std::function<void(BuiltZip&)> damage;
    // Otherwise the index of the entry whose Extract must throw.
    int failingEntry;              // -1: opening fails
    std::vector<ZipItem> items{};  // empty: the three entries of Base()
  };
  // Central header offsets used: +8 flags, +10 method, +16 CRC, +20 compressed size, +24
  // uncompressed size, +42 local header offset, +46 name. Local header offsets: +6 flags, +8
  // method, +30 name. OR-ing 0x06 into the first deflate byte sets the block type bits to 3, a
  // type deflate reserves. Encryption is flag bit 0, set in both headers.
  const Case cases[] = {
      {"empty file", [](Z z) { z.bytes.clear(); }, -1},
      {"not a ZIP", [](Z z) { z.bytes = "<html><body>502 Bad Gateway</body></html>"; }, -1},
      {"cut before the end record", [](Z z) { z.bytes.resize(z.end); }, -1},
      {"cut inside the end record", [](Z z) { z.bytes.resize(z.bytes.size() - 5); }, -1},
      {"cut in the middle", [](Z z) { z.bytes.erase(z.local[1], z.central[0] - z.local[1]); }, -1},
      {"directory beyond the file", [](Z z) { z.Put32(z.end + 16, 0x00FFFFFF); }, -1},
      {"directory size beyond the file", [](Z z) { z.Put32(z.end + 12, 0x7FFFFFFF); }, -1},
      {"more entries than the directory holds", [&](Z z) { setCount(z, 60000); }, -1},
      {"fewer entries than the directory holds", [&](Z z) { setCount(z, 2); }, -1},
      {"spans disks", [](Z z) { z.Put16(z.end + 4, 1); }, -1},
      {"compressed size beyond the file", [](Z z) { z.Put32(z.central[1] + 20, 0x7FFFFFF0); }, -1},
      {"local header in the directory", [](Z z) { z.Put32(z.central[2] + 42, Offset(z.central[0])); }, -1},
      {"two entries share their data", [](Z z) { z.Put32(z.central[1] + 42, Offset(z.local[0])); }, -1},
      {"name flagged UTF-8 is not", [](Z z) { z.Put16(z.central[0] + 8, 0x0800), z.bytes[z.central[0] + 46] = '\xFF'; },
       -1},
      {"extra field overruns its length", [](Z) {}, -1, {{.name = "a.txt", .data = "a", .centralExtra = zip64Overrun}}},
      {"saturated size without its ZIP64 value",
       [](Z z) { z.Put32(z.central[0] + 20, 0xFFFFFFFF); },
       -1,
       {{.name = "a.txt", .data = "a", .centralExtra = zip64SizeMissing}}},
      {"CRC mismatch", [](Z z) { z.Put32(z.central[1] + 16, Crc32(std::string(3000, 'b')) ^ 1); }, 1},
      {"broken deflate stream", [](Z z) { z.bytes[z.data[2]] |= 0x06; }, 2},
      {"deflate stream cut short", [](Z z) { z.Put32(z.central[1] + 20, 4); }, 1},
      {"stored sizes differ", [](Z z) { z.Put32(z.central[0] + 24, 100); }, 0},
      {"deflate output beyond the declared size", [](Z z) { z.Put32(z.central[1] + 24, 10); }, 1},
      {"deflate output short of the declared size", [](Z z) { z.Put32(z.central[1] + 24, 3001); }, 1},
      {"data after the deflate stream",
       [](Z) {},
       0,
       {{.name = "a", .data = "aaaa", .deflate = true, .afterData = "x"}}},
      {"local name differs", [](Z z) { z.bytes[z.local[0] + 30] = 'X'; }, 0},
      {"local method differs", [](Z z) { z.Put16(z.local[1] + 8, 0); }, 1},
      {"encrypted", [](Z z) { z.Put16(z.central[0] + 8, 1), z.Put16(z.local[0] + 6, 1); }, 0},
      {"unsupported method", [](Z z) { z.Put16(z.central[0] + 10, 12), z.Put16(z.local[0] + 8, 12); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Every case starts from a fresh archive, so damage never carries over from one case to the
    // next.
    BuiltZip z = c.items.empty() ? Base() : BuildZip(c.items);
    c.damage(z);
    const std::u16string path = Save(dir, z.bytes);
    if (c.failingEntry < 0) {
      EXPECT_THROW(zip::Archive(Files(), path), Error);
      continue;
    }
    zip::Archive archive(Files(), path);
    const auto index = static_cast<std::size_t>(c.failingEntry);
    MemoryFile out;
    EXPECT_THROW(archive.Extract(index, out), Error);
    // Whatever reached the sink stayed within the declared size.
    EXPECT_LE(out.bytes.size(), archive.Entries()[index].uncompressedSize);
  }
}

// An OEM code page in which every byte above 0x7F is invalid, as bytes outside
// a double-byte code page's table are.
class StrictOemFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Widens ASCII bytes one to one. A byte above 0x7F fails the whole name and leaves text partly
  // filled, so Archive has to fall back to another decoding.
  bool OemToUtf16(std::string_view bytes, std::u16string& text) override {
    text.clear();
    for (const char c : bytes) {
      if (static_cast<unsigned char>(c) > 0x7F) return false;
      text.push_back(static_cast<char16_t>(c));
    }
    return true;
  }
};

// Builds an Info-ZIP Unicode Path extra field: ID 0x7075 ('u', 'p' little-endian), a data length
// of 5 + the UTF-8 size (a version byte of 1 plus the 4-byte CRC of the raw name), then the UTF-8
// name. For "caf\xC3\xA9.txt", 9 bytes, the length is 14.
std::string UnicodePathExtra(const std::string& rawName, const std::string& utf8) {
  const std::uint32_t crc = Crc32(rawName);
  std::string field = {'\x75', '\x70', static_cast<char>((5 + utf8.size()) & 0xFF),
                       static_cast<char>((5 + utf8.size()) >> 8), '\x01'};
  for (int shift = 0; shift < 32; shift += 8) field += static_cast<char>((crc >> shift) & 0xFF);
  return field + utf8;
}

TEST(ZipArchive, DecodesNamesByFlagUnicodeFieldOrCodePage) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87.txt";  // 中文.txt
  struct Case {
    const char* what;
    ZipItem item;
    std::u16string expected;
  };
  // In the last case the field's CRC is of "original.txt" while the stored name is "renamed.txt".
  // The expected result is the raw name, not the field's.
  const Case cases[] = {
      {"UTF-8 flag", {.name = utf8, .flags = 0x0800}, u"\u4E2D\u6587.txt"},
      {"ASCII in the code page", {.name = "bin/tool.dll"}, u"bin/tool.dll"},
      {"not valid in the code page: UTF-8", {.name = utf8}, u"\u4E2D\u6587.txt"},
      {"Unicode path field",
       {.name = "caf_.txt", .centralExtra = UnicodePathExtra("caf_.txt", "caf\xC3\xA9.txt")},
       u"caf\u00E9.txt"},
      {"Unicode path field of an older name",
       {.name = "renamed.txt", .centralExtra = UnicodePathExtra("original.txt", "original.txt")},
       u"renamed.txt"},
  };
  StrictOemFileSystem files(Files());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    zip::Archive archive(files, Save(dir, BuildZip({c.item}).bytes));
    ASSERT_EQ(archive.Entries().size(), 1u);
    EXPECT_EQ(archive.Entries()[0].name, c.expected);
  }
}

TEST(ZipArchive, ReadsUnflaggedNamesInTheSystemOemCodePage) {
  // 0x82 is e-acute in code pages 437 and 850, the OEM code pages of
  // Western-language systems (and of the systems these tests run on).
  TempDir dir;
  zip::Archive archive(Files(), Save(dir, BuildZip({{.name = "caf\x82.txt"}}).bytes));
  ASSERT_EQ(archive.Entries().size(), 1u);
  EXPECT_EQ(archive.Entries()[0].name, u"caf\u00E9.txt");
}

// 0xFF is rejected by the strict code page and never occurs in UTF-8, so no decoding is left and
// opening throws.
TEST(ZipArchive, NameInvalidEverywhereIsDamage) {
  TempDir dir;
  StrictOemFileSystem files(Files());
  EXPECT_THROW(zip::Archive(files, Save(dir, BuildZip({{.name = "bad\xFF.txt"}}).bytes)), Error);
}

TEST(ZipEntry, DecodesDosTimeAndAttributes) {
  const auto date = [](int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); };
  // DOS time keeps seconds halved (58 is stored as 29), so only even seconds round-trip.
  const auto time = [](int h, int m, int s) { return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2)); };
  zip::Entry e;
  e.dosDate = date(2024, 2, 29);
  e.dosTime = time(23, 59, 58);
  ASSERT_TRUE(e.ModifiedTime().has_value());
  EXPECT_EQ(e.ModifiedTime()->year, 2024);
  EXPECT_EQ(e.ModifiedTime()->month, 2);
  EXPECT_EQ(e.ModifiedTime()->day, 29);
  EXPECT_EQ(e.ModifiedTime()->hour, 23);
  EXPECT_EQ(e.ModifiedTime()->minute, 59);
  EXPECT_EQ(e.ModifiedTime()->second, 58);
  // Each pair must decode to no time: 29 February in the non-leap year 2023, the all-zero date
  // with month and day 0, month 13, hour 24, and minute 60.
  for (const auto& [d, t] : {std::pair{date(2023, 2, 29), time(1, 2, 4)}, std::pair{std::uint16_t{0}, std::uint16_t{0}},
                             std::pair{date(2023, 13, 1), time(1, 2, 4)}, std::pair{date(2023, 1, 1), time(24, 0, 0)},
                             std::pair{date(2023, 1, 1), time(1, 60, 0)}}) {
    e.dosDate = d;
    e.dosTime = t;
    EXPECT_FALSE(e.ModifiedTime().has_value()) << d << " " << t;
  }

  struct Case {
    std::uint16_t madeBy;
    std::uint32_t external;
    std::optional<std::uint32_t> expected;
  };
  // The high byte of versionMadeBy names the host: 0 DOS, 0x0A and 0x0B NTFS, 3 Unix. Only the
  // Unix case expects no attributes at all.
  const Case cases[] = {
      {0x0014, 0x27, 0x27},                       // DOS: read-only, hidden, system, archive
      {0x0B1E, 0x21, 0x21},                       // NTFS as Info-ZIP and 7-Zip number it
      {0x0A3F, 0x01, 0x01},                       // NTFS as the format's table numbers it
      {0x0014, 0x10 | 0x02, 0x02},                // the folder bit is not an attribute to set
      {0x031E, 0x81A40000 | 0x01, std::nullopt},  // made on Unix: those bits mean something else
  };
  for (const Case& c : cases) {
    e.versionMadeBy = c.madeBy;
    e.externalAttributes = c.external;
    EXPECT_EQ(e.WindowsAttributes(), c.expected) << std::hex << c.madeBy;
  }
}

}  // namespace
}  // namespace kivrun::testing
