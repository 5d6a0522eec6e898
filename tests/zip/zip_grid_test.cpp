// UnZipFile against Info-ZIP unzip on every archive of the grid that
// make_grid.py writes at build time: entry sizes around each of the reader's
// buffers, every content kind, stored and deflated at levels 1, 6 and 9, by
// Info-ZIP zip, Python's zipfile, 7z and bsdtar, into files and into pipes,
// with ZIP64 fields forced where the tool can; and archives whose directory,
// comment and whole size are built to the byte around the reader's buffers.
//
// Each archive is extracted by both into fresh folders; the two trees must hold
// the same files and folders with the same bytes. Both must accept every
// archive, unless the table below says otherwise and why (a tool's broken
// output, where one reader's limits lie beyond the other's).
//
// Budget: about 90 archives, most of them 4 to 10 MiB, each extracted twice and
// compared: under 2 minutes on the host and under 3 under ASan on two cores.
// (The archives are made by the build, not by this test: about 30 s more.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fileops/unzip_file.h"
#include "platform/os/text.h"
#include "platform/zip/zip_reader.h"
#include "tests/zip/test_files.h"

namespace kivrun::testing {
namespace {

fs::path Grid() { return fs::path(KIVRUN_GRID_ARCHIVES); }

// The archives' names, in the order the generator made them.
std::vector<std::string> GridArchives() {
  std::vector<std::string> names;
  std::ifstream list(Grid() / "grid.list");
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// Archives on which the two readers are known to part ways, or which neither
// reads, and why.
constexpr const char* kZipFzIntoPipe =
    "zip 3.0 with -fz into a pipe saturates the end record's directory offset but writes no ZIP64 end record, "
    "so the directory cannot be found (7z and bsdtar refuse it too)";
struct ExpectedDifference {
  const char* archive;
  bool oursAccepts;
  bool unzipAccepts;
  const char* reason;
};
const ExpectedDifference kExpectedDifferences[] = {
    {"infozip-pipe-fz-stored.zip", false, false, kZipFzIntoPipe},
    {"infozip-pipe-fz-l1.zip", false, false, kZipFzIntoPipe},
    {"infozip-pipe-fz-l6.zip", false, false, kZipFzIntoPipe},
    {"infozip-pipe-fz-l9.zip", false, false, kZipFzIntoPipe},
    {"infozip-padded-131071.zip", true, false,
     "the reader looks through 64 KiB of padding beyond the longest comment (bsdtar pads so into a pipe "
     "with a large block size); unzip's search for the end record stops about 64 KiB from the end"},
    {"infozip-padded-131072.zip", false, false, "more padding than either looks through for the end record"},
    {"infozip-prefixed.zip", false, true,
     "data before the archive that its offsets do not count: unzip guesses the shift and warns, the reader "
     "takes the offsets as written and finds no directory there (after zip -A, both read it)"},
    {"7z-deflate64.zip", false, true,
     "Deflate64: unzip decodes it, the reader decodes stored and deflated entries only"},
};

std::string Quoted(const fs::path& path) {
  std::string quoted = "'";
  for (const char c : path.string()) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// unzip's exit code: 0 success, 1 warnings only (everything was extracted);
// anything higher is an archive or entry it refused.
int Unzip(const fs::path& archive, const fs::path& dest, const fs::path& log) {
  const std::string command =
      "unzip -qq -o " + Quoted(archive) + " -d " + Quoted(dest) + " </dev/null >" + Quoted(log) + " 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where the reader stops on an archive that UnZipFile refused: the first entry
// whose extraction throws, and the message.
std::string WhyRefused(const fs::path& archive) {
  struct Discard : os::WritableFile {
    void Write(std::span<const std::uint8_t>) override {}
  };
  try {
    zip::Archive zip(Files(), U16(archive));
    for (std::size_t i = 0; i < zip.Entries().size(); ++i) {
      if (zip.Entries()[i].IsFolder()) continue;
      try {
        Discard out;
        zip.Extract(i, out);
      } catch (const std::exception& e) {
        return "entry " + os::Utf16ToUtf8(zip.Entries()[i].name) + ": " + e.what();
      }
    }
    return "every entry reads; a name or a destination was refused";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Every file and folder that only one of the two extracted, and every file
// whose bytes differ, with the first offset where they do.
void ExpectSameTrees(const Tree& ours, const Tree& unzip) {
  std::set<std::string> paths;
  for (const auto& item : ours) paths.insert(item.first);
  for (const auto& item : unzip) paths.insert(item.first);
  int reported = 0;
  for (const std::string& path : paths) {
    const auto a = ours.find(path);
    const auto b = unzip.find(path);
    std::string difference;
    if (a == ours.end()) {
      difference = "only unzip extracted it";
    } else if (b == unzip.end()) {
      difference = "only UnZipFile extracted it";
    } else if (a->second != b->second) {
      const auto at = std::mismatch(a->second.begin(), a->second.end(), b->second.begin(), b->second.end());
      difference = "first differs at offset " + std::to_string(at.first - a->second.begin()) + " (UnZipFile " +
                   std::to_string(a->second.size()) + " bytes, unzip " + std::to_string(b->second.size()) + ")";
    }
    if (difference.empty()) continue;
    if (++reported > 20) {
      ADD_FAILURE() << "... and more differences";
      return;
    }
    ADD_FAILURE() << "entry " << path << ": " << difference;
  }
}

class UnZipFileAgreesWithUnzip : public ::testing::TestWithParam<std::string> {};

TEST_P(UnZipFileAgreesWithUnzip, SameTreeOrSameRefusal) {
  const std::string& name = GetParam();
  const fs::path archive = Grid() / name;
  SCOPED_TRACE("archive " + archive.string());
  TempDir dir;
  const fs::path ours = dir.path() / "ours";
  const fs::path theirs = dir.path() / "unzip";
  const bool oursAccepts = fileops::UnZipFile(Files(), U16(archive), U16(ours), u"");
  const int unzipCode = Unzip(archive, theirs, dir.path() / "unzip.log");
  ASSERT_NE(unzipCode, -1) << "unzip did not run";
  const bool unzipAccepts = unzipCode <= 1;

  ExpectedDifference expected{name.c_str(), true, true, "a valid archive"};
  for (const ExpectedDifference& d : kExpectedDifferences) {
    if (name == d.archive) expected = d;
  }
  EXPECT_EQ(unzipAccepts, expected.unzipAccepts)
      << "expected: " << expected.reason << "\nunzip exit code " << unzipCode << ":\n"
      << ReadFile(dir.path() / "unzip.log");
  EXPECT_EQ(oursAccepts, expected.oursAccepts)
      << "expected: " << expected.reason << "\n"
      << (oursAccepts ? std::string("UnZipFile accepts it") : "UnZipFile refuses it: " + WhyRefused(archive));
  if (oursAccepts && unzipAccepts) ExpectSameTrees(TreeOf(ours), TreeOf(theirs));
}

// A test's name may hold letters, digits and underscores only.
std::string TestName(const ::testing::TestParamInfo<std::string>& param) {
  std::string name = param.param;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// A table entry whose archive the generator no longer makes explains nothing.
TEST(ZipGrid, ExpectedDifferencesNameArchivesOfTheGrid) {
  const std::vector<std::string> grid = GridArchives();
  for (const ExpectedDifference& d : kExpectedDifferences) {
    EXPECT_NE(std::find(grid.begin(), grid.end(), d.archive), grid.end()) << d.archive;
  }
}

INSTANTIATE_TEST_SUITE_P(Grid, UnZipFileAgreesWithUnzip, ::testing::ValuesIn(GridArchives()), TestName);

}  // namespace
}  // namespace kivrun::testing
