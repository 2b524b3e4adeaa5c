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
