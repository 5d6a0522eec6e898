// The real file system with single operations overridable, so a test can make
// one call fail the way a system would (a refused rename, an OEM code page
// that rejects a byte) and leave the rest real.
#pragma once

#include "platform/os/os.h"

namespace kivrun::testing {

class ForwardingFileSystem : public os::FileSystem {
 public:
  explicit ForwardingFileSystem(os::FileSystem& inner) : inner_(inner) {}

  bool Delete(const std::u16string& path) override { return inner_.Delete(path); }
  bool RemoveDir(const std::u16string& path) override { return inner_.RemoveDir(path); }
  bool Rename(const std::u16string& from, const std::u16string& to) override { return inner_.Rename(from, to); }
  bool MakeDir(const std::u16string& path) override { return inner_.MakeDir(path); }
  std::uint32_t Attributes(const std::u16string& path) override { return inner_.Attributes(path); }
  bool SetAttributes(const std::u16string& path, std::uint32_t attributes) override {
    return inner_.SetAttributes(path, attributes);
  }
  bool List(const std::u16string& folder, const std::u16string& pattern, std::vector<os::DirEntry>& entries) override {
    return inner_.List(folder, pattern, entries);
  }
  bool SetModifiedTime(const std::u16string& path, const os::LocalTime& time) override {
    return inner_.SetModifiedTime(path, time);
  }
  bool OemToUtf16(std::string_view bytes, std::u16string& text) override { return inner_.OemToUtf16(bytes, text); }
  std::unique_ptr<os::WritableFile> Create(const std::u16string& path) override { return inner_.Create(path); }
  std::unique_ptr<os::ReadableFile> Open(const std::u16string& path) override { return inner_.Open(path); }
  std::unique_ptr<os::ExclusiveFile> CreateExclusive(const std::u16string& path) override {
    return inner_.CreateExclusive(path);
  }
  std::unique_ptr<os::ExclusiveFile> OpenExclusive(const std::u16string& path) override {
    return inner_.OpenExclusive(path);
  }

 private:
  os::FileSystem& inner_;
};

}  // namespace kivrun::testing
