#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "support/files.h"
#include "support/log_capture.h"

using namespace vedur::core;
using namespace vedur::core::log;
namespace fs = std::filesystem;
using Collect = vedur::test::LineCollector;
using vedur::test::slurp;

namespace {

fs::path temp_dir(const char* name) {
  fs::path p = fs::temp_directory_path() / fmt::format("vedur-log-{}-{}", name, ::getpid());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(LogFormat, LineHasUtcDateTimeTargetLevelMessage) {
  // 2025-01-31 14:05:09 UTC
  WallTime t{std::chrono::seconds(1738332309)};
  Record r{Level::Info, "app_lib", "[Startup] setup complete", "x.cpp", 1, t};
  EXPECT_EQ(format_line(r), "[2025-01-31][14:05:09][app_lib][INFO] [Startup] setup complete");
  r.level = Level::Warn;
  r.time = WallTime{std::chrono::seconds(0)};
  EXPECT_EQ(format_line(r), "[1970-01-01][00:00:00][app_lib][WARN] [Startup] setup complete");
}

TEST(LogFilter, MostSpecificPrefixDecides) {
  Filter f(Level::Info);
  f.set("app_lib", Level::Debug).set("webview_runtime", Level::Off).set("app_lib::noisy", Level::Warn);
  struct Case {
    const char* target;
    Level expect;
  };
  const Case cases[] = {
      {"app_lib", Level::Debug},          {"app_lib::shell::tray", Level::Debug},
      {"app_libx", Level::Info},          {"app_lib::noisy", Level::Warn},
      {"app_lib::noisy::chatter", Level::Warn}, {"webview_runtime", Level::Off},
      {"webview_runtime::x", Level::Off}, {"other", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.expect) << c.target;
}

TEST(Logger, FilteredRecordsAreNotFormattedAndPassingOnesReachEveryOutput) {
  Logger logger;
  std::vector<std::pair<Level, std::string>> a, b;
  std::vector<std::unique_ptr<Output>> outs;
  outs.push_back(std::make_unique<Collect>(&a));
  outs.push_back(std::make_unique<Collect>(&b));
  VirtualClock clock(WallTime{std::chrono::seconds(1738332309)});
  logger.configure(Filter(Level::Info).set("app_lib", Level::Debug).set("binding", Level::Off),
                   std::move(outs), &clock);
  EXPECT_TRUE(logger.enabled("app_lib::x", Level::Debug));
  EXPECT_FALSE(logger.enabled("app_lib::x", Level::Trace));
  EXPECT_FALSE(logger.enabled("other", Level::Debug));
  EXPECT_FALSE(logger.enabled("binding", Level::Error));
  logger.write(Level::Error, "app_lib::y", "f.cpp", 3, "hello");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].second, "[2025-01-31][14:05:09][app_lib::y][ERROR] hello");
  EXPECT_EQ(b, a);

  logger.reset();
  EXPECT_FALSE(logger.enabled("app_lib", Level::Error)) << "no outputs: records go nowhere";
}

TEST(Logger, AMessageStaysOnItsOneLineWhateverItCarries) {
  Logger logger;
  std::vector<std::pair<Level, std::string>> lines;
  std::vector<std::string> messages;
  std::vector<std::unique_ptr<Output>> outs;
  outs.push_back(std::make_unique<Collect>(&lines));
  outs.push_back(std::make_unique<CallbackOutput>(
      [&messages](const Record& r, const std::string&) { messages.emplace_back(r.message); }));
  VirtualClock clock(WallTime{std::chrono::seconds(1738332309)});
  logger.configure(Filter(Level::Info), std::move(outs), &clock);
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"a\nb", "a\\nb"},
      {"a\r\n[2025-01-01][00:00:00][app_lib][ERROR] forged", "a\\r\\n[2025-01-01][00:00:00][app_lib][ERROR] forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"next\xC2\x85line", "next\\u{0085}line"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      // Text without control characters is kept as it is, backslashes and other non-ASCII
      // text included.
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 ok \xC2\xA0", "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 ok \xC2\xA0"},
      {"C:\\x1b\\n", "C:\\x1b\\n"},
      {"[Hotkey] mute bind \"Ctrl\\\"+\"", "[Hotkey] mute bind \"Ctrl\\\"+\""},
      // A sequence cut off at the end is no control character.
      {"end\xC2", "end\xC2"},
      {"end\xE2\x80", "end\xE2\x80"},
  };
  for (const auto& r : rows) {
    lines.clear();
    messages.clear();
    logger.write(Level::Warn, "app_lib::x", "f.cpp", 1, r.in);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "[2025-01-31][14:05:09][app_lib::x][WARN] " + r.out) << r.out;
    EXPECT_EQ(messages, std::vector<std::string>{r.out});
    EXPECT_EQ(escape_control(r.in), r.out);
  }
}

TEST(Logger, AMessageFromOutsideIsCutToItsMostAsWrittenAndSaysHowMuchWasLeftOut) {
  Logger logger;
  std::vector<std::pair<Level, std::string>> lines;
  std::vector<std::string> messages;  // as the pages get them
  std::vector<std::unique_ptr<Output>> outs;
  outs.push_back(std::make_unique<Collect>(&lines));
  outs.push_back(std::make_unique<CallbackOutput>(
      [&messages](const Record& r, const std::string&) { messages.emplace_back(r.message); }));
  VirtualClock clock(WallTime{std::chrono::seconds(1738332309)});
  logger.configure(Filter(Level::Info), std::move(outs), &clock);
  struct Row {
    std::string in;
    std::string kept;   // the start of the message as written that the record keeps
    size_t left_out;    // bytes of `in` left out (0: none, and no note of it)
  };
  const size_t m = kMaxLogMessage;
  const std::string at_limit(m, 'a');
  std::vector<Row> rows = {
      {at_limit, at_limit, 0},
      {std::string(m, 'd') + std::string(8u << 20, '\n'), std::string(m, 'd'), 8u << 20},
      // The limit holds for the message as written: its escapes count with their length.
      {std::string(m, '\x01'), [&] {
         std::string s;
         for (size_t i = 0; i < m / 4; ++i) s += "\\x01";
         return s;
       }(), m - m / 4},
      {std::string(m / 2 + 8, '\n'), [&] {
         std::string s;
         for (size_t i = 0; i < m / 2; ++i) s += "\\n";
         return s;
       }(), 8},
      {std::string(m - 2, 'e') + "\n", std::string(m - 2, 'e') + "\\n", 0},
  };
  // A character straddling the limit goes whole with the rest, never cut in two: characters
  // of two, three and four bytes, and escapes of two, four and eight, with the limit at each of
  // their inner offsets, and each starting right at the limit.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAE"}) {
    for (size_t inside = 0; inside < ch.size(); ++inside) {
      const std::string before(m - inside, 'b');
      rows.push_back({before + ch + std::string(1000, 'c'), before, ch.size() + 1000});
    }
  }
  for (const std::string ch : {"\t", "\x1b", "\xC2\x85"}) {
    const size_t written = escape_control(ch).size();
    for (size_t inside = 0; inside < written; ++inside) {
      const std::string before(m - inside, 'b');
      rows.push_back({before + ch + "c", before, ch.size() + 1});
    }
  }
  for (const auto& r : rows) {
    lines.clear();
    messages.clear();
    logger.write(Level::Warn, "app_lib::x", "f.cpp", 1, r.in);
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = r.kept;
    if (r.left_out > 0) expected += fmt::format(" \xE2\x80\xA6 ({} bytes more)", r.left_out);
    EXPECT_LE(r.kept.size(), m);
    EXPECT_TRUE(lines[0].second == "[2025-01-31][14:05:09][app_lib::x][WARN] " + expected)
        << r.in.size() << " bytes in, " << lines[0].second.size() << " bytes out";
    EXPECT_TRUE(messages == std::vector<std::string>{expected}) << r.in.size() << " bytes in";
  }
}

// A text cut before it goes into a longer message (a page's log line after its prefix): whole
// while its written form fits the room; else the start whose written form fits with the note
// after it, whole characters and escapes, and the note counts the bytes of the text left out.
// What it answers is not cut again by a record of that room.
TEST(LogCut, ATextCutForItsRoomSaysHowMuchOfItWasLeftOut) {
  const size_t room = 1000;
  // The written bytes a cut text of `size` bytes keeps before its note (of that many digits).
  auto keep_for = [&](size_t size) { return room - fmt::formatted_size(" \xE2\x80\xA6 ({} bytes more)", size); };
  struct Row {
    std::string in;
    std::string kept;  // the start kept, as it was (none: kept whole)
    bool cut;
  };
  std::vector<Row> rows = {
      {std::string(room, 'a'), "", false},
      // Its written form ("\n" for the line feed) is a byte more than the room.
      {std::string(room - 1, 'a') + "\n", std::string(keep_for(room), 'a'), true},
      {std::string(1u << 20, 'a'), std::string(keep_for(1u << 20), 'a'), true},
      // Escapes count with their written length.
      {std::string(2000, '\x01'), std::string(keep_for(2000) / 4, '\x01'), true},
  };
  // A character straddling the point where the note begins goes with the part left out.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAE", "\t", "\xC2\x85"}) {
    const size_t total = 1500;
    const std::string before(keep_for(total) - 1, 'b');
    std::string in = before + ch;
    in += std::string(total - in.size(), 'c');
    rows.push_back({in, before, true});
  }
  for (const auto& r : rows) {
    const std::string out = cut_for_record(r.in, room);
    if (!r.cut) {
      EXPECT_TRUE(out == r.in) << r.in.size() << " bytes kept whole";
      continue;
    }
    const std::string expected = r.kept + fmt::format(" \xE2\x80\xA6 ({} bytes more)", r.in.size() - r.kept.size());
    EXPECT_TRUE(out == expected) << r.in.size() << " bytes in, " << out.size() << " out, " << expected.size()
                                 << " expected";
    EXPECT_LE(escape_control(out).size(), room);
  }
}

TEST(FileOutput, SizeRuleDeletesAndStartsAfresh) {
  fs::path dir = temp_dir("size");
  fs::path file = dir / "vedur.log";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(9'999'990, 'x');
  }
  Record r{Level::Info, "t", "m", "f", 1, WallTime{}};
  FileOutput output(file.string(), 10'000'000);
  std::string line(19, 'L');  // 20 bytes with its line feed
  output.write(r, line);
  EXPECT_EQ(slurp(file), line + "\n");

  // An empty file keeps a line longer than the limit.
  fs::path small = dir / "small.log";
  FileOutput tiny(small.string(), 10);
  tiny.write(r, std::string(30, 'a'));
  EXPECT_EQ(fs::file_size(small), 31u);
  tiny.write(r, "b");
  EXPECT_EQ(slurp(small), "b\n") << "the next line rotates the over-full file";

  // A file below the limit is appended to.
  fs::path keep = dir / "keep.log";
  { std::ofstream(keep) << "old\n"; }
  FileOutput appender(keep.string(), 100);
  appender.write(r, "new");
  EXPECT_EQ(slurp(keep), "old\nnew\n");
  fs::remove_all(dir);
}

TEST(FileOutput, PlantedLinkIsNeverWrittenThrough) {
  fs::path dir = temp_dir("link");
  fs::path victim = dir / "victim.txt";
  { std::ofstream(victim) << "victim\n"; }
  fs::create_directories(dir / "app" / "logs");
  fs::create_symlink(victim, dir / "app" / "logs" / "vedur.log");
  Record r{Level::Info, "t", "m", "f", 1, WallTime{}};
  FileOutput output((dir / "app" / "logs" / "vedur.log").string(), 1000, 2);
  output.write(r, "through the link");
  EXPECT_EQ(slurp(victim), "victim\n");
  fs::remove_all(dir);
}

TEST(FileOutput, TwoWritersOfOneFileFollowEachOthersRotation) {
  // Two open files of one path, as two sessions of one user have.
  fs::path dir = temp_dir("two");
  std::string path = (dir / "vedur.log").string();
  Record r{Level::Info, "t", "m", "f", 1, WallTime{}};
  FileOutput a(path, 30, 0);
  FileOutput b(path, 30, 0);
  a.write(r, "a1 0123456789");  // 14 bytes
  b.write(r, "b1 0123456789");  // 28 bytes
  a.write(r, "a2 0123456789");  // would pass 30: a deletes the file and starts afresh
  b.write(r, "b2 0123456789");  // b must write into the new file, not the deleted one
  EXPECT_EQ(slurp(path), "a2 0123456789\nb2 0123456789\n");
  b.write(r, "b3 0123456789");  // and now b rotates, a follows
  a.write(r, "a3 0123456789");
  EXPECT_EQ(slurp(path), "b3 0123456789\na3 0123456789\n");
  fs::remove_all(dir);
}

TEST(LineWriter, NeverWaitsOnAFullOrClosedPipeAndKeepsLinesWhole) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);
  LineWriter writer(p[1]);
  EXPECT_TRUE(writer.write_line("first"));
  // Fill the pipe: the writer answers at once, losing what does not fit.
  std::string line(1000, 'x');
  int written = 0;
  while (writer.write_line(line) && written < 100) ++written;
  EXPECT_LT(written, 100);
  EXPECT_GE(writer.lost(), 1u);
  EXPECT_EQ(::fcntl(p[1], F_GETFL) & O_NONBLOCK, 0) << "the shared open file stays blocking";
  // Drain it: the next line starts on a line of its own, even after a line cut short.
  std::string got;
  char buf[8192];
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(writer.write_line("after"));
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string tail(buf, static_cast<size_t>(n));
  EXPECT_TRUE(tail == "after\n" || tail == "\nafter\n") << tail;
  EXPECT_TRUE(got.starts_with("first\n"));
  // The reader goes away: a write fails at once instead of ending the process.
  ::close(p[0]);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);  // as the program has it
  EXPECT_FALSE(writer.write_line("nobody reads"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(p[1]);
}
