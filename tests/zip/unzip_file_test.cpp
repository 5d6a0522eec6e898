#include "fileops/unzip_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>

#include "platform/os/error.h"
#include "tests/zip/file_probe.h"
#include "tests/zip/forwarding_fs.h"
#include "tests/zip/test_files.h"
#include "tests/zip/zip_builder.h"

namespace kivrun::os {
void PrintTo(const LocalTime& t, std::ostream* out) {
  *out << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':' << t.second;
}
}  // namespace kivrun::os

namespace kivrun::testing {
namespace {

fs::path Fixture(std::string_view name) { return fs::path(KIVRUN_TEST_ARCHIVES) / name; }

// Archives written by real tools, extracted as Info-ZIP unzip extracts them.
class UnZipFileMatchesUnzip : public ::testing::TestWithParam<const char*> {};

TEST_P(UnZipFileMatchesUnzip, ByteForByte) {
  TempDir dir;
  // Missing parents, no trailing separator: the destination is made whole.
  const fs::path dest = dir.path() / "a" / "b" / "dest";
  ASSERT_TRUE(fileops::UnZipFile(Files(), U16(Fixture(GetParam())), U16(dest), u""));
  const Tree expected = TreeOf(Fixture(std::string(GetParam()) + ".ref"));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(TreeOf(dest), expected);
}

INSTANTIATE_TEST_SUITE_P(RealTools, UnZipFileMatchesUnzip,
                         ::testing::Values("infozip-stored.zip", "infozip-deflated.zip", "infozip-descriptors.zip",
                                           "infozip-zip64.zip", "infozip-stream.zip", "7z-deflated.zip",
                                           "7z-stored.zip", "bsdtar.zip", "python.zip"));

TEST(UnZipFile, TrailingBackslashMakesNoDifference) {
  TempDir dir;
  ASSERT_TRUE(fileops::UnZipFile(Files(), U16(Fixture("python.zip")), U16(dir.path() / "dest") + u"\\", u""));
  EXPECT_EQ(TreeOf(dir.path() / "dest"), TreeOf(Fixture("python.zip.ref")));
}

TEST(UnZipFile, KeepsEveryEntryInsideTheDestination) {
  TempDir dir;
  const fs::path zip = dir.path() / "p.zip";
  WriteFile(zip, BuildZip({{.name = "../outside.txt", .data = "1"},
                           {.name = "..\\outside2.txt", .data = "2"},
                           {.name = "a/../../up.txt", .data = "3"},
                           {.name = "C:\\drive.txt", .data = "4"},
                           {.name = "\\\\lead.txt", .data = "5"},
                           {.name = "/abs/x.txt", .data = "6"},
                           {.name = "ok/./fine.txt", .data = "7"},
                           {.name = "sub/"}})
                     .bytes);
  ASSERT_TRUE(fileops::UnZipFile(Files(), U16(zip), U16(dir.path() / "dest"), u""));
  const Tree expected = {{"dest", "<folder>"},      {"dest/drive.txt", "4"},  {"dest/lead.txt", "5"},
                         {"dest/abs", "<folder>"},  {"dest/abs/x.txt", "6"},  {"dest/ok", "<folder>"},
                         {"dest/ok/fine.txt", "7"}, {"dest/sub", "<folder>"}, {"p.zip", ReadFile(zip)}};
  EXPECT_EQ(TreeOf(dir.path()), expected);
}

TEST(UnZipFile, FolderEntriesAloneCount) {
  TempDir dir;
  const fs::path zip = dir.path() / "p.zip";
  WriteFile(zip, BuildZip({{.name = "a/"}, {.name = "a\\b\\"}}).bytes);
  ASSERT_TRUE(fileops::UnZipFile(Files(), U16(zip), U16(dir.path() / "dest"), u""));
  EXPECT_EQ(TreeOf(dir.path() / "dest"), (Tree{{"a", "<folder>"}, {"a/b", "<folder>"}}));
}

// Any entry that cannot be extracted fails the whole archive. What the reader
// can tell from the directory (encryption, method, names) fails it before a
// single file is written; damage found in the data ends it where it is found.
TEST(UnZipFile, FailsTheWholeArchive) {
  const auto three = [](const std::function<void(BuiltZip&)>& damage) {
    auto z = BuildZip({{.name = "one.txt", .data = "one"},
                       {.name = "two.txt", .data = std::string(500, '2'), .deflate = true},
                       {.name = "three.txt", .data = std::string(500, '3'), .deflate = true}});
    damage(z);
    return z.bytes;
  };
  const auto withGoodFirst = [](const char* badName) {
    return BuildZip({{.name = "good.txt", .data = "good"}, {.name = badName, .data = "bad"}}).bytes;
  };
  struct Case {
    const char* what;
    std::optional<std::string> archive;  // nullopt: the fixture of that name
    std::optional<Tree> left;            // nullopt: the destination is not even created
    std::function<void(const fs::path&)> prepare = nullptr;
  };
  const Case cases[] = {
      {"missing.zip", std::nullopt, std::nullopt},
      {"not-a-zip.html", std::nullopt, std::nullopt},
      {"empty.zip", std::nullopt, std::nullopt},
      {"encrypted.zip", std::nullopt, std::nullopt},
      {"mixed-encrypted.zip", std::nullopt, std::nullopt},
      {"bzip2.zip", std::nullopt, std::nullopt},
      {"only entries outside", BuildZip({{.name = "../x.txt", .data = "x"}, {.name = "/../y/"}}).bytes, std::nullopt},
      {"device name", withGoodFirst("bin/CON.txt"), std::nullopt},
      {"alternate data stream", withGoodFirst("good.txt:hidden"), std::nullopt},
      {"trailing dot", withGoodFirst("trailing."), std::nullopt},
      {"wildcard", withGoodFirst("what?.txt"), std::nullopt},
      {"CRC mismatch in the second entry",
       three([](BuiltZip& z) { z.Put32(z.central[1] + 16, Crc32(std::string(500, '2')) ^ 1); }),
       Tree{{"one.txt", "one"}}},
      {"broken deflate stream in the third entry", three([](BuiltZip& z) { z.bytes[z.data[2]] |= 0x06; }),
       Tree{{"one.txt", "one"}, {"two.txt", std::string(500, '2')}}},
      {"a folder where a file goes", three([](BuiltZip&) {}), Tree{{"one.txt", "one"}, {"two.txt", "<folder>"}},
       [](const fs::path& dest) { fs::create_directories(dest / "two.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path zip = Fixture(c.what);
    if (c.archive) {
      zip = dir.path() / "p.zip";
      WriteFile(zip, *c.archive);
    }
    const fs::path dest = dir.path() / "dest";
    if (c.prepare) c.prepare(dest);
    EXPECT_FALSE(fileops::UnZipFile(Files(), U16(zip), U16(dest), u""));
    if (c.left) {
      EXPECT_EQ(TreeOf(dest), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// Entries are inflated on several threads at once, yet a failure leaves what
// one loop in directory order would: every entry before the failed one, and
// nothing made for the entries after it (files, their folders, or a file that
// was there before). A large entry beside small ones makes the writers run
// ahead of, or lag behind, the one that fails.
TEST(UnZipFile, FailureAmongParallelEntriesEndsAtThatEntry) {
  std::mt19937 random(15);
  const auto text = [&](std::size_t size) {
    std::string s(size, ' ');
    for (char& c : s) c = static_cast<char>('a' + random() % 12);
    return s;
  };
  const std::string large = text(4 << 20);
  std::vector<ZipItem> items;
  for (int i = 0; i < 24; ++i) {
    const std::string name = (i % 3 ? "" : "sub" + std::to_string(i) + "/") + "f" + std::to_string(i) + ".txt";
    items.push_back({.name = name, .data = i == 6 || i == 12 ? large : text(9000), .deflate = true});
  }
  const BuiltZip whole = BuildZip(items);
  // Contents by size and CRC: a mismatch then prints in a few lines.
  const auto summary = [](const Tree& tree) {
    std::map<std::string, std::string> out;
    for (const auto& [name, data] : tree) {
      out[name] = data == "<folder>" ? data : std::to_string(data.size()) + " " + std::to_string(Crc32(data));
    }
    return out;
  };
  struct Case {
    const char* what;
    std::size_t failing;
    std::function<void(BuiltZip&)> damage;
    std::function<void(const fs::path&)> prepare = nullptr;
  };
  const Case cases[] = {
      {"CRC of a large entry, small ones after it", 12,
       [&](BuiltZip& z) { z.Put32(z.central[12] + 16, Crc32(items[12].data) ^ 1); }},
      {"broken stream in a small entry right after a large one", 7, [](BuiltZip& z) { z.bytes[z.data[7]] |= 0x06; }},
      {"a folder where a file goes, after a large entry", 13, [](BuiltZip&) {},
       [](const fs::path& dest) { fs::create_directories(dest / "f13.txt"); }},
      {"the first entry", 0, [](BuiltZip& z) { z.bytes[z.data[0]] |= 0x06; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    BuiltZip z = whole;
    c.damage(z);
    const fs::path zip = dir.path() / "p.zip";
    WriteFile(zip, z.bytes);
    const fs::path dest = dir.path() / "dest";
    Tree expected = {{"f23.txt", "there before"}};
    MakeTree(dest, expected);
    if (c.prepare) c.prepare(dest);
    // The failed entry's folder is made before its data is read, as one loop makes it.
    for (std::size_t i = 0; i <= c.failing; ++i) {
      const auto slash = items[i].name.find('/');
      if (slash != std::string::npos) expected[items[i].name.substr(0, slash)] = "<folder>";
      if (i < c.failing) expected[items[i].name] = items[i].data;
    }
    if (c.prepare) expected["f13.txt"] = "<folder>";

    EXPECT_FALSE(fileops::UnZipFile(Files(), U16(zip), U16(dest), u""));
    EXPECT_EQ(summary(TreeOf(dest)), summary(expected));
  }
}

TEST(UnZipFile, GivesEachFileItsTimeAndDosAttributes) {
  TempDir dir;
  const fs::path zip = dir.path() / "p.zip";
  constexpr std::uint16_t kDate = (41 << 9) | (3 << 5) | 4;  // 2021-03-04
  constexpr std::uint16_t kTime = (5 << 11) | (6 << 5) | 4;  // 05:06:08
  constexpr std::uint32_t kReadOnlyHidden = os::kAttrReadOnly | os::kAttrHidden | os::kAttrArchive;
  WriteFile(zip, BuildZip({{.name = "locked.txt",
                            .data = "l",
                            .externalAttributes = kReadOnlyHidden,
                            .dosTime = kTime,
                            .dosDate = kDate},
                           {.name = "system.txt", .data = "s", .externalAttributes = os::kAttrSystem},
                           {.name = "unix.txt",
                            .data = "u",
                            .versionMadeBy = 0x031E,
                            .externalAttributes = 0x81240000 | os::kAttrReadOnly}})
                     .bytes);
  const fs::path dest = dir.path() / "dest";
  ASSERT_TRUE(fileops::UnZipFile(Files(), U16(zip), U16(dest), u""));

  EXPECT_EQ(ModifiedLocalTime(dest / "locked.txt"), (os::LocalTime{2021, 3, 4, 5, 6, 8}));
  const std::uint32_t kept = KeptAttributes() & ~os::kAttrArchive;
  EXPECT_EQ(Files().Attributes(U16(dest / "locked.txt")) & kept, kReadOnlyHidden & kept);
  EXPECT_EQ(Files().Attributes(U16(dest / "system.txt")) & kept, os::kAttrSystem & kept);
  // Bits of an entry made on Unix are not DOS attributes: the file stays writable.
  EXPECT_EQ(Files().Attributes(U16(dest / "unix.txt")) & kept, 0u);
}

// Windows' rule for CREATE_ALWAYS over an existing file: refused when the file
// is read-only, or hidden or system (unless the caller asks for those same
// attributes). Enforced here on top of the real files, because a file system
// that lets the superuser write anything (the test machines run so) would not.
class AttributeCheckingFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::unique_ptr<os::WritableFile> Create(const std::u16string& path) override {
    const std::uint32_t a = Attributes(path);
    if (a != os::kInvalidAttributes && (a & (os::kAttrReadOnly | os::kAttrHidden | os::kAttrSystem))) {
      throw Error(u"Cannot create file \"" + path + u"\". Access is denied.");
    }
    return ForwardingFileSystem::Create(path);
  }
};

TEST(UnZipFile, OverwritesReadOnlyHiddenAndSystemFiles) {
  TempDir dir;
  const fs::path dest = dir.path() / "dest";
  WriteFile(dest / "app.dll", "old");
  WriteFile(dest / "other.txt", "untouched");
  AttributeCheckingFileSystem files(Files());
  // Hidden and system where the file system keeps them; read-only everywhere.
  ASSERT_TRUE(files.SetAttributes(U16(dest / "app.dll"),
                                  KeptAttributes() & (os::kAttrReadOnly | os::kAttrHidden | os::kAttrSystem)));
  const fs::path zip = dir.path() / "p.zip";
  WriteFile(zip, BuildZip({{.name = "app.dll", .data = "new"}}).bytes);
  ASSERT_TRUE(fileops::UnZipFile(files, U16(zip), U16(dest), u""));
  EXPECT_EQ(TreeOf(dest), (Tree{{"app.dll", "new"}, {"other.txt", "untouched"}}));
}

}  // namespace
}  // namespace kivrun::testing
