// The real file layer of this platform: reads match what was written.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivrun::os
