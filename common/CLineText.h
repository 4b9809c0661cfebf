// The one form in which a path or a name is written into a line of a file (the catalogue,
// restore listings, job files, the user rules file) and sent to the servers: "|", CR and LF
// are written as "%7C", "%0D" and "%0A", and "%" as "%25" only where one of those four
// escapes ("25", "7C", "0D", "0A", either case of hex digit) follows it, so a name can
// neither shift the fields of a line nor break the line, and the form stays reversible.
// Every other byte, and every other "%", stands as it is: a name without "|", CR, LF or such
// a sequence is its own form, as stored catalogues, job files and the servers' stores hold
// it. Decoding undoes exactly the four escapes and leaves any other "%" as it stands.
// The earlier form, in which every "%" was written "%25", decodes the same; servers may still
// hold versions stored under it (EncodeEarlierForm). Stateless; thread-safe.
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
  // The earlier form of text, every "%" written "%25": where a name was stored in it, a
  // server lists the name under it.
  static std::string EncodeEarlierForm(std::string_view text);
  // True when text's earlier form differs from its form: a server may list it under both.
  static bool HasEarlierForm(std::string_view text);
};
