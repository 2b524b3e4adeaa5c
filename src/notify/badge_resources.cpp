#include "notify/badge_resources.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>

namespace vedur::notify {

namespace {

// A value set at most once; later stores are dropped.
template <class T>
class OnceSet {
 public:
  bool store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    if (set_) return false;
    value_ = std::move(value);
    set_ = true;
    return true;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::shared_ptr<const T> value_;
};

OnceSet<BaseTrayIcon>& icon_cell() {
  static auto* cell = new OnceSet<BaseTrayIcon>();
  return *cell;
}

OnceSet<BadgeFont>& font_cell() {
  static auto* cell = new OnceSet<BadgeFont>();
  return *cell;
}

}  // namespace

// Each font has a library of its own, so fonts can be used from different threads.
struct BadgeFont::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

BadgeFont::BadgeFont(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), face_(std::make_unique<Face>()) {}
BadgeFont::~BadgeFont() = default;

Result<std::shared_ptr<const BadgeFont>> BadgeFont::parse(std::vector<uint8_t> bytes) {
  std::shared_ptr<BadgeFont> font(new BadgeFont(std::move(bytes)));
  if (FT_Error e = FT_Init_FreeType(&font->face_->library); e != 0) {
    return Errf("FT_Init_FreeType failed ({})", e);
  }
  // FreeType reads the bytes in place; they live as long as the face.
  if (FT_Error e = FT_New_Memory_Face(font->face_->library, font->bytes_.data(),
                                      static_cast<FT_Long>(font->bytes_.size()), 0, &font->face_->face);
      e != 0) {
    font->face_->face = nullptr;
    return Errf("not a TrueType/OpenType font (FreeType error {})", e);
  }
  return std::shared_ptr<const BadgeFont>(std::move(font));
}

std::string BadgeFont::family() const {
  return face_->face->family_name ? face_->face->family_name : "";
}

std::string BadgeFont::style() const { return face_->face->style_name ? face_->face->style_name : ""; }

uint32_t BadgeFont::glyph_count() const { return static_cast<uint32_t>(face_->face->num_glyphs); }

bool BadgeFont::has_glyph(char32_t c) const { return FT_Get_Char_Index(face_->face, c) != 0; }

bool store_base_tray_icon(BaseTrayIcon icon) {
  return icon_cell().store(std::make_shared<const BaseTrayIcon>(std::move(icon)));
}

std::shared_ptr<const BaseTrayIcon> base_tray_icon() { return icon_cell().get(); }

bool store_badge_font(std::shared_ptr<const BadgeFont> font) { return font_cell().store(std::move(font)); }

bool badge_font_stored() { return font_cell().is_set(); }

std::shared_ptr<const BadgeFont> badge_font() { return font_cell().get(); }

void reset_badge_resources_for_tests() {
  icon_cell().reset();
  font_cell().reset();
}

}  // namespace vedur::notify
