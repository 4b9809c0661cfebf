#include <gtest/gtest.h>

#include "catalog/WildcardMatch.h"

namespace {

struct WildcardCase {
  const char* pattern;
  const char* text;
  int expected;
};

TEST(RulesWildcard, MatchesAsTheRulesNeed) {
  const WildcardCase cases[] = {
      // A star does not go on across a separator it would take next: the cache rule
      // covers files directly in a folder named Cache, not deeper ones.
      {"*/CACHE/*", "/A/CACHE/", 1},
      {"*/CACHE/*", "/A/CACHE/B/", -1},
      {"*X", "a/bX", 0},
      {"*/X", "a/X", 1},
      // "?" is one character, never a separator.
      {"a?c", "a/c", 0},
      {"a?c", "abc", 1},
      {"a?c", "a\xC3\xA9" "c", 1},
      // Exact comparison: file-name patterns keep their case.
      {"thumb*.db", "thumbs.db", 1},
      {"thumb*.db", "Thumbs.db", 0},
      {"sessionstore-*.js", "sessionstore-12.js", 1},
      {"sessionstore-*.js", "sessionstore.js", 0},
      {"ab*", "abc", 1},
      {"ab*", "ab/c", -1},
      {"abc", "ab", 0},
      {"ab", "abc", -1},
      {"a*b*c", "axxbyyc", 1},
      {"", "abc", -1},
      // Either side outside ASCII: characters, not bytes, are compared.
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9.txt", 1},
      {"?", "\xC3\xA9", 1},
      {"??", "\xC3\xA9", 0},
      {"*.txt", "\xC3\xA9t\xC3\xA9.txt", 1},
      {"\xC3\xA9*", "et.txt", 0},
      {"a?c", "a\xFF" "c", 1},  // a stray byte is one character
      {"a\xFF" "c", "a\xFF" "c", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, WildcardMatch(c.pattern, c.text)) << c.pattern << " vs " << c.text;
  }
  EXPECT_EQ(-1, WildcardMatch(nullptr, "abc"));
}

TEST(RulesWildcard, ReportsWhereMatchingStopped) {
  size_t p = 99;
  size_t t = 99;
  EXPECT_EQ(0, WildcardMatch("abX", "abc", &p, &t));
  EXPECT_EQ(2u, p);
  EXPECT_EQ(2u, t);
  EXPECT_EQ(1, WildcardMatch("a?c", "a\xC3\xA9" "c", &p, &t));
  EXPECT_EQ(3u, p);
  EXPECT_EQ(4u, t);  // byte offsets: the accent takes two bytes
  EXPECT_EQ(0, WildcardMatch("\xC3\xA9X", "\xC3\xA9Y", &p, &t));
  EXPECT_EQ(2u, p);
  EXPECT_EQ(2u, t);
  EXPECT_EQ(-1, WildcardMatch("a*", "ab/c", &p, &t));
  EXPECT_EQ(2u, p);
  EXPECT_EQ(2u, t);
}

}  // namespace
