// The one form of names and paths in line-based files and on the wire: "|", CR and LF are
// escaped, and "%" only where an escape would otherwise be read, so a name without those and
// without such a sequence is its own form; decoding gives every name back and reads text
// from before the escapes, and the earlier form with every "%" escaped, as it stood. The test
// peer's own encoder agrees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerFileStore.h"
#include "common/CLineText.h"

namespace {

TEST(LineText, NamesAndTheirForm) {
  struct Case {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"/home/u/report.txt", "/home/u/report.txt"},
      {"tab\there \"quoted\" back\\slash *?<>: -rf  ", "tab\there \"quoted\" back\\slash *?<>: -rf  "},
      {"caf\xe9 Zo\xc3\xab \xf0\x9f\x98\x80", "caf\xe9 Zo\xc3\xab \xf0\x9f\x98\x80"},
      {std::string("\x01\x1f\x7f", 3), std::string("\x01\x1f\x7f", 3)},
      {"line\nbreak\r", "line%0Abreak%0D"},
      {"x|y", "x%7Cy"},
      {"100% sure %7C", "100% sure %257C"},
      {"Sale 50% off.pdf", "Sale 50% off.pdf"},
      {"50%25 %0a %0D%7c", "50%2525 %250a %250D%257c"},
      {"%%25%", "%%2525%"},
      {"%|", "%%7C"},
      {"%", "%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(CLineText::Encode(c.plain), c.encoded);
    EXPECT_EQ(qb::peer::PeerWirePath(c.plain), c.encoded);
    EXPECT_EQ(CLineText::Decode(c.encoded), c.plain);
    EXPECT_TRUE(CLineText::EncodedEquals(c.encoded, c.plain));
    EXPECT_EQ(c.encoded.find_first_of("|\r\n"), std::string::npos);
  }
}

// Every string of up to five symbols of an alphabet that can spell each escape, in either
// case, next to the bytes that are escaped.
TEST(LineText, EveryShortStringComesBackAndStaysItsOwnFormWhereItCan) {
  const std::string alphabet = "%257Cc0DdAa|\r\nx";
  std::vector<std::string> level = {""};
  size_t checked = 0;
  for (int length = 0; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const std::string& plain : level) {
      const std::string encoded = CLineText::Encode(plain);
      ASSERT_EQ(CLineText::Decode(encoded), plain);
      ASSERT_EQ(encoded.find_first_of("|\r\n"), std::string::npos) << encoded;
      ASSERT_EQ(qb::peer::PeerWirePath(plain), encoded) << plain;
      ASSERT_TRUE(CLineText::EncodedEquals(encoded, plain));
      // Its own form exactly when nothing in it would be read as an escape or break a line.
      bool own = plain.find_first_of("|\r\n") == std::string::npos;
      for (size_t i = 0; own && i < plain.size(); ++i) {
        own = plain[i] != '%' || CLineText::Decode(plain.substr(i, 3)) == plain.substr(i, 3);
      }
      ASSERT_EQ(encoded == plain, own) << plain;
      // What was written in the earlier form reads back too, and differs only where a "%" is
      // left as it stands.
      const std::string earlier = CLineText::EncodeEarlierForm(plain);
      ASSERT_EQ(CLineText::Decode(earlier), plain);
      ASSERT_EQ(CLineText::HasEarlierForm(plain), earlier != encoded) << plain;
      ++checked;
      if (length < 5) {
        for (const char c : alphabet) next.push_back(plain + c);
      }
    }
    level = std::move(next);
  }
  EXPECT_EQ(checked, 813616u);
}

TEST(LineText, EveryByteComesBack) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(CLineText::Decode(CLineText::Encode(all)), all);
  EXPECT_EQ(CLineText::Decode(CLineText::Encode(all + all)), all + all);
}

// Only the escapes that are written are undone: any other "%" reads as it stands, so a name
// written before the escapes existed keeps its meaning.
TEST(LineText, OtherPercentSignsStandAsTheyAre) {
  for (const std::string text : {"a%20b", "50%", "%g0", "%0", "%2", "x%41y", "%09tab", "%%", "%7"}) {
    EXPECT_EQ(CLineText::Decode(text), text) << text;
  }
  EXPECT_EQ(CLineText::Decode("%7c%0a%0d%25"), "|\n\r%") << "either case of hex digit";
  EXPECT_FALSE(CLineText::EncodedEquals("a%7Cb", "a%7Cb"));
  EXPECT_TRUE(CLineText::EncodedEquals("a%7Cb", "a|b"));
}

}  // namespace
