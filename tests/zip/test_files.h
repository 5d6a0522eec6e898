// Real files for the extraction and replacement tests: a temporary folder per
// test, whole-file reads and writes, and a tree as a comparable map.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "platform/os/os.h"

namespace kivrun::testing {

namespace fs = std::filesystem;

// One read of the whole file: a character at a time is slow enough in a debug
// build to dominate a test that compares megabytes.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A tree by relative path with '/' separators (UTF-8): a file maps to its
// content, a folder to "<folder>", a symbolic link (never followed) to "<link>".
using Tree = std::map<std::string, std::string>;

inline os::FileSystem& Files() { return os::SystemPlatform().files; }

// Every file and folder under root, as a Tree.
inline Tree TreeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::u8string rel = item.path().lexically_relative(root).generic_u8string();
    std::string key(rel.begin(), rel.end());
    tree[key] = item.is_symlink()     ? std::string("<link>")
                : item.is_directory() ? std::string("<folder>")
                                      : ReadFile(item.path());
  }
  return tree;
}

inline std::u16string U16(const fs::path& path) { return path.u16string(); }

// Creates tree under root.
inline void MakeTree(const fs::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    if (content == "<folder>") {
      fs::create_directories(root / path);
    } else {
      WriteFile(root / path, content);
    }
  }
}

// A fresh folder under the system's temporary folder, removed at the end with
// whatever the test left in it (read-only files included).
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kivrun-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    for (const auto& item : fs::recursive_directory_iterator(path_, ignored)) {
      fs::permissions(item.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // The folder as the routines take it, with a trailing backslash.
  std::u16string Folder() const { return path_.u16string() + u"\\"; }

 private:
  fs::path path_;
};

}  // namespace kivrun::testing
