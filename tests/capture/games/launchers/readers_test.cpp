// The scan's small readers: the protobuf field scanner (checked against protoc's own raw
// decoder), the install records, the path rules and the finishing step.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "capture/games/launchers.h"
#include "capture/games/launchers/launcher_fixture.h"
#include "capture/games/protobuf_scan.h"
#include "core/text.h"
#include "os/win/path.h"

using namespace vedur;
using namespace vedur::capture::games;
using namespace vedur::launcher_test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::initializer_list<int> b) {
  Bytes out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// (number, data) of each field the scanner found.
std::vector<std::pair<uint64_t, std::string>> scanned(const Bytes& buf) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& f : read_protobuf_fields(buf)) {
    EXPECT_GE(f.data.data(), buf.data());  // a view into the buffer, not a copy
    EXPECT_LE(f.data.data() + f.data.size(), buf.data() + buf.size());
    out.emplace_back(f.number, std::string(f.data.begin(), f.data.end()));
  }
  return out;
}

// What `protoc --decode_raw` makes of a buffer: the numbers of the top-level fields it prints
// as length-delimited (a nested message "N {" or a text "N: \"..."), in order; none when it
// rejects the buffer.
std::optional<std::vector<uint64_t>> protoc_length_delimited_numbers(const Bytes& buf) {
  const std::string path = ::testing::TempDir() + "/vedur-protoc-raw-" + std::to_string(::getpid()) + ".bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  const std::string cmd = std::string(VEDUR_PROTOC) + " --decode_raw < " + path + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
  const int status = ::pclose(p);
  std::remove(path.c_str());
  if (status != 0) return std::nullopt;
  std::vector<uint64_t> numbers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;  // nested levels
    const size_t end = line.find_first_not_of("0123456789");
    if (end == 0 || end == std::string::npos) continue;
    const std::string rest = line.substr(end);
    if (rest == " {" || rest.rfind(": \"", 0) == 0) numbers.push_back(std::stoull(line.substr(0, end)));
  }
  return numbers;
}

std::string path_for_trace(const std::u16string& p) { return core::utf16_to_utf8_lossy(p); }

}  // namespace

TEST(ProtobufScan, TableOfBuffers) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::vector<std::pair<uint64_t, std::string>> fields;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one field", bytes_of({0x0A, 2, 'h', 'i'}), {{1, "hi"}}},
      {"varint, 64-bit and 32-bit fields are passed over",
       bytes_of({0x08, 0x96, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x12, 1, 'a', 0x1D, 1, 2, 3, 4, 0x1A, 0}),
       {{2, "a"}, {3, ""}}},
      {"a field followed by a group start gives that field", bytes_of({0x0A, 1, 'x', 0x0B, 0x0A, 1, 'y'}), {{1, "x"}}},
      {"a group end stops", bytes_of({0x0C, 0x0A, 1, 'y'}), {}},
      {"wire types 6 and 7 stop", bytes_of({0x0A, 0, 0x0E, 0x0F}), {{1, ""}}},
      {"a length past the end stops", bytes_of({0x0A, 1, 'x', 0x12, 5, 'a', 'b'}), {{1, "x"}}},
      {"a 64-bit field cut short stops", bytes_of({0x0A, 0, 0x09, 1, 2, 3}), {{1, ""}}},
      {"a 32-bit field cut short stops", bytes_of({0x0A, 0, 0x0D, 1, 2, 3}), {{1, ""}}},
      {"a tag that runs past the end stops", bytes_of({0x0A, 0, 0x80}), {{1, ""}}},
      {"a varint value that runs past the end stops", bytes_of({0x0A, 0, 0x08, 0xFF}), {{1, ""}}},
      {"a varint of 11 bytes stops", bytes_of({0x0A, 0, 0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       {{1, ""}}},
      {"a tag of 10 bytes is read, its high bits dropped",
       bytes_of({0x8A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E, 1, 'z'}), {{1, "z"}}},
      {"field number 0 is accepted", bytes_of({0x02, 1, 'q'}), {{0, "q"}}},
      {"a huge length stops without wrapping", bytes_of({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}),
       {}},
      {"a two-byte length", [] {
         Bytes b{0x0A, 0x80, 0x01};
         b.insert(b.end(), 128, 'w');
         return b;
       }(), {{1, std::string(128, 'w')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanned(c.buffer), c.fields);
  }
}

TEST(ProtobufScan, AgreesWithProtocsRawDecoder) {
  std::vector<Bytes> buffers;
  const std::string db = read_text_file(std::string(VEDUR_GENERATED_FIXTURES) + "/product.db");
  buffers.emplace_back(db.begin(), db.end());
  buffers.push_back(bytes_of({0x08, 0x96, 0x01, 0x12, 3, 'a', 'b', 'c', 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0}));
  buffers.push_back(bytes_of({0x2A, 2, 0x08, 0x01, 0x0A, 1, 'x', 0xA2, 0x06, 1, 'y'}));
  for (const auto& buf : buffers) {
    auto expected = protoc_length_delimited_numbers(buf);
    ASSERT_TRUE(expected) << "protoc rejected a well-formed buffer";
    std::vector<uint64_t> ours;
    for (const auto& f : read_protobuf_fields(buf)) ours.push_back(f.number);
    EXPECT_EQ(ours, *expected);
    // Every install of the database, one level down, agrees too.
    for (const auto& f : read_protobuf_fields(buf)) {
      Bytes inner(f.data.begin(), f.data.end());
      auto inner_expected = protoc_length_delimited_numbers(inner);
      if (!inner_expected) continue;  // a text that is no message
      std::vector<uint64_t> inner_ours;
      for (const auto& g : read_protobuf_fields(inner)) inner_ours.push_back(g.number);
      EXPECT_EQ(inner_ours, *inner_expected);
    }
  }
}

TEST(ProtobufScan, InstallRecordsTakeTheFirstFieldsAndSkipWhatIsMissingOrNotText) {
  auto field = [](int number, const Bytes& data) {
    Bytes out{static_cast<uint8_t>(number << 3 | 2), static_cast<uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes db = cat({
      field(1, cat({field(2, text("one")), field(2, text("later")), field(3, cat({field(1, text("C:\\One")), field(1, text("C:\\Later"))})),
                    field(3, field(1, text("C:\\Second settings")))})),
      field(2, cat({field(2, text("not an install")), field(3, field(1, text("C:\\X")))})),
      field(1, cat({field(3, field(1, text("C:\\No code")))})),
      field(1, cat({field(2, text("nosettings"))})),
      field(1, cat({field(2, text("nopath")), field(3, field(2, text("enUS")))})),
      field(1, cat({field(2, Bytes{'b', 0xFF}), field(3, field(1, text("C:\\Bad code")))})),
      field(1, cat({field(2, text("badpath")), field(3, field(1, Bytes{0xC0, 0x80}))})),
      field(1, cat({field(9, text("other")), field(3, field(1, text("C:\\Two"))), field(2, text("two"))})),
  });
  EXPECT_EQ(read_battlenet_installs(read_protobuf_fields(db)),
            (std::vector<BattlenetInstall>{{"one", "C:\\One"}, {"two", "C:\\Two"}}));
}

TEST(LauncherPaths, JoinRule) {
  struct Case {
    std::u16string left, right, joined;
  };
  const Case cases[] = {
      {u"C:\\Steam", u"steamapps", u"C:\\Steam\\steamapps"},
      {u"C:\\Steam\\", u"steamapps", u"C:\\Steam\\steamapps"},
      {u"d:/steam/", u"steamapps", u"d:/steam/steamapps"},
      {u"d:/steam", u"steamapps", u"d:/steam\\steamapps"},
      {u"C:\\Steam", u"D:\\Lib", u"D:\\Lib"},
      {u"C:\\Steam", u"d:/lib", u"d:/lib"},
      {u"C:\\Steam", u"\\\\server\\share", u"\\\\server\\share"},
      {u"C:\\Steam", u"\\rooted", u"C:\\Steam\\\\rooted"},  // only an absolute path replaces
      {u"C:\\Steam", u"D:relative", u"C:\\Steam\\D:relative"},
      {u"C:\\Steam", u"", u"C:\\Steam\\"},
      {u"", u"name", u"name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::win::join_path(c.left, c.right), c.joined) << path_for_trace(c.left) << " + " << path_for_trace(c.right);
  }
}

TEST(LauncherPaths, NormalisingAndComparing) {
  EXPECT_EQ(normalize_path_slashes("D:\\Games\\Lib\\Example GAME\\"), "d:/games/lib/example game/");
  // Only ASCII capitals change, so the length in bytes is kept.
  EXPECT_EQ(normalize_path_slashes("C:\\\xC3\x89T\xC3\xA9"), "c:/\xC3\x89t\xC3\xA9");
  struct Case {
    std::u16string a, b;
    bool same;
  };
  const Case cases[] = {
      {u"d:/steam", u"D:\\STEAM", true},
      {u"d:/lib", u"d:/lib/", false},  // trailing separators count
      {u"d:/\u00C9", u"d:/\u00E9", false},  // non-ASCII letters keep their case
      {std::u16string{u'd', u':', char16_t{0xD800}}, u"d:\uFFFD", true},  // a lone surrogate reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(same_install_path(c.a, c.b), c.same) << path_for_trace(c.a);
}

TEST(LauncherPaths, BattlenetTitleIsTheLastFolderName) {
  struct Case {
    std::string path;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"C:\\Program Files (x86)\\Pine Valley", "Pine Valley"},
      {"D:/Games/Ember Keep/", "Ember Keep"},
      {"D:/Games/Ember Keep//\\", "Ember Keep"},
      {"D:\\Games\\.", "Games"},
      {"D:\\", std::nullopt},
      {"D:", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\Game", "Game"},
      {"D:\\Games\\..", std::nullopt},
      {"", std::nullopt},
      {"relative", "relative"},
  };
  for (const auto& c : cases) {
    auto t = battlenet_title(c.path);
    EXPECT_EQ(t ? std::optional<std::string>(*t) : std::nullopt, c.title) << c.path;
  }
}

TEST(LauncherPaths, FinishingTrimsNormalisesAndDropsBlanksAndRoots) {
  const std::vector<InstalledGame> raw = {
      {"  Padded \t", "D:\\Games\\Padded\\\\\\"},
      {"   ", "D:\\Games\\Blank title"},
      {"No folder", " \t "},
      {"Slashes only", "\\/\\"},  // the root of the current drive
      {"\xE3\x80\x80Ideographic space\xE3\x80\x80", " D:/Games/X "},
      {"Kept", "d:/already/"},
  };
  EXPECT_EQ(finish_installed_games(raw),
            (std::vector<InstalledGame>{{"Padded", "d:/games/padded/"},
                                        {"Ideographic space", "d:/games/x/"},
                                        {"Kept", "d:/already/"}}));
}

// A record whose folder is a whole drive or share would make every program on it that game.
TEST(LauncherPaths, AVolumeRootIsNoInstallFolder) {
  struct Case {
    std::string folder;
    bool kept;
  };
  const Case cases[] = {
      {"C:\\", false},
      {"c:", false},
      {"C:/", false},
      {"C:\\.\\", false},
      {"\\", false},
      {"\\\\nas\\games", false},
      {"\\\\nas\\games\\", false},
      {"//nas//games", false},
      {"\\\\nas", false},
      {"\\\\?\\C:\\", false},
      {"\\\\.\\D:", false},
      {"\\\\?\\UNC\\nas\\games", false},
      {"\\\\?\\Volume{0b1c2d3e}\\", false},
      {"C:\\Games", true},
      {"c:/x", true},
      {"\\\\nas\\games\\Real", true},
      {"\\\\?\\C:\\Games", true},
      {"\\\\?\\UNC\\nas\\games\\Real", true},
      {"\\Games", true},   // below the root of the current drive
      {"relative", true},
      {"cd", true},          // a two-letter name is no drive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finish_installed_games({{"Title", c.folder}}).size(), c.kept ? 1u : 0u) << c.folder;
  }
}
