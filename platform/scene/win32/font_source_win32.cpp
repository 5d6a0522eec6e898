// Fonts on Windows: GDI picks the face for a family name, as it would for a
// GDI program, and hands over the face's file bytes (GetFontData), which
// stb_truetype then renders. Letting the font mapper choose keeps the
// system's substitutions: under Wine a request for Microsoft YaHei with the
// GB2312 character set lands on an installed CJK font such as WenQuanYi.
#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/os/error.h"
#include "platform/os/win32/handle.h"
#include "platform/scene/win32/gdi_handles.h"
#include "platform/scene/font.h"

namespace kivrun::scene {
namespace {

// A selected font must be deselected before the font is deleted.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), old_(::SelectObject(dc, object)) {}
  ~Selection() { ::SelectObject(dc_, old_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

constexpr DWORD kCollectionTag = 0x66637474;  // 'ttcf' as GetFontData wants it (bytes reversed)
// System fonts are a few MB; CJK collections reach some 30 MB.
constexpr DWORD kMaxFontData = 64u << 20;

// Families that name a Chinese font are asked for with the Chinese character
// set: the font mapper weighs the character set above the name, which is what
// makes a substitute with CJK glyphs come back when the family is missing.
bool IsChineseFamily(std::u16string_view family) {
  for (char16_t c : family) {
    if (c >= 0x80) return true;
  }
  return family == u"Microsoft YaHei" || family == u"SimSun" || family == u"SimHei";
}

// Where the fallback chain goes after the family itself.
constexpr const char16_t* kCjkFallbacks[] = {u"\u5FAE\u8F6F\u96C5\u9ED1" /* Microsoft YaHei */, u"SimSun",
                                             u"WenQuanYi Micro Hei"};

class GdiFontSource final : public FontSource {
 public:
  FaceChain Faces(std::u16string_view family) override {
    std::lock_guard lock(mutex_);
    FaceChain chain;
    auto add = [&](std::u16string_view name) {
      auto face = Request(name, IsChineseFamily(name) ? GB2312_CHARSET : DEFAULT_CHARSET);
      if (!face) return;
      for (const auto& f : chain) {
        if (f == face) return;
      }
      chain.push_back(std::move(face));
    };
    add(family);
    for (const char16_t* name : kCjkFallbacks) add(name);
    if (chain.empty()) throw Error(u"no TrueType font for " + std::u16string(family));
    return chain;
  }

 private:
  std::shared_ptr<const FontFace> Request(std::u16string_view family, BYTE charset) {
    win32::MemoryDc dc(::CreateCompatibleDC(nullptr));
    if (!dc) return nullptr;
    LOGFONTW lf{};
    lf.lfHeight = -16;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = charset;
    // Only TrueType/OpenType faces have the data stb_truetype renders.
    lf.lfOutPrecision = OUT_TT_ONLY_PRECIS;
    lf.lfQuality = CLEARTYPE_QUALITY;
    const std::size_t n = std::min(family.size(), std::size_t{LF_FACESIZE - 1});
    for (std::size_t i = 0; i < n; ++i) lf.lfFaceName[i] = static_cast<wchar_t>(family[i]);
    win32::Font font(::CreateFontIndirectW(&lf));
    if (!font) return nullptr;
    Selection selection(dc.get(), font.get());

    wchar_t faceName[LF_FACESIZE] = {};
    const int faceLength = ::GetTextFaceW(dc.get(), LF_FACESIZE, faceName);
    const std::u16string chosen = faceLength > 0 ? os::win32::U(faceName) : std::u16string(family);
    if (auto it = faces_.find(chosen); it != faces_.end()) return it->second;

    bool collection = true;
    DWORD size = ::GetFontData(dc.get(), kCollectionTag, 0, nullptr, 0);
    if (size == GDI_ERROR) {
      collection = false;
      size = ::GetFontData(dc.get(), 0, 0, nullptr, 0);
    }
    std::shared_ptr<const FontFace> face;
    if (size != GDI_ERROR && size >= 12 && size <= kMaxFontData) {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
      if (::GetFontData(dc.get(), collection ? kCollectionTag : 0, 0, bytes->data(), size) == size) {
        const int index = collection ? SelectedIndex(dc.get(), bytes, chosen) : 0;
        try {
          face = FontFace::Load(bytes, index, chosen);
        } catch (const Error&) {
          face = nullptr;
        }
      }
    }
    faces_.emplace(chosen, face);
    return face;
  }

  // Which member of a collection GDI selected. Windows hands out the selected
  // member's table directory as table 0 (its table offsets differ from every
  // other member's), so it is found by comparing directories; Wine hands out
  // the file's start instead, so the member is then found by the face name
  // GDI reports.
  static int SelectedIndex(HDC dc, const std::shared_ptr<const std::vector<std::uint8_t>>& bytes,
                           const std::u16string& faceName) {
    const std::vector<std::uint8_t>& file = *bytes;
    const int count = FontFace::FaceCount(file);
    std::uint8_t head[12] = {};
    if (::GetFontData(dc, 0, 0, head, sizeof head) == sizeof head && !(head[0] == 't' && head[1] == 't')) {
      std::vector<std::uint8_t> directory(12 + 16 * static_cast<std::size_t>((head[4] << 8) | head[5]));
      const auto length = static_cast<DWORD>(directory.size());
      if (::GetFontData(dc, 0, 0, directory.data(), length) == length) {
        for (int i = 0; i < count; ++i) {
          const std::size_t at = 12 + static_cast<std::size_t>(i) * 4;
          if (at + 4 > file.size()) break;
          const std::size_t offset = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                                     (std::size_t{file[at + 2]} << 8) | file[at + 3];
          if (offset <= file.size() && file.size() - offset >= directory.size() &&
              std::equal(directory.begin(), directory.end(), file.begin() + static_cast<std::ptrdiff_t>(offset))) {
            return i;
          }
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      try {
        for (const auto& name : FontFace::Load(bytes, i, faceName)->Names()) {
          if (name == faceName) return i;
        }
      } catch (const Error&) {
      }
    }
    return 0;
  }

  std::mutex mutex_;
  std::map<std::u16string, std::shared_ptr<const FontFace>> faces_;
};

}  // namespace

FontSource& SystemFontSource() {
  static GdiFontSource source;
  return source;
}

}  // namespace kivrun::scene
