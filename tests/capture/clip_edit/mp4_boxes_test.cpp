#include "capture/clips/mp4_boxes.h"

#include <functional>

#include <gtest/gtest.h>

#include "capture/clip_edit/fmp4_builder.h"

namespace vedur::capture::clips {
namespace {

using fx::Buf;

struct HeaderCase {
  const char* name;
  Buf data;
  uint64_t pos;
  uint64_t end;  // UINT64_MAX: the buffer's length
  const char* error;  // null: success
  bool none;          // success with nothing
  uint64_t payload_start;
  uint64_t box_end;
};

TEST(Mp4BoxReader, HeaderTable) {
  const Buf sized16 = fx::cat({fx::u32(1), fx::text("free"), fx::u64(24), fx::zeros(8)});
  const std::vector<HeaderCase> cases = {
      {"empty range", fx::zeros(4), 4, UINT64_MAX, nullptr, true, 0, 0},
      {"pos past end", fx::zeros(4), 9, 4, nullptr, true, 0, 0},
      {"one byte left", fx::zeros(1), 0, UINT64_MAX, "truncated box header", false, 0, 0},
      {"seven bytes left", fx::zeros(7), 0, UINT64_MAX, "truncated box header", false, 0, 0},
      {"size 0 runs to buffer end", fx::cat({fx::u32(0), fx::text("mdat"), fx::zeros(5)}), 0, UINT64_MAX,
       nullptr, false, 8, 13},
      {"size 0 runs to parent end", fx::cat({fx::u32(0), fx::text("free"), fx::zeros(12)}), 0, 10, nullptr,
       false, 8, 10},
      {"size 1 with 64-bit size", sized16, 0, UINT64_MAX, nullptr, false, 16, 24},
      {"size 1 below 16", fx::cat({fx::u32(1), fx::text("free"), fx::u64(15), fx::zeros(8)}), 0, UINT64_MAX,
       "box overruns file", false, 0, 0},
      {"size 1 without its 64-bit field", fx::cat({fx::u32(1), fx::text("free"), fx::zeros(4)}), 0,
       UINT64_MAX, "unexpected end of file", false, 0, 0},
      {"size 1 of 2^64-1", fx::cat({fx::u32(1), fx::text("free"), fx::u64(UINT64_MAX)}), 0, UINT64_MAX,
       "box overruns file", false, 0, 0},
      {"size 2", fx::cat({fx::u32(2), fx::text("free")}), 0, UINT64_MAX, "box overruns file", false, 0, 0},
      {"size 7", fx::cat({fx::u32(7), fx::text("free")}), 0, UINT64_MAX, "box overruns file", false, 0, 0},
      {"size 8 is an empty box", fx::cat({fx::u32(8), fx::text("free")}), 0, UINT64_MAX, nullptr, false, 8, 8},
      {"overruns its range", fx::cat({fx::u32(16), fx::text("free"), fx::zeros(8)}), 0, 12,
       "box overruns file", false, 0, 0},
      {"overruns the buffer", fx::cat({fx::u32(17), fx::text("free"), fx::zeros(8)}), 0, UINT64_MAX,
       "box overruns file", false, 0, 0},
      {"second box", fx::cat({fx::box("free", fx::zeros(2)), fx::box("skip", fx::zeros(1))}), 10, UINT64_MAX,
       nullptr, false, 18, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t end = c.end == UINT64_MAX ? c.data.size() : c.end;
    auto got = read_box_header(c.data, c.pos, end);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.none) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->start, c.pos);
    EXPECT_EQ((*got)->payload_start, c.payload_start);
    EXPECT_EQ((*got)->end, c.box_end);
  }
}

TEST(Mp4BoxReader, FieldReadsStayInsideTheBuffer) {
  const Buf data = fx::cat({fx::u32(0x01020304), fx::u32(0x05060708)});
  EXPECT_EQ(*read_be_u32(data, 4), 0x05060708u);
  EXPECT_EQ(*read_be_u64(data, 0), 0x0102030405060708ull);
  for (uint64_t pos : {uint64_t{5}, uint64_t{8}, UINT64_MAX - 2, UINT64_MAX}) {
    EXPECT_EQ(read_be_u32(data, pos).error(), "unexpected end of file") << pos;
  }
  EXPECT_EQ(read_be_u64(data, 1).error(), "unexpected end of file");
  EXPECT_EQ(read_be_u64(data, UINT64_MAX - 4).error(), "unexpected end of file");
}

TEST(Mp4BoxReader, FindChildReturnsFirstOfTypeOrTheWalksError) {
  const Buf data = fx::cat({fx::box("free", {}), fx::box("trak", fx::u8(1)), fx::box("trak", fx::u8(2))});
  auto got = find_child_box(data, 0, data.size(), "trak");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->start, 8u);
  EXPECT_FALSE(*find_child_box(data, 0, data.size(), "moov"));
  const Buf broken = fx::cat({fx::box("free", {}), fx::u32(3), fx::text("trak")});
  EXPECT_EQ(find_child_box(broken, 0, broken.size(), "trak").error(), "box overruns file");
}

TEST(Mp4BoxReader, FindMoovTable) {
  const Buf moov = fx::box("moov", fx::box("free", {}));
  struct Case {
    const char* name;
    Buf data;
    int64_t at;  // -1: "no moov box"
  };
  const std::vector<Case> cases = {
      {"after ftyp", fx::cat({fx::ftyp(), moov}), 24},
      {"none", fx::cat({fx::ftyp(), fx::box("free", {})}), -1},
      {"an oversized box hides a later moov",
       fx::cat({fx::u32(4096), fx::text("free"), moov}), -1},
      // The clip list reads only the first 16 KiB: a moov cut there does not fit its buffer.
      {"moov past the read", [&] {
         Buf file = fx::cat({fx::ftyp(), fx::box("moov", fx::zeros(20000))});
         file.resize(16 * 1024);
         return file;
       }(), -1},
      {"first of two", fx::cat({moov, moov}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = find_moov(c.data);
    if (c.at < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "no moov box");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->start, static_cast<uint64_t>(c.at));
    }
  }
}

Buf trak_with(const Buf& tkhd, const Buf& mdhd, const Buf& hdlr, const Buf& stbl) {
  return fx::box("trak", {tkhd, fx::box("mdia", {mdhd, hdlr, fx::box("minf", {stbl})})});
}
Buf plain_trak(uint32_t id, std::string_view handler = "soun") {
  return trak_with(fx::tkhd(0, id, 0, 0, 0), fx::mdhd(0, 48000, 0),
                   fx::hdlr(handler, fx::text("T" + std::to_string(id))),
                   fx::stbl(fx::sample_entry("Opus", static_cast<uint8_t>(id))));
}

Result<std::vector<MoovTrack>> parse_file(const Buf& moov_payload) {
  const Buf file = fx::cat({fx::ftyp(), fx::box("moov", moov_payload)});
  auto moov = find_moov(file);
  if (!moov) return Err(moov.error());
  return parse_moov(file, moov->payload_start, moov->end);
}

TEST(Mp4BoxReader, ParseMoovTable) {
  using Check = std::function<void(const std::vector<MoovTrack>&)>;
  struct Case {
    const char* name;
    Buf payload;
    const char* error;
    Check check;
  };
  const Buf entry = fx::sample_entry("av01", 7);
  const std::vector<Case> cases = {
      {"no trak", fx::mvhd(0, 1000, 0), nullptr,
       [](const auto& t) { EXPECT_TRUE(t.empty()); }},
      {"video track fields",
       trak_with(fx::tkhd(0, 5, 0, 1920, 1080), fx::mdhd(0, 90000, 0), fx::hdlr("vide", fx::text("Video")),
                 fx::stbl(entry)),
       nullptr,
       [&](const auto& t) {
         ASSERT_EQ(t.size(), 1u);
         EXPECT_EQ(t[0].track_id, 5u);
         EXPECT_EQ(t[0].width, 1920u);
         EXPECT_EQ(t[0].height, 1080u);
         EXPECT_EQ(t[0].timescale, 90000u);
         EXPECT_TRUE(t[0].is_video);
         EXPECT_EQ(t[0].name, "Video");
         EXPECT_EQ(t[0].sample_entry, entry);
       }},
      {"tkhd version 1",
       trak_with(fx::tkhd(1, 9, 5, 640, 360), fx::mdhd(1, 48000, 0), fx::hdlr("soun", {}), fx::stbl(entry)),
       nullptr,
       [](const auto& t) {
         ASSERT_EQ(t.size(), 1u);
         EXPECT_EQ(t[0].track_id, 9u);
         EXPECT_EQ(t[0].width, 640u);
         EXPECT_EQ(t[0].height, 360u);
         EXPECT_EQ(t[0].timescale, 48000u);
         EXPECT_FALSE(t[0].is_video);
       }},
      {"timescale 0 reads as 1",
       trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 0, 0), fx::hdlr("soun", {}), fx::stbl(entry)), nullptr,
       [](const auto& t) { EXPECT_EQ(t.at(0).timescale, 1u); }},
      {"trailing NULs dropped",
       trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 1, 0), fx::hdlr("soun", fx::text(std::string("Game\0\0\0", 7))),
                 fx::stbl(entry)),
       nullptr, [](const auto& t) { EXPECT_EQ(t.at(0).name, "Game"); }},
      {"invalid UTF-8 replaced",
       trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 1, 0), fx::hdlr("soun", Buf{'M', 0xFF, 'c'}),
                 fx::stbl(entry)),
       nullptr, [](const auto& t) { EXPECT_EQ(t.at(0).name, "M\xEF\xBF\xBD" "c"); }},
      {"hdlr of 24 body bytes has no name",
       trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 1, 0), fx::hdlr("soun", {}), fx::stbl(entry)), nullptr,
       [](const auto& t) { EXPECT_EQ(t.at(0).name, ""); }},
      {"stsd count 0 still yields its entry",
       trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 1, 0), fx::hdlr("soun", {}), fx::stbl(entry, 0)),
       nullptr, [&](const auto& t) { EXPECT_EQ(t.at(0).sample_entry, entry); }},
      {"track ids 3, 1, 2 sorted", fx::cat({plain_trak(3), plain_trak(1), plain_trak(2)}), nullptr,
       [](const auto& t) {
         ASSERT_EQ(t.size(), 3u);
         EXPECT_EQ(t[0].name, "T1");
         EXPECT_EQ(t[1].name, "T2");
         EXPECT_EQ(t[2].name, "T3");
       }},
      {"equal ids keep file order",
       fx::cat({plain_trak(2), trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 1, 0), fx::hdlr("soun", fx::text("B")),
                                         fx::stbl(entry)),
                plain_trak(1)}),
       nullptr,
       [](const auto& t) {
         ASSERT_EQ(t.size(), 3u);
         EXPECT_EQ(t[0].name, "B");
         EXPECT_EQ(t[1].name, "T1");
       }},
      {"trex rules",
       fx::cat({plain_trak(1), plain_trak(2),
                fx::box("mvex", {fx::trex(7, 1, 1), fx::trex(1, 10, 20), fx::trex(1, 11, 21)}),
                fx::box("mvex", {fx::trex(2, 5, 5)})}),
       nullptr,
       [](const auto& t) {
         ASSERT_EQ(t.size(), 2u);
         EXPECT_EQ(t[0].default_sample_duration, 11u);
         EXPECT_EQ(t[0].default_sample_flags, 21u);
         EXPECT_EQ(t[1].default_sample_duration, 0u);  // only the first mvex is read
         EXPECT_EQ(t[1].default_sample_flags, 0u);
       }},
      {"trak missing tkhd", fx::box("trak", {fx::box("mdia", {})}), "trak missing tkhd", {}},
      {"trak missing mdia", fx::box("trak", {fx::tkhd(0, 1, 0, 0, 0)}), "trak missing mdia", {}},
      {"mdia missing mdhd", fx::box("trak", {fx::tkhd(0, 1, 0, 0, 0), fx::box("mdia", {})}), "mdia missing mdhd", {}},
      {"mdia missing hdlr", fx::box("trak", {fx::tkhd(0, 1, 0, 0, 0), fx::box("mdia", {fx::mdhd(0, 1, 0)})}),
       "mdia missing hdlr", {}},
      {"mdia missing minf",
       fx::box("trak", {fx::tkhd(0, 1, 0, 0, 0), fx::box("mdia", {fx::mdhd(0, 1, 0), fx::hdlr("soun", {})})}),
       "mdia missing minf", {}},
      {"minf missing stbl",
       fx::box("trak", {fx::tkhd(0, 1, 0, 0, 0),
                        fx::box("mdia", {fx::mdhd(0, 1, 0), fx::hdlr("soun", {}), fx::box("minf", {})})}),
       "minf missing stbl", {}},
      {"stbl missing stsd",
       trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 1, 0), fx::hdlr("soun", {}), fx::box("stbl", {})),
       "stbl missing stsd", {}},
      {"empty stsd",
       trak_with(fx::tkhd(0, 1, 0, 0, 0), fx::mdhd(0, 1, 0), fx::hdlr("soun", {}),
                 fx::box("stbl", {fx::box("stsd", {fx::full(0, 0), fx::u32(1)})})),
       "empty stsd", {}},
      {"tkhd too short for its id", fx::box("trak", {fx::box("tkhd", fx::zeros(12))}), "unexpected end of file", {}},
      {"bad child header inside a trak", fx::box("trak", {fx::u32(5), fx::text("tkhd")}), "box overruns file", {}},
      {"bad top-level moov child", fx::cat({plain_trak(1), fx::u32(3), fx::text("free")}), "box overruns file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_file(c.payload);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      c.check(*got);
    }
  }
}

// Boxes whose payload starts exactly at the end of the buffer.
TEST(Mp4BoxReader, BodiesAtTheBufferEnd) {
  struct Case {
    const char* name;
    Buf tail;  // the last box of the trak, ending the file
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tkhd", fx::box("tkhd", {}), "truncated tkhd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf file = fx::box("moov", fx::box("trak", c.tail));
    auto got = parse_moov(file, 8, file.size());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // mdhd and hdlr at the very end: the tkhd comes first, the mdia with the short box last.
  const Buf tk = fx::tkhd(0, 1, 0, 0, 0);
  const Buf mdhd_end = fx::box("moov", fx::box("trak", {tk, fx::box("mdia", {fx::box("mdhd", {})})}));
  EXPECT_EQ(parse_moov(mdhd_end, 8, mdhd_end.size()).error(), "truncated mdhd");
  const Buf hdlr_end =
      fx::box("moov", fx::box("trak", {tk, fx::box("mdia", {fx::mdhd(0, 1, 0), fx::box("hdlr", fx::zeros(11))})}));
  EXPECT_EQ(parse_moov(hdlr_end, 8, hdlr_end.size()).error(), "truncated hdlr");
}

}  // namespace
}  // namespace vedur::capture::clips
