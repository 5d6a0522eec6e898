/*
 * Tests the fileops routines on real folders made by TempDir, comparing the whole tree with TreeOf
 * after each call. DeleteDirFiles is run with a ".sutmp" filter and with an empty one,
 * MoveDirFiles with source and target spelled in opposite ways, and ReplaceFile on a new target,
 * on one with an older backup, and on a backup left without its file. A ForwardingFileSystem
 * subclass that fails the test on any list, delete or rename shows that an empty folder argument
 * reaches no file-system call.
 */
#include "fileops/file_routines.h"

#include <gtest/gtest.h>

#include "platform/os/text.h"
#include "tests/zip/forwarding_fs.h"
#include "tests/zip/test_files.h"

namespace kivrun::testing {
namespace {

// The routines take folders with or without their trailing backslash.
std::u16string Spelled(const fs::path& folder, bool trailing) { return U16(folder) + (trailing ? u"\\" : u""); }

// Names hold ".sutmp" at the end, in the middle and in upper case, one folder is named with it,
// and "empty" is a folder with nothing in it; the value "<folder>" marks a folder rather than file
// contents.
const Tree kBackupTree = {
    {"a.dll.sutmp", "1"},     {"x.sutmp.txt", "2"},       {"B.DLL.SUTMP", "3"},
    {"keep.txt", "4"},        {"sub/b.sutmp", "5"},       {"sub/keep2.txt", "6"},
    {"dir.sutmp/c.txt", "7"}, {"dir.sutmp/d.sutmp", "8"}, {"empty", "<folder>"},
};

TEST(DeleteDirFiles, FilterMatchesFileNamesExactlyAndCaseSensitively) {
  // Both spellings of the folder must give the same tree.
  for (const bool trailing : {false, true}) {
    SCOPED_TRACE(trailing ? "with trailing backslash" : "without trailing backslash");
    TempDir dir;
    MakeTree(dir.path(), kBackupTree);
    // a.dll.sutmp, x.sutmp.txt, sub/b.sutmp and dir.sutmp/d.sutmp go because the text appears
    // anywhere in the file name with the same case; B.DLL.SUTMP stays because its case differs.
    fileops::DeleteDirFiles(Files(), Spelled(dir.path(), trailing), u".sutmp");
    // Folders whose name holds the text are walked, not deleted.
    EXPECT_EQ(TreeOf(dir.path()), (Tree{{"B.DLL.SUTMP", "3"},
                                        {"keep.txt", "4"},
                                        {"sub", "<folder>"},
                                        {"sub/keep2.txt", "6"},
                                        {"dir.sutmp", "<folder>"},
                                        {"dir.sutmp/c.txt", "7"},
                                        {"empty", "<folder>"}}));
  }
}

TEST(DeleteDirFiles, EmptyFilterDeletesEveryFileAndKeepsEveryFolder) {
  TempDir dir;
  MakeTree(dir.path(), kBackupTree);
  // With an empty filter, files in subfolders go too, leaving only the three folders.
  fileops::DeleteDirFiles(Files(), U16(dir.path()), u"");
  EXPECT_EQ(TreeOf(dir.path()), (Tree{{"sub", "<folder>"}, {"dir.sutmp", "<folder>"}, {"empty", "<folder>"}}));
}

// Any call at all fails the test: an empty folder argument must not become
// "\" (the root of the drive) on its way down.
class UntouchableFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Each override returns false as well, so the routine under test would also see the call fail.
  bool List(const std::u16string& folder, const std::u16string&, std::vector<os::DirEntry>&) override {
    ADD_FAILURE() << "listed " << os::Utf16ToUtf8(folder);
    return false;
  }
  bool Delete(const std::u16string& path) override {
    ADD_FAILURE() << "deleted " << os::Utf16ToUtf8(path);
    return false;
  }
  bool Rename(const std::u16string& from, const std::u16string&) override {
    ADD_FAILURE() << "renamed " << os::Utf16ToUtf8(from);
    return false;
  }
};

TEST(FileRoutines, EmptyFolderArgumentDoesNothing) {
  UntouchableFileSystem files(Files());
  // Each of the three calls must return before touching the file system, with or without a filter
  // and for the move as well.
  fileops::DeleteDirFiles(files, u"", u"");
  fileops::DeleteDirFiles(files, u"", u".sutmp");
  fileops::MoveDirFiles(files, u"", u"C:\\target\\");
}

TEST(ReplaceFile, NewTargetGetsItsFoldersAndNoBackup) {
  TempDir dir;
  WriteFile(dir.path() / "new.dll", "new");
  // Neither x nor x\y exists beforehand; the expected tree shows both made and no .sutmp file,
  // since there was no old file to keep.
  ASSERT_TRUE(fileops::ReplaceFile(Files(), U16(dir.path() / "new.dll"), U16(dir.path()) + u"\\x\\y\\new.dll"));
  EXPECT_EQ(TreeOf(dir.path()), (Tree{{"x", "<folder>"}, {"x/y", "<folder>"}, {"x/y/new.dll", "new"}}));
}

TEST(ReplaceFile, KeepsTheOldFileAsBackupInPlaceOfAnOlderOne) {
  TempDir dir;
  MakeTree(dir.path(), {{"staging/app.dll", "new"}, {"app.dll", "old"}, {"app.dll.sutmp", "older"}});
  ASSERT_TRUE(fileops::ReplaceFile(Files(), U16(dir.path() / "staging" / "app.dll"), U16(dir.path() / "app.dll")));
  // "old" replaces "older" as app.dll.sutmp, and staging is left empty, so the new file was moved
  // rather than copied.
  EXPECT_EQ(TreeOf(dir.path()), (Tree{{"staging", "<folder>"}, {"app.dll", "new"}, {"app.dll.sutmp", "old"}}));
}

// A backup without its file is the only copy of that file (a run ended between
// its two moves): it is never deleted, but takes its name back and becomes the
// backup of the replacement.
TEST(ReplaceFile, ABackupWithoutItsFileBecomesTheBackupAgain) {
  TempDir dir;
  MakeTree(dir.path(), {{"staging/app.dll", "new"}, {"app.dll.sutmp", "only copy"}});
  ASSERT_TRUE(fileops::ReplaceFile(Files(), U16(dir.path() / "staging" / "app.dll"), U16(dir.path() / "app.dll")));
  // The tree is unchanged except that staging/app.dll has become app.dll, and the backup still
  // holds "only copy".
  EXPECT_EQ(TreeOf(dir.path()), (Tree{{"staging", "<folder>"}, {"app.dll", "new"}, {"app.dll.sutmp", "only copy"}}));
}

TEST(MoveDirFiles, MovesEveryFileToItsRelativePathAndNoEmptyFolder) {
  for (const bool trailing : {false, true}) {
    SCOPED_TRACE(trailing ? "with trailing backslash" : "without trailing backslash");
    TempDir dir;
    MakeTree(dir.path(), {{"src/a.txt", "new a"},
                          {"src/plugins/p.dll", "new p"},
                          {"src/plugins/deep/q.dll", "new q"},
                          {"src/empty", "<folder>"},
                          {"dst/a.txt", "old a"},
                          {"dst/b.txt", "old b"}});
    // Source and target get opposite spellings, so both the trailing and the bare form are
    // exercised on each side across the two passes.
    fileops::MoveDirFiles(Files(), Spelled(dir.path() / "src", trailing), Spelled(dir.path() / "dst", !trailing));
    // Source folders stay behind empty and src/empty is not recreated under dst; a.txt keeps its
    // old contents as a.txt.sutmp, while b.txt, absent from the source, is left untouched.
    EXPECT_EQ(TreeOf(dir.path()), (Tree{{"src", "<folder>"},
                                        {"src/plugins", "<folder>"},
                                        {"src/plugins/deep", "<folder>"},
                                        {"src/empty", "<folder>"},
                                        {"dst", "<folder>"},
                                        {"dst/a.txt", "new a"},
                                        {"dst/a.txt.sutmp", "old a"},
                                        {"dst/b.txt", "old b"},
                                        {"dst/plugins", "<folder>"},
                                        {"dst/plugins/p.dll", "new p"},
                                        {"dst/plugins/deep", "<folder>"},
                                        {"dst/plugins/deep/q.dll", "new q"}}));
  }
}

}  // namespace
}  // namespace kivrun::testing
