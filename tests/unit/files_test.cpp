// The real file layer of this platform: reads match what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::os {
namespace {

TEST(ReadableFile, ReadsBackTheWholeFile) {
  FileSystem& files = SystemPlatform().files;
  const std::u16string path = u"kivrun-read-test.bin";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    files.WriteWhole(path, bytes);
    {
      const auto file = files.Open(path);
      EXPECT_EQ(file->Size(), size);
      std::vector<std::uint8_t> read(size);
      file->ReadAt(0, read);
      EXPECT_EQ(read, bytes) << size;
      std::uint8_t past = 0;
      EXPECT_THROW(file->ReadAt(size, std::span(&past, 1)), Error) << size;
    }
    EXPECT_TRUE(files.Delete(path));
  }
  EXPECT_THROW(files.Open(u"kivrun-no-such-file.bin"), Error);
}

// A kept partial download is cut back or emptied through its held handle, and
// the next write lands where the cut left the file, whatever was read since.
TEST(ExclusiveFile, SetSizeCutsTheFileAndMovesTheNextWrite) {
  FileSystem& files = SystemPlatform().files;
  const std::u16string path = u"kivrun-setsize-test.bin";
  const auto bytes = [](const char* s) { return std::span(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); };
  const auto contents = [&](ExclusiveFile& file) {
    std::vector<std::uint8_t> read(static_cast<std::size_t>(file.Size()));
    file.ReadAt(0, read);
    return std::string(read.begin(), read.end());
  };
  {
    const auto file = files.CreateExclusive(path);
    file->Write(bytes("abcdef"));
    file->SetSize(3);
    EXPECT_EQ(contents(*file), "abc");
    file->Write(bytes("XY"));
    EXPECT_EQ(contents(*file), "abcXY");
    file->SetSize(0);
    file->Write(bytes("z"));
    EXPECT_EQ(contents(*file), "z");
  }
  EXPECT_TRUE(files.Delete(path));
}

}  // namespace
}  // namespace kivrun::os
