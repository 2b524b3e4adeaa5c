#pragma once
// What the unread badge draws with, prepared once at start-up by the setup hook: the tray's
// base icon (the default window icon's pixels) and the font of the badge digits (the first
// usable system font, parsed). Both are once-set: the first store wins and a later one is
// dropped; once set, they are safe to read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vedur::notify {

// RGBA pixels, 4 bytes a pixel, rows top to bottom.
struct BaseTrayIcon {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Where a glyph outline walk goes: points in font units, y pointing up. Each contour starts
// with move_to and ends with close.
class OutlineSink {
 public:
  virtual ~OutlineSink() = default;
  virtual void move_to(float x, float y) = 0;
  virtual void line_to(float x, float y) = 0;
  virtual void quad_to(float x1, float y1, float x, float y) = 0;
  virtual void curve_to(float x1, float y1, float x2, float y2, float x, float y) = 0;
  virtual void close() = 0;
};

// A glyph's bounding box in font units (y up).
struct GlyphBox {
  int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// A font file's bytes together with its first face (index 0), parsed by FreeType.
class BadgeFont {
 public:
  ~BadgeFont();
  BadgeFont(const BadgeFont&) = delete;
  BadgeFont& operator=(const BadgeFont&) = delete;

  // Parses `bytes` as a TrueType/OpenType font, face index 0. The error names what failed.
  static Result<std::shared_ptr<const BadgeFont>> parse(std::vector<uint8_t> bytes);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::string family() const;
  std::string style() const;
  uint32_t glyph_count() const;
  // Whether the face maps the character to a glyph of its own.
  bool has_glyph(char32_t c) const;

  // Metrics and outlines in font units. Safe from any thread (one walk at a time).
  int32_t ascender() const;
  int32_t descender() const;  // negative below the baseline
  uint32_t units_per_em() const;
  // The glyph of a character; 0 (the missing glyph) when the face has none.
  uint32_t glyph_index(char32_t c) const;
  // The horizontal advance of a glyph; 0 when it cannot be loaded.
  int32_t advance(uint32_t glyph) const;
  // The pair kerning of two glyphs from the font's kerning table; 0 without one.
  int32_t kerning(uint32_t left, uint32_t right) const;
  // Walks the glyph's outline into `sink` and gives its bounding box; false (nothing walked)
  // when the glyph has no outline or cannot be loaded.
  bool outline(uint32_t glyph, OutlineSink& sink, GlyphBox* box) const;

 private:
  struct Face;
  explicit BadgeFont(std::vector<uint8_t> bytes);
  std::vector<uint8_t> bytes_;
  std::unique_ptr<Face> face_;
};

// Stores the base icon; false when one was stored before (this one is dropped).
bool store_base_tray_icon(BaseTrayIcon icon);
// The stored base icon; null while unset.
std::shared_ptr<const BaseTrayIcon> base_tray_icon();

// Stores the badge font, or nothing (null) when no font could be loaded; false when a value was
// stored before (this one is dropped).
bool store_badge_font(std::shared_ptr<const BadgeFont> font);
// Whether a value (a font or nothing) was stored.
bool badge_font_stored();
// The stored font; null while unset or when nothing was stored.
std::shared_ptr<const BadgeFont> badge_font();

// Forgets both values. Tests only, while nothing reads them.
void reset_badge_resources_for_tests();

}  // namespace vedur::notify
