#include "fileops/install_package.h"

#include <gtest/gtest.h>

#include <iostream>

#include "platform/os/text.h"
#include "tests/zip/file_probe.h"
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
  // A read-only leftover must go like any other.
  ASSERT_TRUE(Files().SetAttributes(U16(base / "install" / "stale.txt"), os::kAttrReadOnly));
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
    WriteFile(dir.path() / "install" / "left.txt", "left by an earlier run");
    EXPECT_EQ(fileops::InstallPackage(Files(), dir.Folder()), InstallOutcome::ExtractionFailed);
    EXPECT_EQ(Product(dir.path()), before);
    // Without a package there is nothing to install, and nothing is touched,
    // staging included.
    if (!c.package) {
      EXPECT_EQ(ReadFile(dir.path() / "install" / "left.txt"), "left by an earlier run");
    }
  }
}

// A release may ship read-only files. Each later release must still move them
// aside, and their backups, the package and any staging leftover must still go.
TEST(InstallPackage, ReadOnlyFilesNeverBlockALaterRelease) {
  constexpr std::uint32_t kReadOnly = os::kAttrReadOnly | os::kAttrArchive;
  TempDir dir;
  WriteFile(dir.path() / "data.bin", "version 0");
  for (const char* version : {"version 1", "version 2", "version 3"}) {
    SCOPED_TRACE(version);
    WriteFile(dir.path() / "QVOInstall.data",
              Package({{.name = "data.bin", .data = version, .externalAttributes = kReadOnly},
                       {.name = "sub/notes.txt", .data = version, .externalAttributes = kReadOnly}}));
    ASSERT_TRUE(Files().SetAttributes(U16(dir.path() / "QVOInstall.data"), os::kAttrReadOnly));
    ASSERT_EQ(fileops::InstallPackage(Files(), dir.Folder()), InstallOutcome::Installed);
    EXPECT_EQ(TreeOf(dir.path()), (Tree{{"data.bin", version},
                                        {"sub", "<folder>"},
                                        {"sub/notes.txt", version},
                                        {"install", "<folder>"},
                                        {"install/sub", "<folder>"}}));
    // The release's files keep the attribute their entries carry.
    EXPECT_NE(Files().Attributes(U16(dir.path() / "data.bin")) & os::kAttrReadOnly, 0u);
  }
}

// Symbolic links that someone who can write the product folder put there. Each
// case has a folder outside the product that must keep every file, byte for
// byte, whatever the links make of the installation.
TEST(InstallPackage, NeverFollowsALink) {
  struct Case {
    const char* what;
    const char* link;    // below the product folder
    const char* target;  // below the test's root; empty: the link's own folder
    bool folder;
    InstallOutcome outcome;
    Tree package;
  };
  const Case cases[] = {
      {"staging is a link", "install", "outside", true, InstallOutcome::Installed, {{"readme.txt", "new"}}},
      {"a link inside staging", "install/x", "outside", true, InstallOutcome::Installed, {{"readme.txt", "new"}}},
      {"a file link inside staging", "install/x.txt", "outside/a.txt", false, InstallOutcome::Installed,
       {{"readme.txt", "new"}}},
      // A package file would be written through the link: the installation
      // refuses that file and rolls back.
      {"a product folder is a link", "plugins", "outside", true, InstallOutcome::RolledBack,
       {{"readme.txt", "new"}, {"plugins/a.sutmp", "new"}}},
      // Replaced as a name: the link is moved aside and removed, its target kept.
      {"a product file is a link", "readme.txt", "outside/a.txt", false, InstallOutcome::Installed,
       {{"readme.txt", "new"}}},
      // Links to their own parents: a walk that entered them would never end.
      {"links to their parents", "loop", "", true, InstallOutcome::Installed, {{"readme.txt", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path base = root.path() / "product";
    MakeTree(root.path() / "outside", {{"a.txt", "outside a"}, {"b.sutmp", "outside b"}, {"sub/c.txt", "outside c"}});
    const Tree outside = TreeOf(root.path() / "outside");
    MakeTree(base, {{"readme.txt", "old"}, {"install", "<folder>"}, {"deep", "<folder>"}});
    std::vector<ZipItem> items;
    for (const auto& [name, data] : c.package) items.push_back({.name = name, .data = data});
    WriteFile(base / "QVOInstall.data", Package(items));
    const fs::path link = base / c.link;
    if (fs::exists(link)) fs::remove(link);
    const bool selfLoop = std::string_view(c.target).empty();
    if (!MakeLink(link, selfLoop ? link.parent_path() : root.path() / c.target, c.folder)) {
      std::cout << "  no such link on this system, case skipped: " << c.what << "\n";
      continue;
    }
    if (selfLoop) {
      ASSERT_TRUE(MakeLink(base / "deep" / "loop", base / "deep", true));
    }

    const InstallOutcome outcome = fileops::InstallPackage(Files(), U16(base));
    EXPECT_EQ(TreeOf(root.path() / "outside"), outside);
    const std::uint32_t staging = Files().Attributes(U16(base / "install"));
    if (outcome == InstallOutcome::ExtractionFailed && std::string_view(c.link) == "install") {
      // Wine removes a link through no Windows call: the staging link stays,
      // and nothing is extracted through it.
      EXPECT_NE(staging & os::kAttrReparsePoint, 0u);
      EXPECT_EQ(ReadFile(base / "readme.txt"), "old");
    } else {
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_TRUE(staging != os::kInvalidAttributes && (staging & os::kAttrDirectory) &&
                  !(staging & os::kAttrReparsePoint));
      EXPECT_EQ(ReadFile(base / "readme.txt"), c.outcome == InstallOutcome::Installed ? "new" : "old");
    }
    EXPECT_EQ(Files().Attributes(U16(base / "readme.txt")) & os::kAttrReparsePoint, 0u);
    EXPECT_FALSE(fs::exists(base / "readme.txt.sutmp"));
    // Links go as links before the temporary folder does.
    for (const fs::path& l : {link, base / "deep" / "loop", base / "install" / "x", base / "install" / "x.txt"}) {
      RemoveLink(l);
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
