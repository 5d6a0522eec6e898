// Fonts of the scene: font files from the system, rasterised by stb_truetype,
// with a fallback chain per family so Chinese text never shows as boxes.
//
//   FontFace    one face of a font file (a .ttf, or one member of a .ttc)
//   FontSource  where faces come from: GDI on Windows, font files elsewhere
//   Font        a fallback chain at one pixel size, with its glyph cache
//   FontLibrary the fonts a scene uses, made once per family and size
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivrun::scene {

// The scene's font-size rule: a text of size S is drawn with a font of
// round(max(S, 11)) - 3 points, at 96 pixels per inch.
int PointSizeFor(float sceneSize);
// Em height in whole pixels of a point size at 96 DPI, rounded as GDI rounds
// a negative font height.
int EmPixelsFor(int points);

class FontFace {
 public:
  // Parses face `index` of a font file (index 0 for a plain .ttf). Throws Error
  // when the bytes hold no such face.
  static std::shared_ptr<const FontFace> Load(std::shared_ptr<const std::vector<std::uint8_t>> file, int index,
                                              std::u16string name);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  const std::u16string& Name() const { return name_; }
  // The family and full names the face gives for Windows, in every language
  // it carries them (a Chinese face names itself in Chinese and English).
  std::vector<std::u16string> Names() const;
  // How many faces a font file holds: 1 for a plain file, n for a collection.
  static int FaceCount(const std::vector<std::uint8_t>& file);
  // 0 when the face has no glyph for the code point.
  int GlyphIndex(char32_t codePoint) const;
  float ScaleForEmPixels(int emPixels) const;
  // Unscaled font units. Ascent and descent are the face's Windows metrics
  // (what GDI uses for a line), descent positive.
  int Ascent() const { return ascent_; }
  int Descent() const { return descent_; }
  int AdvanceWidth(int glyph) const;

  struct GlyphBitmap {
    int width = 0;
    int height = 0;
    int left = 0;  // from the pen position
    int top = 0;   // from the baseline, negative upwards
    std::vector<std::uint8_t> coverage;
  };
  GlyphBitmap Rasterize(int glyph, float scale) const;

 private:
  struct Impl;
  FontFace(std::shared_ptr<const std::vector<std::uint8_t>> file, std::u16string name);

  std::shared_ptr<const std::vector<std::uint8_t>> file_;
  std::u16string name_;
  std::unique_ptr<Impl> impl_;
  int ascent_ = 0;
  int descent_ = 0;
};

using FaceChain = std::vector<std::shared_ptr<const FontFace>>;

class FontSource {
 public:
  virtual ~FontSource() = default;
  // Faces to try for text in `family`, best first: the family itself (or what
  // the system substitutes for it), then faces that hold CJK glyphs. Never
  // empty; throws Error when the system has no usable font at all.
  virtual FaceChain Faces(std::u16string_view family) = 0;
};

// The system's fonts: GDI on Windows, the installed font files elsewhere.
FontSource& SystemFontSource();

class Font {
 public:
  Font(FaceChain chain, int emPixels);

  struct Mapped {
    const FontFace* face = nullptr;
    int glyph = 0;  // 0 with the first face: no face has the character
    int advance = 0;
  };
  // The first face of the chain that has the character, with its advance in
  // whole pixels (as GDI advances a pen).
  Mapped Map(char32_t codePoint);
  int EmPixels() const { return emPixels_; }
  int Ascent() const { return ascent_; }
  int LineHeight() const { return lineHeight_; }
  // Cached: a glyph is rasterised once for the life of the font.
  const FontFace::GlyphBitmap& Glyph(const FontFace* face, int glyph);

 private:
  FaceChain chain_;
  int emPixels_;
  int ascent_ = 0;
  int lineHeight_ = 0;
  std::map<char32_t, Mapped> mapped_;
  std::map<std::pair<const FontFace*, int>, FontFace::GlyphBitmap> glyphs_;
};

class FontLibrary {
 public:
  explicit FontLibrary(FontSource& source) : source_(source) {}
  // The font for a family at a scene size (the size rule applied).
  Font& Get(const std::u16string& family, float sceneSize);

 private:
  FontSource& source_;
  std::map<std::u16string, FaceChain> chains_;
  std::map<std::pair<std::u16string, int>, std::unique_ptr<Font>> fonts_;
};

}  // namespace kivrun::scene
