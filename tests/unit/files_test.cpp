// The real file layer of this platform: mapped reads match what was written.
#include <gtest/gtest.h>

#include <vector>

#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::os {
namespace {

TEST(ReadableFile, MapShowsTheWholeFile) {
  FileSystem& files = SystemPlatform().files;
  const std::u16string path = u"kivrun-map-test.bin";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    files.WriteWhole(path, bytes);
    {
      const auto file = files.Open(path);
      const auto view = file->Map();
      EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), bytes) << size;
    }
    EXPECT_TRUE(files.Delete(path));
  }
  EXPECT_THROW(files.Open(u"kivrun-no-such-file.bin"), Error);
}

}  // namespace
}  // namespace kivrun::os
