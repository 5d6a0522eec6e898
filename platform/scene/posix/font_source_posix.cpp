// Fonts away from Windows: the installed font files that stand in for the
// Windows families the window names. Used by the headless window on the
// build machine; WenQuanYi Micro Hei carries both Latin and CJK glyphs.
#include <fstream>
#include <map>
#include <mutex>

#include "platform/os/error.h"
#include "platform/os/text.h"
#include "platform/scene/font.h"

namespace kivrun::scene {
namespace {

constexpr char kCjkFile[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
constexpr char kLatinFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Font files are not user input, but a broken link or a stray huge file must
// not take the process down.
constexpr std::streamoff kMaxFontFile = 64 << 20;

class FileFontSource final : public FontSource {
 public:
  FaceChain Faces(std::u16string_view family) override {
    std::lock_guard lock(mutex_);
    FaceChain chain;
    auto add = [&](const char* path) {
      if (auto face = Face(path)) {
        for (const auto& f : chain) {
          if (f == face) return;
        }
        chain.push_back(face);
      }
    };
    // Tahoma's metrics are closest to DejaVu Sans among the fonts installed
    // here; every other family is drawn with the CJK face.
    if (family == u"Tahoma") add(kLatinFile);
    add(kCjkFile);
    add(kLatinFile);
    if (chain.empty()) throw Error(u"no font for " + std::u16string(family));
    return chain;
  }

 private:
  std::shared_ptr<const FontFace> Face(const char* path) {
    auto it = faces_.find(path);
    if (it != faces_.end()) return it->second;
    std::shared_ptr<const FontFace> face;
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size > 0 && size <= kMaxFontFile) {
      in.seekg(0);
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
      if (in.read(reinterpret_cast<char*>(bytes->data()), size)) {
        try {
          face = FontFace::Load(bytes, 0, os::Utf8ToUtf16(path));
        } catch (const Error&) {
          face = nullptr;
        }
      }
    }
    faces_.emplace(path, face);
    return face;
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const FontFace>> faces_;
};

}  // namespace

FontSource& SystemFontSource() {
  static FileFontSource source;
  return source;
}

}  // namespace kivrun::scene
