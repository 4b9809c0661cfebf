/*
 * Checks the tray's radix sorter against fixed tables and against std::stable_sort, then its block
 * pool and the text helpers for folding, shortening and displaying paths. The sorter tests add
 * keys paired with placeholder items, sort, walk the sorter's list and translate each item back to
 * the position at which it was added. Comparing positions rather than keys makes stability
 * visible, because equal keys can still be told apart. The randomised tests use fixed seeds, so a
 * failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <QFont>
#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/CFileItem.h"
#include "tray/CBlockPool.h"
#include "tray/CRadixSorter.h"
#include "tray/TrayText.h"

namespace {

// Items that only stand for themselves: the sorter never looks into them.
class Items {
 public:
  explicit Items(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      m_items.push_back(CFileItem::NewForPath("/item", true, nullptr));
      // The raw pointer is the lookup key, so each item must be a distinct object; m_items holds
      // the references that keep those addresses valid.
      m_positions[m_items.back().get()] = i;
    }
  }
  CFileItem* operator[](size_t i) const { return m_items[i].get(); }
  // The positions (in add order) of the items in the sorter's order.
  std::vector<size_t> Order(const CRadixSorter& sorter) const {
    std::vector<size_t> order;
    // GetNext returns the current item and moves the position on, and a null position ends the
    // walk, so an empty sorter yields an empty order. at() throws if the sorter holds an item from
    // another Items object.
    for (CRadixSorter::Position at = sorter.GetHead(); at;) order.push_back(m_positions.at(sorter.GetNext(at)));
    return order;
  }

 private:
  std::vector<CRefPtr<CFileItem>> m_items;
  std::unordered_map<const CFileItem*, size_t> m_positions;
};

// Shared by the small tests. Indexing is unchecked, so a table case may hold at most 64 texts.
const Items g_items(64);

CFileItem* Item(size_t i) { return g_items[i]; }

std::vector<size_t> Order(const CRadixSorter& sorter) { return g_items.Order(sorter); }

std::vector<size_t> SortTexts(const std::vector<std::string>& texts, bool descending) {
  CRadixSorter sorter;
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(sorter.AddStringKey(texts[i].c_str(), Item(i)), 0);
  EXPECT_EQ(sorter.Sort(descending), 0);
  return Order(sorter);
}

// Expected orders list add positions. For abc, ABC, x, aBc descending the result is {2, 0, 1, 3}:
// x comes first, then the three equal keys still in add order. Ł sorts after Zoo because its first
// UTF-8 byte, 0xC5, is above Z, 0x5A.
TEST(CRadixSorter, TextKeys) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    bool descending;
    std::vector<size_t> order;
  } cases[] = {
      {"equal without case keep their order", {"abc", "ABC", "aBc"}, false, {0, 1, 2}},
      {"equal keys keep their order descending too", {"abc", "ABC", "x", "aBc"}, true, {2, 0, 1, 3}},
      {"a prefix first ascending", {"ABC", "AB"}, false, {1, 0}},
      {"a prefix last descending", {"AB", "ABC"}, true, {1, 0}},
      {"letters past Latin-1 after Z", {"Łódź", "Zoo", "apple"}, false, {2, 1, 0}},
      {"and case-folded", {"łódź", "ZOO", "Łódź"}, false, {1, 0, 2}},
      {"the empty text first", {"b", "", "a"}, false, {1, 2, 0}},
      {"bytes that are no UTF-8 sort as bytes", {"\xff", "\xc3", "z"}, false, {2, 1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(SortTexts(c.texts, c.descending), c.order) << c.what;
}

TEST(CRadixSorter, NumbersSortUnsignedAndStably) {
  CRadixSorter sorter;
  // As unsigned, -1 has all 64 bits set and so is the largest value here. The two 5s, at positions
  // 0 and 3, show stability.
  const int64_t values[] = {5, 256, 0, 5, -1, 1LL << 40};
  for (size_t i = 0; i < std::size(values); ++i) ASSERT_EQ(sorter.AddInt64Key(values[i], Item(i)), 0);
  ASSERT_EQ(sorter.Sort(false), 0);
  EXPECT_EQ(Order(sorter), (std::vector<size_t>{2, 0, 3, 1, 5, 4}));
  // Sorts the same nodes again without adding them anew. The result is not the ascending list
  // reversed: position 0 still comes before 3.
  ASSERT_EQ(sorter.Sort(true), 0);
  EXPECT_EQ(Order(sorter), (std::vector<size_t>{4, 5, 1, 0, 3, 2}));
}

TEST(CRadixSorter, RefusalsAndLongKeys) {
  CRadixSorter sorter;
  EXPECT_EQ(sorter.Sort(false), CRadixSorter::kNoNodes);
  EXPECT_EQ(sorter.GetHead(), nullptr);
  EXPECT_EQ(sorter.AddStringKey(nullptr, Item(0)), -1);
  EXPECT_EQ(sorter.AddStringKey("a", nullptr), -1);
  EXPECT_EQ(sorter.AddInt64Key(1, nullptr), -1);
  EXPECT_EQ(sorter.GetCount(), 0);

  // Keys longer than a pool block, differing only at their ends.
  const std::string longKey(12000, 'q');
  // The temporary strings are gone before Sort runs, so the sorter cannot depend on the caller's
  // buffer. The bare key is a prefix of the other two and comes first, giving {2, 1, 0}.
  sorter.AddStringKey((longKey + "b").c_str(), Item(0));
  sorter.AddStringKey((longKey + "a").c_str(), Item(1));
  sorter.AddStringKey(longKey.c_str(), Item(2));
  ASSERT_EQ(sorter.Sort(false), 0);
  EXPECT_EQ(Order(sorter), (std::vector<size_t>{2, 1, 0}));
  sorter.Reset();
  EXPECT_EQ(sorter.GetCount(), 0);
  EXPECT_EQ(sorter.Sort(false), CRadixSorter::kNoNodes);
}

TEST(CRadixSorter, AgreesWithAStableSortOnManyPaths) {
  std::mt19937 random(7);
  const char* parts[] = {"home/", "Docs/", "docs/", "a", "B", "ä", "Ä", "z.txt", "Z.TXT", "/", "x"};
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text = "/";
    // Zero to five parts follow the slash, so about one text in six is just "/". These many
    // duplicates, and parts differing only in case, put stability to the test.
    for (int n = random() % 6; n > 0; --n) text += parts[random() % std::size(parts)];
    texts.push_back(text);
  }
  // 3000 texts need their own items, as the shared set has only 64.
  const Items items(texts.size());
  for (bool descending : {false, true}) {
    CRadixSorter sorter;
    for (size_t i = 0; i < texts.size(); ++i) sorter.AddStringKey(texts[i].c_str(), items[i]);
    ASSERT_EQ(sorter.Sort(descending), 0);
    std::vector<size_t> expected(texts.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
      const std::string ka = UpperCaseUtf8(texts[a]);
      const std::string kb = UpperCaseUtf8(texts[b]);
      // Descending swaps the operands instead of negating the result, so equal keys compare false
      // both ways and stable_sort keeps their add order.
      return descending ? kb < ka : ka < kb;
    });
    const std::vector<size_t> got = items.Order(sorter);
    EXPECT_EQ(got, expected) << (descending ? "descending" : "ascending");
  }
}

TEST(CRadixSorter, AgreesWithAStableSortOnManyNumbers) {
  std::mt19937_64 random(11);
  std::vector<int64_t> values;
  for (int i = 0; i < 3000; ++i) {
    // Few distinct values, zero bytes inside them, negative ones (large unsigned).
    const int64_t shapes[] = {0, 1, 256, 65536, int64_t{1} << 40, -1, -256, static_cast<int64_t>(random() % 7) << 24};
    values.push_back(shapes[random() % std::size(shapes)]);
  }
  const Items items(values.size());
  for (bool descending : {false, true}) {
    CRadixSorter sorter;
    for (size_t i = 0; i < values.size(); ++i) sorter.AddInt64Key(values[i], items[i]);
    ASSERT_EQ(sorter.Sort(descending), 0);
    std::vector<size_t> expected(values.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
      // The cast gives the reference the sorter's unsigned order; comparing as int64_t would put
      // -1 and -256 first.
      const auto ka = static_cast<uint64_t>(values[a]);
      const auto kb = static_cast<uint64_t>(values[b]);
      return descending ? kb < ka : ka < kb;
    });
    const std::vector<size_t> got = items.Order(sorter);
    EXPECT_EQ(got, expected) << (descending ? "descending" : "ascending");
  }
}

TEST(CBlockPool, LargeRequestsGetABlockOfTheirOwnSize) {
  CBlockPool pool(100);
  auto* a = static_cast<char*>(pool.Alloc(40, 1));
  // Two pieces of 40 bytes fit in the 100-byte block, and alignment 1 allows no padding between
  // them, hence a + 40.
  auto* b = static_cast<char*>(pool.Alloc(40, 1));
  EXPECT_EQ(b, a + 40) << "small pieces share a block";
  EXPECT_EQ(pool.GetBlockCount(), 1u);
  // 5000 bytes exceed the block size, so this request raises the count to 2.
  auto* big = static_cast<char*>(pool.Alloc(5000, 1));
  std::fill(big, big + 5000, 'x');  // the sanitiser checks the whole piece is ours
  EXPECT_EQ(pool.GetBlockCount(), 2u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.Alloc(8, 8)) % 8, 0u);
  pool.Reset();
  EXPECT_EQ(pool.GetBlockCount(), 0u);
}

TEST(TrayText, UpperCaseAndShortenedPaths) {
  EXPECT_EQ(UpperCaseUtf8("abc/Łódź ß \xff"), "ABC/ŁÓDŹ ß \xff");
  // The distinct first and last letters prove that both ends of the path survive. The expected
  // text has 42 characters, so the 40 passed in is not a strict cap on length.
  const QString path = QString(200, QLatin1Char('p')).replace(0, 1, QLatin1Char('a')).replace(199, 1, QLatin1Char('z'));
  const QString shown = ShortenPath(path, 40);
  EXPECT_EQ(shown.size(), 19 + 4 + 19);
  EXPECT_EQ(shown, path.left(19) + QStringLiteral("....") + path.right(19));
  EXPECT_EQ(ShortenPath(QStringLiteral("/short"), 40), QStringLiteral("/short"));
  // Only a lower bound is checked, since text widths vary with the fonts installed.
  EXPECT_GT(LongestText(400, QFont(QStringLiteral("DejaVu Sans"), 8)), 40);
}

// A name shows on one line whatever bytes it holds.
TEST(TrayText, PathsShowOnOneLine) {
  // Control bytes become their visible Unicode pictures, such as 0x0A to U+240A and 0x7F to
  // U+2421, and a byte that is not valid UTF-8 becomes U+FFFD. Valid multibyte characters and
  // punctuation pass unchanged.
  const std::pair<std::string, QString> cases[] = {
      {"/d/line\nbreak\r\t.txt", QString::fromUtf8("/d/line\u240Abreak\u240D\u2409.txt")},
      {"/d/caf\xe9 \x7f", QString::fromUtf8("/d/caf\uFFFD \u2421")},
      {"/d/Zo\xc3\xab \xf0\x9f\x98\x80 x|y \"*?<>:", QString::fromUtf8("/d/Zo\u00EB \U0001F600 x|y \"*?<>:")},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(DisplayPath(path), shown) << path;
}

}  // namespace
