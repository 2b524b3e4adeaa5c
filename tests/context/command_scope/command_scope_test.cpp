#include "context/command_scope.h"

#include <gtest/gtest.h>

using namespace vedur::context;
using nlohmann::json;

TEST(CommandScopes, TheTwoOpenerScopesExactly) {
  CommandScopes scopes = build_command_scopes();
  ASSERT_EQ(scopes.size(), 2u);
  const CommandScope& url = scopes.at(1);
  EXPECT_EQ(url.id, 1u);
  EXPECT_EQ(json(url.allow), json::parse(R"([{"url":"https://**"},{"url":"http://**"},{"url":"x-apple.systempreferences:*"}])"));
  EXPECT_TRUE(url.deny.empty());
  const CommandScope& path = scopes.at(2);
  EXPECT_EQ(path.id, 2u);
  EXPECT_EQ(json(path.allow), json::parse(R"([{"path":"$DOWNLOAD"}])"));
  EXPECT_TRUE(path.deny.empty());
  for (const auto& [id, scope] : scopes) {
    for (const auto& entry : scope.allow) EXPECT_EQ(entry.size(), 1u) << entry;
  }
  EXPECT_EQ(scopes.begin()->first, kOpenerUrlScopeId);
  EXPECT_EQ(std::next(scopes.begin())->first, kOpenerPathScopeId);
}

struct TextRow {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(TextPatterns, LabelsAndUrls) {
  const TextRow rows[] = {
      // Labels: whole text, case-sensitive, no wildcard in "main".
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"main-*", "main-1", true},
      {"main-*", "main-", true},
      {"*", "", true},
      {"a?c", "abc", false},
      {"a?c", "a?c", true},
      {"[ab]", "a", false},
      // The opener's URL patterns.
      {"https://**", "https://example.com/a/b?c=d#e", true},
      {"https://**", "https://", true},
      {"https://**", "HTTPS://example.com", false},
      {"https://**", "http://example.com", false},
      {"https://**", " https://example.com", false},
      {"http://**", "http://x/y/z", true},
      {"http://**", "https://x", false},
      {"x-apple.systempreferences:*", "x-apple.systempreferences:com.x?y", true},
      {"x-apple.systempreferences:*", "x-apple.systempreferences", false},
      {"mailto:*", "mailto:a@b", true},
      // '*' crosses '/', backtracking finds a later anchor.
      {"https://*/end", "https://a/b/c/end", true},
      {"https://*/end", "https://a/b/c/end/", false},
      {"*a*b*c", "xxaxxbxxbxc", true},
      {"*a*b*c", "xxaxxbxxbx", false},
      {"a**b", "ab", true},
      {"a**b", "a/x/b", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_pattern_matches(r.pattern, r.text), r.match) << r.pattern << " vs " << r.text;
    auto compiled = WildcardPattern::compile(r.pattern);
    ASSERT_TRUE(compiled) << r.pattern;
    EXPECT_EQ(compiled->matches(r.text), r.match) << r.pattern << " vs " << r.text;
  }
}

TEST(PathPatterns, ComponentsAndDoubleStar) {
  const TextRow rows[] = {
      {"/home/u/Downloads", "/home/u/Downloads", true},
      {"/home/u/Downloads", "/home/u/Downloads/", false},
      {"/home/u/Downloads", "/home/u/Downloads/a.txt", false},
      {"/home/u/Downloads", "/home/u/downloads", false},
      {"/home/u/Downloads", "/home/u", false},
      {"/home/u/*", "/home/u/a", true},
      {"/home/u/*", "/home/u/a/b", false},
      {"/home/u/*.txt", "/home/u/a.txt", true},
      {"/home/u/*.txt", "/home/u/d/a.txt", false},
      {"/home/u/**", "/home/u", true},
      {"/home/u/**", "/home/u/a", true},
      {"/home/u/**", "/home/u/a/b/c", true},
      {"/home/u/**", "/home/v/a", false},
      {"/home/**/x", "/home/x", true},
      {"/home/**/x", "/home/a/b/x", true},
      {"/home/**/x", "/home/a/b/y", false},
      {"/**/**/x", "/x", true},
      {"/home/u/a**", "/home/u/abc", true},
      {"/home/u/a**", "/home/u/a/b", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(path_pattern_matches(r.pattern, r.text), r.match) << r.pattern << " vs " << r.text;
    auto compiled = WildcardPattern::compile(r.pattern, PatternKind::Path);
    ASSERT_TRUE(compiled) << r.pattern;
    EXPECT_EQ(compiled->matches(r.text), r.match) << r.pattern << " vs " << r.text;
  }
}

TEST(WildcardPattern, CompileRefusesEmptyAndNul) {
  EXPECT_FALSE(WildcardPattern::compile(""));
  EXPECT_FALSE(WildcardPattern::compile(std::string_view("ma\0in", 5)));
  auto main = WildcardPattern::compile("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->text(), "main");
  EXPECT_EQ(main->kind(), PatternKind::Text);
}

TEST(TextPatterns, LongRunsStayLinear) {
  // Many stars against a long text that almost matches: one backtrack point keeps this quick.
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  std::string text(20000, 'a');
  EXPECT_FALSE(text_pattern_matches(pattern, text));
  EXPECT_TRUE(text_pattern_matches(pattern, text + "b"));
}
