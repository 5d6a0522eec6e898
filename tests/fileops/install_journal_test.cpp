// The installation journal and the recovery at start-up, on real files: an
// installation cut off after each of its file operations in turn (and the
// recovery after it cut off in the same way) ends, once recovered, as exactly
// the old product or exactly the new one; journals that are damaged, foreign,
// cut short or pointing through links.
#include "fileops/install_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "fileops/install_package.h"
#include "platform/os/error.h"
#include "platform/os/text.h"
#include "tests/zip/file_probe.h"
#include "tests/zip/forwarding_fs.h"
#include "tests/zip/test_files.h"
#include "tests/zip/zip_builder.h"

namespace kivrun::testing {
namespace {

using fileops::JournalEntry;
using fileops::JournalPhase;
using fileops::JournalPlan;
using fileops::JournalState;
using fileops::RecoveryOutcome;

class DebugLines : public os::DebugOutput {
 public:
  std::vector<std::string> lines;
  void Write(std::u16string_view line) override { lines.push_back(os::Utf16ToUtf8(line)); }
};

// The real file system, until a given number of changes have been made: from
// then on every change fails, as if the process had died at that moment and
// left the disk as it was. Reads go on working, so the code under test runs
// on against a disk that no longer changes.
class FreezingFileSystem : public ForwardingFileSystem {
 public:
  FreezingFileSystem(os::FileSystem& inner, long budget) : ForwardingFileSystem(inner), budget_(budget) {}
  // Changes made. The extraction's writers make theirs from several threads.
  std::atomic<long> used = 0;

  bool Spend() {
    long now = used.load();
    do {
      if (budget_ >= 0 && now >= budget_) {
        os::SetLastError(5);
        return false;
      }
    } while (!used.compare_exchange_weak(now, now + 1));
    return true;
  }
  void SpendOrThrow() {
    if (!Spend()) throw Error("The disk no longer changes.");
  }

  bool Delete(const std::u16string& p) override { return Spend() && ForwardingFileSystem::Delete(p); }
  bool RemoveDir(const std::u16string& p) override { return Spend() && ForwardingFileSystem::RemoveDir(p); }
  bool Rename(const std::u16string& f, const std::u16string& t) override {
    return Spend() && ForwardingFileSystem::Rename(f, t);
  }
  bool MakeDir(const std::u16string& p) override { return Spend() && ForwardingFileSystem::MakeDir(p); }
  bool SetAttributes(const std::u16string& p, std::uint32_t a) override {
    return Spend() && ForwardingFileSystem::SetAttributes(p, a);
  }
  bool SetModifiedTime(const std::u16string& p, const os::LocalTime& t) override {
    return Spend() && ForwardingFileSystem::SetModifiedTime(p, t);
  }
  std::unique_ptr<os::WritableFile> Create(const std::u16string& p) override {
    SpendOrThrow();
    return std::make_unique<Writable>(*this, ForwardingFileSystem::Create(p));
  }
  std::unique_ptr<os::ExclusiveFile> CreateExclusive(const std::u16string& p) override {
    SpendOrThrow();
    return std::make_unique<Exclusive>(*this, ForwardingFileSystem::CreateExclusive(p));
  }
  std::unique_ptr<os::ExclusiveFile> OpenExclusive(const std::u16string& p) override {
    return std::make_unique<Exclusive>(*this, ForwardingFileSystem::OpenExclusive(p));
  }

 private:
  struct Writable : os::WritableFile {
    Writable(FreezingFileSystem& owner, std::unique_ptr<os::WritableFile> file) : fs(owner), inner(std::move(file)) {}
    void Write(std::span<const std::uint8_t> bytes) override {
      fs.SpendOrThrow();
      inner->Write(bytes);
    }
    FreezingFileSystem& fs;
    std::unique_ptr<os::WritableFile> inner;
  };
  struct Exclusive : os::ExclusiveFile {
    Exclusive(FreezingFileSystem& owner, std::unique_ptr<os::ExclusiveFile> file) : fs(owner), inner(std::move(file)) {}
    std::uint64_t Size() override { return inner->Size(); }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override { inner->ReadAt(offset, bytes); }
    void Write(std::span<const std::uint8_t> bytes) override {
      fs.SpendOrThrow();
      inner->Write(bytes);
    }
    void RenameReplacing(const std::u16string& path) override {
      fs.SpendOrThrow();
      inner->RenameReplacing(path);
    }
    void SetSize(std::uint64_t size) override {
      fs.SpendOrThrow();
      inner->SetSize(size);
    }
    // In this model whatever was written is on the disk already; the real
    // flush would only make the thousand runs of a test slow.
    void Flush() override { fs.SpendOrThrow(); }
    FreezingFileSystem& fs;
    std::unique_ptr<os::ExclusiveFile> inner;
  };
  long budget_;
};

// The product folder without the staging tree, which must hold no files.
Tree Product(const fs::path& base) {
  Tree tree = TreeOf(base);
  Tree staging;
  std::erase_if(tree, [&](const auto& item) {
    const bool inStaging = item.first == "install" || item.first.starts_with("install/");
    if (inStaging && item.second != "<folder>") staging.insert(item);
    return inStaging;
  });
  EXPECT_EQ(staging, Tree{}) << "files left in staging";
  return tree;
}

std::string Package(const Tree& files) {
  std::vector<ZipItem> items;
  for (const auto& [name, data] : files) items.push_back({.name = name, .data = data, .deflate = name.size() % 2 == 0});
  return BuildZip(items).bytes;
}

// An old product, and a release that replaces some of its files (one of them
// read-only) and adds others, two folders deep.
const Tree kOld = {{"Kivrun.exe", "old updater"}, {"Quarvo.exe", "old product"}, {"readme.txt", "old readme"},
                   {"data", "<folder>"},          {"data/a.bin", "old a"},       {"ro.txt", "old read-only"},
                   {"keep.txt", "untouched"}};
const Tree kRelease = {{"Quarvo.exe", "new product"}, {"readme.txt", "new readme"}, {"data/a.bin", "new a"},
                       {"data/b.bin", "new b"},       {"ro.txt", "new read-only"},  {"plugins/deep/x.dll", "new x"}};

Tree NewProduct() {
  Tree tree = kOld;
  for (const auto& [name, data] : kRelease) tree[name] = data;
  tree["plugins"] = tree["plugins/deep"] = "<folder>";
  return tree;
}

void MakeOldProduct(const TempDir& dir) {
  MakeTree(dir.path(), kOld);
  WriteFile(dir.path() / "QVOInstall.data", Package(kRelease));
  ASSERT_TRUE(Files().SetAttributes(U16(dir.path() / "ro.txt"), os::kAttrReadOnly));
}

struct Counts {
  long total = 0;      // changes of a whole installation
  long committed = 0;  // changes made when the commit record is on the disk
};

Counts CountInstallation() {
  TempDir dir;
  MakeOldProduct(dir);
  FreezingFileSystem files(Files(), -1);
  Counts counts;
  EXPECT_EQ(fileops::InstallPackage(files, dir.Folder(),
                                    [&](std::string_view step) {
                                      if (step == "committed") counts.committed = files.used;
                                    }),
            fileops::InstallOutcome::Installed);
  counts.total = files.used;
  EXPECT_EQ(Product(dir.path()), NewProduct());
  return counts;
}

// Cut off after `cut` changes; then a recovery cut off after `recoveryCut`
// changes (negative: not cut); then a whole recovery.
Tree CutAndRecover(long cut, long recoveryCut, long* recoveryChanges = nullptr) {
  TempDir dir;
  MakeOldProduct(dir);
  {
    FreezingFileSystem files(Files(), cut);
    fileops::InstallPackage(files, dir.Folder());
  }
  DebugLines debug;
  if (recoveryCut >= 0) {
    FreezingFileSystem files(Files(), recoveryCut);
    fileops::RecoverInstallation(files, dir.Folder(), debug);
    if (recoveryChanges) *recoveryChanges = files.used;
  }
  FreezingFileSystem whole(Files(), -1);
  fileops::RecoverInstallation(whole, dir.Folder(), debug);
  EXPECT_FALSE(fs::exists(dir.path() / "QVOInstall.journal"));
  // A verified package stays when the process died before its journal was
  // begun; a journaled installation's package goes with the recovery.
  Tree product = Product(dir.path());
  product.erase("QVOInstall.data");
  return product;
}

TEST(Recovery, AnInstallationCutOffAtAnyChangeEndsAsOneWholeVersion) {
  const Counts counts = CountInstallation();
  ASSERT_GT(counts.committed, 0);
  const Tree oldProduct = kOld, newProduct = NewProduct();
  for (long cut = 0; cut <= counts.total; ++cut) {
    SCOPED_TRACE("installation cut after " + std::to_string(cut) + " of " + std::to_string(counts.total) + " changes");
    // The commit record is written one change before it is flushed: cut
    // between the two, either version is whole.
    const bool committed = cut >= counts.committed;
    const bool eitherWay = cut == counts.committed - 1;
    const Tree product = CutAndRecover(cut, -1);
    if (eitherWay) {
      EXPECT_TRUE(product == oldProduct || product == newProduct);
    } else {
      EXPECT_EQ(product, committed ? newProduct : oldProduct);
    }
    // The recovery itself cut off after each of its changes, then run again:
    // at every fourth cut of the installation and around its commit, which
    // keeps the runs few enough for Wine's slow file calls.
    const bool nested = cut % 4 == 0 || (cut >= counts.committed - 1 && cut <= counts.committed + 1);
    for (long recoveryCut = 0; nested; ++recoveryCut) {
      SCOPED_TRACE("recovery cut after " + std::to_string(recoveryCut) + " changes");
      long used = 0;
      const Tree again = CutAndRecover(cut, recoveryCut, &used);
      if (eitherWay) {
        EXPECT_TRUE(again == oldProduct || again == newProduct);
      } else {
        EXPECT_EQ(again, committed ? newProduct : oldProduct);
      }
      if (used < recoveryCut || ::testing::Test::HasFailure()) break;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Recovery, NothingToDoWithoutAJournal) {
  TempDir dir;
  MakeTree(dir.path(), kOld);
  MakeTree(dir.path(), {{"Quarvo.exe.sutmp", "kept by an earlier run"}, {"install/left.txt", "left"}});
  const Tree before = TreeOf(dir.path());
  DebugLines debug;
  std::vector<std::string> steps;
  EXPECT_EQ(fileops::RecoverInstallation(Files(), dir.Folder(), debug,
                                         [&](std::string_view step) { steps.emplace_back(step); }),
            RecoveryOutcome::NoJournal);
  EXPECT_EQ(TreeOf(dir.path()), before);
  EXPECT_EQ(debug.lines, std::vector<std::string>{});
  EXPECT_EQ(steps, std::vector<std::string>{"recovered"});
}

// A journal as an interrupted installation leaves it: Quarvo.exe replaced,
// readme.txt moved aside only, plugins\x.dll added in a new folder.
struct Interrupted {
  TempDir dir;
  JournalState state{
      JournalPhase::Moving,
      {{u"plugins"}, {{u"Quarvo.exe", true}, {u"readme.txt", true}, {u"plugins\\x.dll", false}, {u"z.txt", true}}}};
  Interrupted() {
    MakeTree(dir.path(), {{"Quarvo.exe", "new product"},
                          {"Quarvo.exe.sutmp", "old product"},
                          {"readme.txt.sutmp", "old readme"},
                          {"plugins/x.dll", "new x"},
                          {"z.txt", "old z"},
                          {"install/readme.txt", "new readme"},
                          {"install/z.txt", "new z"},
                          {"QVOInstall.data", "package"}});
  }
  void Write(const std::vector<std::uint8_t>& bytes) const {
    WriteFile(dir.path() / "QVOInstall.journal", std::string(bytes.begin(), bytes.end()));
  }
};

const Tree kRolledBack = {{"Quarvo.exe", "old product"}, {"readme.txt", "old readme"}, {"z.txt", "old z"}};

TEST(Recovery, RollsBackWhatTheDiskShowsDoneAndRemovesEveryTrace) {
  Interrupted at;
  at.Write(fileops::EncodeJournal(at.state));
  DebugLines debug;
  std::vector<std::string> steps;
  EXPECT_EQ(fileops::RecoverInstallation(Files(), at.dir.Folder(), debug,
                                         [&](std::string_view step) { steps.emplace_back(step); }),
            RecoveryOutcome::RolledBack);
  EXPECT_EQ(Product(at.dir.path()), kRolledBack);
  EXPECT_EQ(debug.lines, std::vector<std::string>{"[Quarvo] InstallJournal RolledBack:4"});
  EXPECT_EQ(steps, (std::vector<std::string>{"restored:plugins\\x.dll", "restored:readme.txt", "restored:Quarvo.exe",
                                             "recovered"}));
}

TEST(Recovery, FinishesACommittedInstallation) {
  Interrupted at;
  // Committed: every file was in place; the clean-up had deleted one backup
  // and then the disk lost the last move.
  fs::remove(at.dir.path() / "readme.txt.sutmp");
  WriteFile(at.dir.path() / "readme.txt", "new readme");
  fs::remove(at.dir.path() / "install" / "readme.txt");
  fs::rename(at.dir.path() / "z.txt", at.dir.path() / "z.txt.sutmp");
  at.state.phase = JournalPhase::Committed;
  at.Write(fileops::EncodeJournal(at.state));
  DebugLines debug;
  EXPECT_EQ(fileops::RecoverInstallation(Files(), at.dir.Folder(), debug), RecoveryOutcome::Completed);
  EXPECT_EQ(Product(at.dir.path()), (Tree{{"Quarvo.exe", "new product"},
                                          {"readme.txt", "new readme"},
                                          {"plugins", "<folder>"},
                                          {"plugins/x.dll", "new x"},
                                          {"z.txt", "new z"}}));
  EXPECT_EQ(debug.lines, std::vector<std::string>{"[Quarvo] InstallJournal Completed:4"});
}

// A record cut short at the end was being written when the process died: the
// step it announces never began, and the journal is followed without it.
TEST(Recovery, ARecordCutShortAtTheEndIsLeftOut) {
  struct Case {
    const char* what;
    JournalPhase written;
    std::size_t cut;  // bytes cut from the end
    Tree product;
  };
  const Case cases[] = {
      // Without its plan, nothing had moved: the backups are not the
      // journal's, and stay with everything else.
      {"the plan",
       JournalPhase::Moving,
       3,
       {{"Quarvo.exe", "new product"},
        {"Quarvo.exe.sutmp", "old product"},
        {"readme.txt.sutmp", "old readme"},
        {"plugins", "<folder>"},
        {"plugins/x.dll", "new x"},
        {"z.txt", "old z"}}},
      {"the commit", JournalPhase::Committed, 1, kRolledBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Interrupted at;
    at.state.phase = c.written;
    auto bytes = fileops::EncodeJournal(at.state);
    bytes.resize(bytes.size() - c.cut);
    at.Write(bytes);
    DebugLines debug;
    EXPECT_EQ(fileops::RecoverInstallation(Files(), at.dir.Folder(), debug), RecoveryOutcome::RolledBack);
    EXPECT_EQ(Product(at.dir.path()), c.product);
  }
  // The header itself cut short: nothing had begun.
  TempDir dir;
  MakeTree(dir.path(), {{"QVOInstall.journal", "KVJ"}, {"install/a.txt", "staged"}, {"a.txt", "old"}});
  DebugLines debug;
  EXPECT_EQ(fileops::RecoverInstallation(Files(), dir.Folder(), debug), RecoveryOutcome::RolledBack);
  EXPECT_EQ(Product(dir.path()), (Tree{{"a.txt", "old"}}));
}

// Damaged or foreign: set aside under another name, never followed. Each case
// would, if followed, move a file of the product or one outside it.
TEST(Recovery, ADamagedOrForeignJournalIsSetAsideAndNeverFollowed) {
  auto encoded = [](std::vector<JournalEntry> entries, JournalPhase phase = JournalPhase::Moving) {
    return fileops::EncodeJournal({phase, {{}, std::move(entries)}});
  };
  auto flipped = [&](std::size_t fromEnd) {
    auto bytes = encoded({{u"Quarvo.exe", true}}, JournalPhase::Committed);
    bytes[bytes.size() - fromEnd] ^= 0x20;
    return bytes;
  };
  auto version2 = encoded({{u"Quarvo.exe", true}});
  version2[8] = 2;
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', '!'};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> journal;
    const char* why;
  };
  const Case cases[] = {
      {"foreign bytes", text, "not an installation journal"},
      {"another version", version2, "unknown version"},
      // The plan's last name byte, with the commit record after it.
      {"a damaged plan before the commit", flipped(14), "checksum mismatch"},
      {"a climb out", encoded({{u"..\\outside\\a.txt", true}}), "bad record"},
      {"an absolute path", encoded({{u"C:\\outside\\a.txt", true}}), "bad record"},
      {"a leading backslash", encoded({{u"\\Quarvo.exe", true}}), "bad record"},
      {"a device", encoded({{u"CON", true}}), "bad record"},
      {"a stream", encoded({{u"Quarvo.exe:x", true}}), "bad record"},
      {"a trailing dot", encoded({{u"Quarvo.exe.", true}}), "bad record"},
      {"an empty name", encoded({{u"", true}}), "bad record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path base = root.path() / "product";
    MakeTree(root.path() / "outside", {{"a.txt", "outside"}, {"a.txt.sutmp", "planted"}});
    MakeTree(base, {{"Quarvo.exe", "current"}, {"Quarvo.exe.sutmp", "planted"}, {"install/x.txt", "staged"}});
    WriteFile(base / "QVOInstall.journal", std::string(c.journal.begin(), c.journal.end()));
    const Tree outside = TreeOf(root.path() / "outside");
    DebugLines debug;
    EXPECT_EQ(fileops::RecoverInstallation(Files(), U16(base) + u"\\", debug), RecoveryOutcome::SetAside);
    EXPECT_EQ(TreeOf(root.path() / "outside"), outside);
    EXPECT_EQ(TreeOf(base), (Tree{{"Quarvo.exe", "current"},
                                  {"Quarvo.exe.sutmp", "planted"},
                                  {"install", "<folder>"},
                                  {"install/x.txt", "staged"},
                                  {"QVOInstall.journal.damaged", std::string(c.journal.begin(), c.journal.end())}}));
    EXPECT_EQ(debug.lines, std::vector<std::string>{std::string("[Quarvo] InstallJournal SetAside:") + c.why});
  }
}

TEST(Recovery, NothingOnAWayThroughALinkIsTouched) {
  TempDir root;
  const fs::path base = root.path() / "product";
  MakeTree(root.path() / "outside", {{"a.txt", "outside new"}, {"a.txt.sutmp", "outside old"}});
  const Tree outside = TreeOf(root.path() / "outside");
  MakeTree(base, {{"b.txt", "new b"}, {"b.txt.sutmp", "old b"}});
  if (!MakeLink(base / "sub", root.path() / "outside", true)) {
    std::cout << "  no folder links on this system, test skipped\n";
    return;
  }
  const auto journal =
      fileops::EncodeJournal({JournalPhase::Moving, {{u"sub"}, {{u"b.txt", true}, {u"sub\\a.txt", true}}}});
  WriteFile(base / "QVOInstall.journal", std::string(journal.begin(), journal.end()));
  DebugLines debug;
  EXPECT_EQ(fileops::RecoverInstallation(Files(), U16(base), debug), RecoveryOutcome::Left);
  EXPECT_EQ(TreeOf(root.path() / "outside"), outside);
  // What lies outside links is still restored; the journal stays for the
  // file it could not reach.
  EXPECT_EQ(ReadFile(base / "b.txt"), "old b");
  EXPECT_TRUE(fs::exists(base / "QVOInstall.journal"));
  RemoveLink(base / "sub");
}

TEST(InstallPackage, InstallsNothingWhileAJournalOfAnEarlierRunIsThere) {
  Interrupted at;
  at.Write(fileops::EncodeJournal(at.state));
  WriteFile(at.dir.path() / "QVOInstall.data", Package({{"Quarvo.exe", "newer product"}}));
  const Tree before = TreeOf(at.dir.path());
  EXPECT_EQ(fileops::InstallPackage(Files(), at.dir.Folder()), fileops::InstallOutcome::RolledBack);
  EXPECT_EQ(TreeOf(at.dir.path()), before);
}

// A backup without its file is what a run that died between its two moves
// left: the only copy of the file. It takes its name back before the
// installation replaces it, so a rollback gives it back too.
TEST(InstallPackage, ABackupWithoutItsFileIsNeverDeleted) {
  for (const bool rollBack : {false, true}) {
    SCOPED_TRACE(rollBack ? "rolled back" : "installed");
    TempDir dir;
    const std::string package = Package({{"a.txt", "new a"}, {"b.txt", "new b"}, {"zz/c.txt", "new c"}});
    MakeTree(dir.path(), {{"a.txt.sutmp", "only copy of a"},
                          {"b.txt", "old b"},
                          {"b.txt.sutmp", "older b"},
                          {"QVOInstall.data", package}});
    const auto outcome = fileops::InstallPackage(Files(), dir.Folder(), [&](std::string_view step) {
      // Something takes the name of the new file once the plan is made: it
      // cannot be placed, and the installation rolls back.
      if (rollBack && step == "planned") WriteFile(dir.path() / "zz" / "c.txt", "someone else's");
    });
    if (rollBack) {
      EXPECT_EQ(outcome, fileops::InstallOutcome::RolledBack);
      EXPECT_EQ(Product(dir.path()), (Tree{{"a.txt", "only copy of a"},
                                           {"b.txt", "old b"},
                                           {"zz", "<folder>"},
                                           {"zz/c.txt", "someone else's"},
                                           {"QVOInstall.data", package}}));
    } else {
      EXPECT_EQ(outcome, fileops::InstallOutcome::Installed);
      EXPECT_EQ(Product(dir.path()),
                (Tree{{"a.txt", "new a"}, {"b.txt", "new b"}, {"zz", "<folder>"}, {"zz/c.txt", "new c"}}));
    }
  }
}

}  // namespace
}  // namespace kivrun::testing
