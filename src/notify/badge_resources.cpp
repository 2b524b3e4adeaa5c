#include "notify/badge_resources.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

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
  std::mutex mutex;  // a face serves one call at a time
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

int32_t BadgeFont::ascender() const { return face_->face->ascender; }
int32_t BadgeFont::descender() const { return face_->face->descender; }
uint32_t BadgeFont::units_per_em() const { return face_->face->units_per_EM; }

uint32_t BadgeFont::glyph_index(char32_t c) const {
  std::lock_guard lock(face_->mutex);
  return FT_Get_Char_Index(face_->face, c);
}

int32_t BadgeFont::advance(uint32_t glyph) const {
  std::lock_guard lock(face_->mutex);
  if (FT_Load_Glyph(face_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) return 0;
  return static_cast<int32_t>(face_->face->glyph->metrics.horiAdvance);
}

int32_t BadgeFont::kerning(uint32_t left, uint32_t right) const {
  std::lock_guard lock(face_->mutex);
  if (!FT_HAS_KERNING(face_->face)) return 0;
  FT_Vector k{};
  if (FT_Get_Kerning(face_->face, left, right, FT_KERNING_UNSCALED, &k) != 0) return 0;
  return static_cast<int32_t>(k.x);
}

namespace {

// FreeType's outline walk into an OutlineSink; every contour is closed before the next begins
// and at the end.
struct BadgeOutlineWalk {
  OutlineSink* sink;
  bool open = false;
};

float badge_fx(FT_Pos v) { return static_cast<float>(v); }

int badge_walk_move(const FT_Vector* to, void* user) {
  auto* w = static_cast<BadgeOutlineWalk*>(user);
  if (w->open) w->sink->close();
  w->sink->move_to(badge_fx(to->x), badge_fx(to->y));
  w->open = true;
  return 0;
}
int badge_walk_line(const FT_Vector* to, void* user) {
  static_cast<BadgeOutlineWalk*>(user)->sink->line_to(badge_fx(to->x), badge_fx(to->y));
  return 0;
}
int badge_walk_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
  static_cast<BadgeOutlineWalk*>(user)->sink->quad_to(badge_fx(c->x), badge_fx(c->y), badge_fx(to->x),
                                                      badge_fx(to->y));
  return 0;
}
int badge_walk_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  static_cast<BadgeOutlineWalk*>(user)->sink->curve_to(badge_fx(c1->x), badge_fx(c1->y), badge_fx(c2->x),
                                                       badge_fx(c2->y), badge_fx(to->x), badge_fx(to->y));
  return 0;
}

}  // namespace

bool BadgeFont::outline(uint32_t glyph, OutlineSink& sink, GlyphBox* box) const {
  std::lock_guard lock(face_->mutex);
  if (FT_Load_Glyph(face_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) return false;
  FT_GlyphSlot slot = face_->face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0) return false;
  FT_BBox b{};
  FT_Outline_Get_CBox(&slot->outline, &b);
  if (box) *box = {static_cast<int32_t>(b.xMin), static_cast<int32_t>(b.yMin),
                   static_cast<int32_t>(b.xMax), static_cast<int32_t>(b.yMax)};
  FT_Outline_Funcs funcs{};
  funcs.move_to = badge_walk_move;
  funcs.line_to = badge_walk_line;
  funcs.conic_to = badge_walk_conic;
  funcs.cubic_to = badge_walk_cubic;
  BadgeOutlineWalk walk{&sink};
  if (FT_Outline_Decompose(&slot->outline, &funcs, &walk) != 0) return false;
  if (walk.open) sink.close();
  return true;
}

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
