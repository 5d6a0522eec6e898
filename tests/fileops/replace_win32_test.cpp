// The replacement routines against Windows' own rules for files in use: a
// running executable, a file held open without delete sharing, read-only,
// hidden and system files.
#include <gtest/gtest.h>
#include <windows.h>

#include "fileops/file_routines.h"
#include "fileops/install_package.h"
#include "tests/zip/test_files.h"
#include "tests/zip/zip_builder.h"

namespace kivrun::testing {
namespace {

using fileops::InstallOutcome;
// A copy of the sleeper program, started from its place in the product folder
// so that Windows holds its file as a running image; ended with the test.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& exe) {
    fs::copy_file(KIVRUN_SLEEPER, exe, fs::copy_options::overwrite_existing);
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                          &info_)) {
      ADD_FAILURE() << "cannot start " << exe;
      return;
    }
    // The file is in use as an image once it can no longer be opened for
    // writing; the process may need a moment to get there.
    for (int i = 0; i < 500; ++i) {
      HANDLE h = ::CreateFileW(exe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return;
      ::CloseHandle(h);
      ::Sleep(20);
    }
    ADD_FAILURE() << exe << " never came to be in use";
  }
  ~RunningProgram() { End(); }
  void End() {
    if (!info_.hProcess) return;
    ::TerminateProcess(info_.hProcess, 0);
    ::WaitForSingleObject(info_.hProcess, 10000);
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
    info_ = {};
  }

 private:
  PROCESS_INFORMATION info_{};
};

// A file another process holds open without sharing delete (or anything else).
class HeldFile {
 public:
  explicit HeldFile(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
  }
  ~HeldFile() { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

std::u16string P(const fs::path& p) { return U16(p); }

TEST(ReplaceFile, KeepsBackupOfRunningExecutable) {
  TempDir dir;
  const fs::path exe = dir.path() / "Kivrun.exe";
  RunningProgram running(exe);
  const std::string image = ReadFile(exe);
  WriteFile(dir.path() / "install" / "Kivrun.exe", "new updater");

  ASSERT_TRUE(fileops::ReplaceFile(Files(), P(dir.path() / "install" / "Kivrun.exe"), P(exe)));
  EXPECT_EQ(ReadFile(exe), "new updater");
  // In use as the running image: the sweep cannot delete the backup...
  fileops::DeleteDirFiles(Files(), P(dir.path()), u".sutmp");
  EXPECT_EQ(ReadFile(dir.path() / "Kivrun.exe.sutmp"), image);
  // ...until the program has ended.
  running.End();
  fileops::DeleteDirFiles(Files(), P(dir.path()), u".sutmp");
  EXPECT_FALSE(fs::exists(dir.path() / "Kivrun.exe.sutmp"));
}

TEST(ReplaceFile, ReadOnlyTargetAndItsBackupNeverBlockTheNext) {
  TempDir dir;
  const fs::path target = dir.path() / "app.dll";
  WriteFile(target, "v1");
  ASSERT_TRUE(Files().SetAttributes(P(target), os::kAttrReadOnly));
  WriteFile(dir.path() / "v2.dll", "v2");
  WriteFile(dir.path() / "v3.dll", "v3");
  ASSERT_TRUE(Files().SetAttributes(P(dir.path() / "v2.dll"), os::kAttrReadOnly));

  ASSERT_TRUE(fileops::ReplaceFile(Files(), P(dir.path() / "v2.dll"), P(target)));
  EXPECT_EQ(ReadFile(target), "v2");
  // The read-only backup is taken out of the way by the next replacement...
  ASSERT_TRUE(fileops::ReplaceFile(Files(), P(dir.path() / "v3.dll"), P(target)));
  EXPECT_EQ(ReadFile(target), "v3");
  EXPECT_EQ(ReadFile(dir.path() / "app.dll.sutmp"), "v2");
  // ...and by the sweep.
  fileops::DeleteDirFiles(Files(), P(dir.path()), u".sutmp");
  EXPECT_EQ(TreeOf(dir.path()), (Tree{{"app.dll", "v3"}}));
}

// A file still in use keeps its read-only attribute when it cannot be deleted.
TEST(DeleteDirFiles, ReadOnlyFileInUseStaysReadOnly) {
  TempDir dir;
  WriteFile(dir.path() / "a.sutmp", "in use");
  ASSERT_TRUE(Files().SetAttributes(P(dir.path() / "a.sutmp"), os::kAttrReadOnly));
  {
    HeldFile held(dir.path() / "a.sutmp");
    fileops::DeleteDirFiles(Files(), P(dir.path()), u".sutmp");
  }
  EXPECT_EQ(ReadFile(dir.path() / "a.sutmp"), "in use");
  EXPECT_NE(Files().Attributes(P(dir.path() / "a.sutmp")) & os::kAttrReadOnly, 0u);
}

TEST(ReplaceFile, FailsWhileTargetOrBackupIsHeldWithoutDeleteSharing) {
  struct Case {
    const char* held;
    Tree after;
  };
  const Case cases[] = {
      // The older backup goes first; the held target then cannot move aside.
      {"app.dll", {{"app.dll", "old"}, {"new.dll", "new"}}},
      // The held backup cannot be deleted, so its name stays taken.
      {"app.dll.sutmp", {{"app.dll", "old"}, {"app.dll.sutmp", "older"}, {"new.dll", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    TempDir dir;
    WriteFile(dir.path() / "app.dll", "old");
    WriteFile(dir.path() / "app.dll.sutmp", "older");
    WriteFile(dir.path() / "new.dll", "new");
    {
      HeldFile held(dir.path() / c.held);
      EXPECT_FALSE(fileops::ReplaceFile(Files(), P(dir.path() / "new.dll"), P(dir.path() / "app.dll")));
    }
    EXPECT_EQ(TreeOf(dir.path()), c.after);
  }
}

TEST(MoveDirFiles, MovesHiddenAndSystemFilesLikeAnyOther) {
  TempDir dir;
  WriteFile(dir.path() / "src" / "hidden.dat", "h");
  WriteFile(dir.path() / "src" / "sub" / "system.dat", "s");
  ASSERT_TRUE(Files().SetAttributes(P(dir.path() / "src" / "hidden.dat"), os::kAttrHidden));
  ASSERT_TRUE(Files().SetAttributes(P(dir.path() / "src" / "sub" / "system.dat"), os::kAttrSystem | os::kAttrHidden));
  fileops::MoveDirFiles(Files(), P(dir.path() / "src"), P(dir.path() / "dst"));
  EXPECT_EQ(TreeOf(dir.path()), (Tree{{"src", "<folder>"},
                                      {"src/sub", "<folder>"},
                                      {"dst", "<folder>"},
                                      {"dst/hidden.dat", "h"},
                                      {"dst/sub", "<folder>"},
                                      {"dst/sub/system.dat", "s"}}));
}

TEST(InstallPackage, ReplacesTheRunningUpdater) {
  TempDir dir;
  RunningProgram running(dir.path() / "Kivrun.exe");
  const std::string image = ReadFile(dir.path() / "Kivrun.exe");
  WriteFile(dir.path() / "QVOInstall.data", BuildZip({{.name = "Kivrun.exe", .data = "new updater", .deflate = true},
                                                      {.name = "readme.txt", .data = "new readme"}})
                                                .bytes);
  ASSERT_EQ(fileops::InstallPackage(Files(), dir.Folder()), InstallOutcome::Installed);
  // The old image stays as the one backup still in use.
  EXPECT_EQ(TreeOf(dir.path()), (Tree{{"Kivrun.exe", "new updater"},
                                      {"Kivrun.exe.sutmp", image},
                                      {"readme.txt", "new readme"},
                                      {"install", "<folder>"}}));
}

// The package is held from its first byte to its extraction: no other process
// can write it, delete it or put another file in its name, so what is
// extracted is what was checked.
TEST(InstallPackage, ExtractsTheHeldPackageWhateverIsTriedOnItsName) {
  TempDir dir;
  const fs::path partial = dir.path() / "QVOInstall.data.partial";
  const fs::path package = dir.path() / "QVOInstall.data";
  const fs::path forged = dir.path() / "forged.zip";
  WriteFile(package, "an older package");
  ASSERT_TRUE(Files().SetAttributes(P(package), os::kAttrReadOnly));
  WriteFile(forged, BuildZip({{.name = "readme.txt", .data = "forged"}}).bytes);
  const std::string genuine = BuildZip({{.name = "readme.txt", .data = "genuine"}}).bytes;

  std::unique_ptr<os::ExclusiveFile> file = Files().CreateExclusive(P(partial));
  file->Write(std::span(reinterpret_cast<const std::uint8_t*>(genuine.data()), genuine.size()));
  const auto tryToSwap = [&](const fs::path& name) {
    SCOPED_TRACE(name.string());
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    EXPECT_FALSE(::MoveFileExW(forged.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::DeleteFileW(name.c_str()));
    EXPECT_FALSE(::MoveFileW(name.c_str(), (dir.path() / "moved").c_str()));
  };
  tryToSwap(partial);
  ::SetFileAttributesW(package.c_str(), FILE_ATTRIBUTE_NORMAL);  // as the download does before replacing
  file->RenameReplacing(P(package));
  EXPECT_FALSE(fs::exists(partial));
  tryToSwap(package);

  ASSERT_EQ(fileops::InstallPackage(Files(), dir.Folder(), std::move(file)), InstallOutcome::Installed);
  EXPECT_EQ(TreeOf(dir.path()),
            (Tree{{"readme.txt", "genuine"}, {"forged.zip", ReadFile(forged)}, {"install", "<folder>"}}));
}

TEST(InstallPackage, HeldFileRollsBackEveryReplacementTheRunningUpdaterIncluded) {
  TempDir dir;
  RunningProgram running(dir.path() / "Kivrun.exe");
  WriteFile(dir.path() / "a.txt", "old a");
  WriteFile(dir.path() / "held.txt", "old held");
  WriteFile(dir.path() / "z.txt", "old z");
  WriteFile(dir.path() / "QVOInstall.data", BuildZip({{.name = "Kivrun.exe", .data = "new updater"},
                                                      {.name = "a.txt", .data = "new a"},
                                                      {.name = "held.txt", .data = "new held"},
                                                      {.name = "lib/new.dll", .data = "new dll"},
                                                      {.name = "z.txt", .data = "new z"}})
                                                .bytes);
  const Tree before = TreeOf(dir.path());
  {
    HeldFile held(dir.path() / "held.txt");
    ASSERT_EQ(fileops::InstallPackage(Files(), dir.Folder()), InstallOutcome::RolledBack);
  }
  Tree after = TreeOf(dir.path());
  std::erase_if(after, [](const auto& item) { return item.first.starts_with("install"); });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kivrun::testing
