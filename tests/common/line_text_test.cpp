// The one form of names and paths in line-based files and on the wire: a name without "%",
// "|", CR or LF is its own form; those four are escaped; decoding gives every name back and
// reads text from before the escapes as it stood. The test peer's own encoder agrees.
#include <gtest/gtest.h>

#include <string>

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
      {"100% sure %7C", "100%25 sure %257C"},
      {"%", "%25"},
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
