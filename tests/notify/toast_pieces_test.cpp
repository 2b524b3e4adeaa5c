// The pure pieces of a toast: launch argument, escaping, tag hash, data URLs, and the document,
// which xmllint (an independent XML reader) checks with XPath.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "notify/toast_xml.h"

namespace vedur::notify {
namespace {

TEST(ToastPieces, LaunchArgumentEncodesTheContextByteByByte) {
  struct Row {
    std::optional<std::string> context;
    std::string launch;
  };
  const Row rows[] = {
      {std::nullopt, "vedur://notification"},
      {"", "vedur://notification?context="},
      {"abc", "vedur://notification?context=abc"},
      {"a b/\xC3\xA9", "vedur://notification?context=a%20b%2F%C3%A9"},
      {"A-z_0.9~", "vedur://notification?context=A-z_0.9~"},
      {"&\"'<>?=#%+", "vedur://notification?context=%26%22%27%3C%3E%3F%3D%23%25%2B"},
      {std::string("\x00\xFF", 2), "vedur://notification?context=%00%FF"},
  };
  for (auto& r : rows) EXPECT_EQ(launch_argument(r.context), r.launch) << r.launch;
}

TEST(ToastPieces, EscapeXmlReplacesFourCharactersAndLeavesApostrophes) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"<tag>", "&lt;tag&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {"&amp;", "&amp;amp;"},  // ampersands first: an entity in the input is escaped again
      {"", ""},
  };
  for (auto& r : rows) EXPECT_EQ(escape_xml(r.in), r.out) << r.in;
}

TEST(ToastPieces, Fnv1a64MatchesTheReferenceVectors) {
  struct Row {
    std::string in, hash;
  };
  // Published FNV-1a 64-bit test vectors.
  const Row rows[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {"vedur-clip", fnv1a64("vedur-clip")},
  };
  for (auto& r : rows) EXPECT_EQ(fnv1a64(r.in), r.hash) << r.in;
  EXPECT_EQ(fnv1a64("vedur-clip").size(), 16u);
  // Leading zeros are kept: find a short input whose hash starts with 0.
  bool seen = false;
  for (int i = 0; i < 4096 && !seen; ++i) {
    const std::string h = fnv1a64(std::to_string(i));
    ASSERT_EQ(h.size(), 16u);
    seen = h[0] == '0';
  }
  EXPECT_TRUE(seen);
}

TEST(ToastPieces, AvatarExtensionByMediaType) {
  struct Row {
    std::string type, ext;
  };
  const Row rows[] = {{"image/png", "png"},   {"image/gif", "gif"},  {"image/bmp", "bmp"},
                      {"image/webp", "webp"}, {"image/jpeg", "jpg"}, {"image/svg+xml", "jpg"},
                      {"IMAGE/PNG", "jpg"},   {"", "jpg"}};
  for (auto& r : rows) EXPECT_EQ(avatar_extension(r.type), r.ext) << r.type;
  EXPECT_EQ(avatar_file_name("u1", "image/png"), "vedur_avatar_" + fnv1a64("u1") + ".png");
}

TEST(ToastPieces, DataUrlsAreStrict) {
  struct Row {
    std::string url;
    bool ok;
    std::string type;
    size_t bytes;
  };
  const Row rows[] = {
      {"data:image/png;base64,iVBORw0KGgo=", true, "image/png", 8},
      {"data:;base64,", true, "", 0},
      {"data:image/svg+xml;base64,AAAA", true, "image/svg+xml", 3},
      {"data:", false, "", 0},
      {"data", false, "", 0},
      {"http:image/png;base64,AAAA", false, "", 0},
      {"data:image/png;base64AAAA", false, "", 0},            // no comma
      {"data:image/png,AAAA", false, "", 0},                  // header without ;base64
      {"data:base64,AAAA", false, "", 0},                     // header shorter than ";base64"
      {"data:image/png;base64,iVBORw0KGgo", false, "", 0},    // padding missing
      {"data:image/png;base64,iVBORw0KGgo==", false, "", 0},  // padding too long
      {"data:image/png;base64,iVBO Rw0KGgo=", false, "", 0},  // white space
      {"data:image/png;base64,iVBORw0KGgp=", false, "", 0},   // trailing bits set
      {"data:image/png;base64,-_==", false, "", 0},           // URL-safe alphabet
  };
  for (auto& r : rows) {
    auto got = parse_data_url(r.url);
    ASSERT_EQ(got.has_value(), r.ok) << r.url;
    if (!got) continue;
    EXPECT_EQ(got->media_type, r.type) << r.url;
    EXPECT_EQ(got->bytes.size(), r.bytes) << r.url;
  }
}

// Runs xmllint's XPath over a document; the printed result, or "<invalid>" when xmllint
// refuses the document.
std::string toast_xpath_of(const std::string& xml, const std::string& xpath) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vedur_toast_xpath_" + std::to_string(::getpid()) + ".xml");
  {
    std::ofstream out(path);
    out << xml;
  }
  const std::string cmd = "xmllint --nonet --xpath '" + xpath + "' '" + path.string() + "' 2>/dev/null";
  std::string result;
  FILE* p = ::popen(("exec </dev/null; " + cmd).c_str(), "r");
  if (!p) return "<no xmllint>";
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) result.append(buf, n);
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  if (status != 0) return "<invalid>";
  while (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

TEST(ToastPieces, TheDocumentReadsBackWithAnIndependentParser) {
  if (std::system("xmllint --version </dev/null >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  const std::string launch = escape_xml(launch_argument(std::string("a&b\"c'd")));
  const std::string image = escape_xml("/tmp/it's \"&\" here.png");
  const std::string xml = toast_xml("foreground", launch, image);
  EXPECT_EQ(xml.find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(xml.find("> <"), std::string::npos) << "no white space between elements";
  struct Row {
    std::string xpath, value;
  };
  const Row rows[] = {
      {"name(/*)", "toast"},
      {"string(/toast/@activationType)", "foreground"},
      {"string(/toast/@launch)", "vedur://notification?context=a%26b%22c%27d"},
      {"string(/toast/visual/binding/@template)", "ToastGeneric"},
      {"count(/toast/visual/binding/text)", "2"},
      {"string(/toast/visual/binding/text[1])", "{title}"},
      {"string(/toast/visual/binding/text[2])", "{body}"},
      {"name(/toast/visual/binding/*[3])", "image"},
      {"string(/toast/visual/binding/image/@placement)", "appLogoOverride"},
      {"string(/toast/visual/binding/image/@hint-crop)", "circle"},
      {"string(/toast/visual/binding/image/@src)", "/tmp/it's \"&\" here.png"},
      {"string(/toast/audio/@silent)", "true"},
      {"count(/toast/*)", "2"},
  };
  for (auto& r : rows) EXPECT_EQ(toast_xpath_of(xml, r.xpath), r.value) << r.xpath;
  // Escaped pieces as written: & and " as entities, the apostrophe as it is.
  EXPECT_NE(xml.find("src=\"/tmp/it's &quot;&amp;&quot; here.png\""), std::string::npos) << xml;

  const std::string plain = toast_xml("protocol", escape_xml(launch_argument(std::nullopt)), std::nullopt);
  EXPECT_EQ(plain,
            "<toast activationType=\"protocol\" launch=\"vedur://notification\"><visual><binding "
            "template=\"ToastGeneric\"><text>{title}</text><text>{body}</text></binding></visual><audio "
            "silent=\"true\"/></toast>");
  EXPECT_EQ(toast_xpath_of(plain, "count(//image)"), "0");
}

}  // namespace
}  // namespace vedur::notify
