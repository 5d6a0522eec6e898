/*
 * Loads font faces from shared file bytes with stb_truetype, reading the table directory, OS/2 and
 * name tables directly for what stb does not expose, and builds sized fonts on them. Load parses
 * one face, taking line metrics from the OS/2 table when it can and from stb's vertical metrics
 * otherwise. A Font holds a fallback chain at one em size and caches both character-to-glyph
 * mappings and rasterised glyphs. FontLibrary asks its FontSource for a chain once per family and
 * makes one Font per family and em size; the chains' shared pointers keep faces alive for the raw
 * pointers those caches key on.
 */
#include "platform/scene/font.h"

#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/os/error.h"

namespace kivrun::scene {

int PointSizeFor(float sceneSize) {
  // Size 14 gives 14 - 3 = 11 points; size 8 is raised to 11 first and gives 8; size 14.5 rounds
  // half away to 15 and gives 12.
  return static_cast<int>(std::lround(std::max(sceneSize, 11.0f))) - 3;
}

// Adding 36, half of 72, before the truncating division rounds half up for non-negative points: 11
// points is 1092 / 72 = 15 pixels, and 8 points is 804 / 72 = 11.
int EmPixelsFor(int points) {
  // MulDiv(points, 96, 72), which rounds half away from zero.
  return (points * 96 + 36) / 72;
}

struct FontFace::Impl {
  stbtt_fontinfo info{};
};

namespace {

// These index the vector unchecked, so callers check bounds before each read.
std::uint16_t BigEndian16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t BigEndian32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// usWinAscent and usWinDescent of the face's OS/2 table: GDI's line is made of
// these, so lines come out as tall as they would in a GDI program. False when
// the table is missing or cut short.
bool WinMetrics(const std::vector<std::uint8_t>& file, std::size_t faceStart, int& ascent, int& descent) {
  // The 12-byte directory header holds the table count at offset 4, and 16-byte records follow it:
  // tag, checksum, offset, length.
  if (faceStart + 12 > file.size()) return false;
  const std::size_t tables = BigEndian16(file, faceStart + 4);
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t record = faceStart + 12 + i * 16;
    if (record + 16 > file.size()) return false;
    if (BigEndian32(file, record) != 0x4F532F32u) continue;  // 'OS/2'
    const std::size_t at = BigEndian32(file, record + 8);
    const std::size_t length = BigEndian32(file, record + 12);
    // Both fields end at byte 78 of the table; comparing against size minus `at` avoids
    // overflowing `at + 78`.
    if (length < 78 || at > file.size() || file.size() - at < 78) return false;
    ascent = BigEndian16(file, at + 74);
    descent = BigEndian16(file, at + 76);
    // A zero ascent counts as missing, so Load falls back to stb's metrics.
    return ascent > 0;
  }
  return false;
}

}  // namespace

FontFace::FontFace(std::shared_ptr<const std::vector<std::uint8_t>> file, std::u16string name)
    : file_(std::move(file)), name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

FontFace::~FontFace() = default;

std::shared_ptr<const FontFace> FontFace::Load(std::shared_ptr<const std::vector<std::uint8_t>> file, int index,
                                               std::u16string name) {
  if (!file || file->size() < 12 || file->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error(u"font " + name + u": not a font file");
  }
  // A plain new is needed because the constructor is private. The face keeps its own shared
  // pointer to the bytes, which stb's info points into, so they outlive it.
  std::shared_ptr<FontFace> face(new FontFace(file, std::move(name)));
  // stb returns a negative offset for an index beyond the collection; the 12-byte check keeps the
  // directory header inside the file.
  const int offset = stbtt_GetFontOffsetForIndex(file->data(), index);
  if (offset < 0 || static_cast<std::size_t>(offset) + 12 > file->size() ||
      !stbtt_InitFont(&face->impl_->info, file->data(), offset)) {
    throw Error(u"font " + face->name_ + u": no usable face");
  }
  if (!WinMetrics(*file, static_cast<std::size_t>(offset), face->ascent_, face->descent_)) {
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&face->impl_->info, &ascent, &descent, &gap);
    face->ascent_ = ascent;
    // stb reports descent as negative; it is stored positive like the Windows value.
    face->descent_ = -descent;
  }
  return face;
}

std::vector<std::u16string> FontFace::Names() const {
  const std::vector<std::uint8_t>& b = *file_;
  std::vector<std::u16string> names;
  const std::size_t faceStart = static_cast<std::size_t>(impl_->info.fontstart);
  // Load checked that the directory header fits, so this read is in bounds.
  const std::size_t tables = BigEndian16(b, faceStart + 4);
  std::size_t at = 0, size = 0;
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t record = faceStart + 12 + i * 16;
    if (record + 16 > b.size()) return names;
    if (BigEndian32(b, record) == 0x6E616D65u) {  // 'name'
      at = BigEndian32(b, record + 8);
      size = BigEndian32(b, record + 12);
      break;
    }
  }
  // A size left at 0 means no 'name' table; under 6 bytes the header of format, count and string
  // offset cannot fit.
  if (size < 6 || at > b.size() || b.size() - at < size) return names;
  const std::size_t count = BigEndian16(b, at + 2);
  const std::size_t strings = at + BigEndian16(b, at + 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = at + 6 + i * 12;
    // A record past the table's declared size ends the walk rather than reading beyond it.
    if (r + 12 > at + size) break;
    const std::uint16_t platform = BigEndian16(b, r), nameId = BigEndian16(b, r + 6);
    // Windows platform, UTF-16BE; family (1), full name (4), typographic family (16).
    if (platform != 3 || (nameId != 1 && nameId != 4 && nameId != 16)) continue;
    const std::size_t bytes = BigEndian16(b, r + 8), offset = strings + BigEndian16(b, r + 10);
    // A string lying outside the file is skipped; the other names are still returned.
    if (offset > b.size() || b.size() - offset < bytes) continue;
    std::u16string name;
    // Bytes are read as UTF-16BE pairs; an odd final byte is dropped, and surrogate pairs pass
    // through unchanged.
    for (std::size_t k = 0; k + 1 < bytes; k += 2) name.push_back(static_cast<char16_t>(BigEndian16(b, offset + k)));
    names.push_back(std::move(name));
  }
  return names;
}

int FontFace::FaceCount(const std::vector<std::uint8_t>& file) {
  // Too small or too large for stb's int offsets counts as no faces.
  if (file.size() < 12 || file.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  return stbtt_GetNumberOfFonts(file.data());
}

int FontFace::GlyphIndex(char32_t codePoint) const {
  return stbtt_FindGlyphIndex(&impl_->info, static_cast<int>(codePoint));
}

float FontFace::ScaleForEmPixels(int emPixels) const {
  return stbtt_ScaleForMappingEmToPixels(&impl_->info, static_cast<float>(emPixels));
}

int FontFace::AdvanceWidth(int glyph) const {
  int advance = 0, bearing = 0;
  stbtt_GetGlyphHMetrics(&impl_->info, glyph, &advance, &bearing);
  return advance;
}

FontFace::GlyphBitmap FontFace::Rasterize(int glyph, float scale) const {
  // A glyph larger than this is a broken font, not text of this window.
  constexpr int kMaxGlyphSide = 512;
  GlyphBitmap out;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  stbtt_GetGlyphBitmapBox(&impl_->info, glyph, scale, scale, &x0, &y0, &x1, &y1);
  // An empty box, as for a space, or one over 512 pixels a side yields a bitmap of width 0 with no
  // coverage.
  if (x1 <= x0 || y1 <= y0 || x1 - x0 > kMaxGlyphSide || y1 - y0 > kMaxGlyphSide) return out;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.left = x0;
  out.top = y0;
  // Both sides are at most 512, so the int product cannot overflow.
  out.coverage.resize(static_cast<std::size_t>(out.width * out.height));
  stbtt_MakeGlyphBitmap(&impl_->info, out.coverage.data(), out.width, out.height, out.width, scale, scale, glyph);
  return out;
}

Font::Font(FaceChain chain, int emPixels) : chain_(std::move(chain)), emPixels_(emPixels) {
  if (chain_.empty()) throw Error("no font");
  const FontFace& primary = *chain_.front();
  const float scale = primary.ScaleForEmPixels(emPixels);
  // Only the primary face sets the line, so fallback glyphs never change line height. With 2048
  // units per em at 15 pixels, an ascent of 2048 gives 15 and a descent of 512 gives 4 (3.75
  // rounded), a line of 19; the floor of 1 covers zero metrics.
  ascent_ = static_cast<int>(std::lround(static_cast<float>(primary.Ascent()) * scale));
  lineHeight_ = ascent_ + static_cast<int>(std::lround(static_cast<float>(primary.Descent()) * scale));
  lineHeight_ = std::max(lineHeight_, 1);
}

Font::Mapped Font::Map(char32_t codePoint) {
  if (auto it = mapped_.find(codePoint); it != mapped_.end()) return it->second;
  // A character no face holds maps to glyph 0 of the primary face, drawing that face's
  // missing-glyph shape.
  Mapped m{chain_.front().get(), 0, 0};
  for (const auto& face : chain_) {
    if (const int glyph = face->GlyphIndex(codePoint); glyph != 0) {
      m = {face.get(), glyph, 0};
      break;
    }
  }
  // Each face's own scale is used, since faces in a chain can differ in units per em.
  const float scale = m.face->ScaleForEmPixels(emPixels_);
  m.advance = static_cast<int>(std::lround(static_cast<float>(m.face->AdvanceWidth(m.glyph)) * scale));
  // Only characters that text actually holds are cached, so the map stays as
  // small as the texts shown.
  mapped_.emplace(codePoint, m);
  return m;
}

const FontFace::GlyphBitmap& Font::Glyph(const FontFace* face, int glyph) {
  const auto key = std::make_pair(face, glyph);
  auto it = glyphs_.find(key);
  // References returned stay valid: inserting into a std::map never moves existing entries.
  if (it == glyphs_.end()) it = glyphs_.emplace(key, face->Rasterize(glyph, face->ScaleForEmPixels(emPixels_))).first;
  return it->second;
}

Font& FontLibrary::Get(const std::u16string& family, float sceneSize) {
  const int em = EmPixelsFor(PointSizeFor(sceneSize));
  // Sizes 14 and 14.4 both give 15 em pixels and share one Font. operator[] inserts an empty entry
  // first; if Faces or the constructor throws, it stays empty and the next Get tries again.
  auto& font = fonts_[{family, em}];
  if (!font) {
    auto chain = chains_.find(family);
    if (chain == chains_.end()) chain = chains_.emplace(family, source_.Faces(family)).first;
    font = std::make_unique<Font>(chain->second, em);
  }
  return *font;
}

}  // namespace kivrun::scene
