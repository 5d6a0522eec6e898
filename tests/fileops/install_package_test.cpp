#include "fileops/install_package.h"

#include <gtest/gtest.h>

#include "platform/os/text.h"
#include "tests/zip/forwarding_fs.h"
#include "tests/zip/test_files.h"
#include "tests/zip/zip_builder.h"

namespace kivrun::testing {
namespace {

using fileops::InstallOutcome;
std::string Package(const std::vector<ZipItem>& items) { return BuildZip(items).bytes; }

// The product folder as the installation leaves it, the staging tree aside.
Tree Product(const fs::path& base) {
  Tree tree = TreeOf(base);
  std::erase_if(tree, [](const auto& item) { return item.first == "install" || item.first.starts_with("install/"); });
  return tree;
}

// The files (not folders) left in the staging tree.
Tree StagingFiles(const fs::path& base) {
  Tree tree = TreeOf(base / "install");
  std::erase_if(tree, [](const auto& item) { return item.second == "<folder>"; });
  return tree;
}

TEST(InstallPackage, PutsEveryFileInPlaceAndCleansUp) {
  for (const bool binExists : {false, true}) {
    SCOPED_TRACE(binExists ? "bin\\ exists" : "bin\\ missing");
    TempDir dir;
    const fs::path& base = dir.path();
    MakeTree(base, {{"readme.txt", "old readme"},
                    {"other.txt", "untouched"},
                    {"old.dll.sutmp", "backup of an earlier run"},
                    {"sub/x.sutmp", "backup of an earlier run"},
                    {"QVOInstall.data", Package({{.name = "bin/tool.dll", .data = "new tool", .deflate = true},
                                                 {.name = "readme.txt", .data = "new readme"}})}});
    if (binExists) WriteFile(base / "bin" / "tool.dll", "old tool");

    ASSERT_EQ(fileops::InstallPackage(Files(), dir.Folder()), InstallOutcome::Installed);
    EXPECT_EQ(TreeOf(base), (Tree{{"bin", "<folder>"},
                                  {"bin/tool.dll", "new tool"},
                                  {"readme.txt", "new readme"},
                                  {"other.txt", "untouched"},
                                  {"sub", "<folder>"},
                                  {"install", "<folder>"},
                                  {"install/bin", "<folder>"}}));
  }
}

TEST(InstallPackage, InstallsNothingButThePackage) {
  TempDir dir;
  const fs::path& base = dir.path();
  MakeTree(dir.path(), {{"install/stale.txt", "left by an earlier run"},
                        {"install/bin/old.dll", "left by an earlier run"},
                        {"outside", "<folder>"},
                        {"QVOInstall.data", Package({{.name = "readme.txt", .data = "new"},
                                                     {.name = "../outside.txt", .data = "escaped"},
                                                     {.name = "bin/../../../outside/x.txt", .data = "escaped"}})}});
  // The product folder without its trailing backslash, one level down.
  ASSERT_EQ(fileops::InstallPackage(Files(), U16(base)), InstallOutcome::Installed);
  EXPECT_EQ(
      TreeOf(base),
      (Tree{{"readme.txt", "new"}, {"outside", "<folder>"}, {"install", "<folder>"}, {"install/bin", "<folder>"}}));
}

TEST(InstallPackage, FailedExtractionLeavesProductAndPackage) {
  const Tree product = {{"readme.txt", "old readme"}, {"bin/tool.dll", "old tool"}};
  auto withCrcError = BuildZip(
      {{.name = "readme.txt", .data = "new readme"}, {.name = "bin/tool.dll", .data = "new tool", .deflate = true}});
  withCrcError.Put32(withCrcError.central[1] + 16, 0);
  struct Case {
    const char* what;
    std::optional<std::string> package;
  };
  const Case cases[] = {
      {"no package", std::nullopt},
      {"an HTML page", "<html><body>404</body></html>"},
      {"an encrypted entry", Package({{.name = "readme.txt", .data = "x", .flags = 1}})},
      {"a CRC error in the second entry", withCrcError.bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeTree(dir.path(), product);
    if (c.package) WriteFile(dir.path() / "QVOInstall.data", *c.package);
    const Tree before = TreeOf(dir.path());
    EXPECT_EQ(fileops::InstallPackage(Files(), dir.Folder()), InstallOutcome::ExtractionFailed);
    EXPECT_EQ(Product(dir.path()), before);
    if (!c.package) {
      EXPECT_FALSE(fs::exists(dir.path() / "install"));
    }
  }
}

// Refuses chosen renames the way Windows refuses them for a file another
// process holds: the Nth move of a staging file into place, or any rename of
// one product file.
class RefusingFileSystem : public ForwardingFileSystem {
 public:
  RefusingFileSystem(os::FileSystem& inner, std::u16string staging)
      : ForwardingFileSystem(inner), staging_(std::move(staging)) {}
  int refusePlacement = 0;  // 1-based; 0 refuses none
  std::u16string held;      // a product file that cannot be moved

  bool Rename(const std::u16string& from, const std::u16string& to) override {
    if (from.starts_with(staging_) && ++placements_ == refusePlacement) return Refuse();
    if (!held.empty() && from == held) return Refuse();
    return ForwardingFileSystem::Rename(from, to);
  }

 private:
  bool Refuse() {
    os::SetLastError(32);  // sharing violation
    return false;
  }
  std::u16string staging_;
  int placements_ = 0;
};

TEST(InstallPackage, RollsBackEveryReplacementWhenAFileCannotBePlaced) {
  struct Case {
    const char* what;
    int refusePlacement;
    const char* held;
  };
  const Case cases[] = {
      {"first move refused", 1, nullptr}, {"second move refused", 2, nullptr},      {"third move refused", 3, nullptr},
      {"last move refused", 4, nullptr},  {"a product file held open", 0, "b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeTree(dir.path(), {{"a.txt", "old a"},
                          {"b.txt", "old b"},
                          {"d.txt", "old d"},
                          {"keep.txt", "untouched"},
                          {"QVOInstall.data", Package({{.name = "a.txt", .data = "new a"},
                                                       {.name = "b.txt", .data = "new b"},
                                                       {.name = "new/dir/c.txt", .data = "new c"},
                                                       {.name = "d.txt", .data = "new d"}})}});
    const Tree before = TreeOf(dir.path());
    RefusingFileSystem files(Files(), dir.Folder() + u"install\\");
    files.refusePlacement = c.refusePlacement;
    if (c.held) files.held = dir.Folder() + os::Utf8ToUtf16(c.held);

    ASSERT_EQ(fileops::InstallPackage(files, dir.Folder()), InstallOutcome::RolledBack);
    // Exactly as before: no new file, no new folder, no backup.
    EXPECT_EQ(Product(dir.path()), before);
    EXPECT_EQ(StagingFiles(dir.path()), Tree{});
  }
}

}  // namespace
}  // namespace kivrun::testing
