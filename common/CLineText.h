// The one form in which a path or a name is written into a line of a file (the catalogue,
// restore listings, job files, the user rules file) and sent to the servers: "%", "|", CR and
// LF are written as "%25", "%7C", "%0D" and "%0A", so a name can neither shift the fields of
// a line nor break the line. Every other byte stands as it is, so a name without those four
// bytes is its own form, as stored catalogues, job files and the servers' stores hold it.
// Decoding undoes exactly those four escapes (either case of hex digit) and leaves any other
// "%" as it stands. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

class CLineText {
 public:
  static void AppendEncoded(std::string& out, std::string_view text);
  static std::string Encode(std::string_view text);
  static std::string Decode(std::string_view text);
  // True when the encoded text decodes to plain.
  static bool EncodedEquals(std::string_view encoded, std::string_view plain);
};
