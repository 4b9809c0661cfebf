#include "common/TextConversion.h"

#include <cstring>
#include <string_view>

int WriteArchiveStringUtf8(const char* text, CArchiveWriter& archive) {
  if (!text) text = "";
  const size_t bytes = std::strlen(text) + 1;
  if (bytes > 0xFFFFFFFFu) return 1;
  archive.WriteU32(static_cast<uint32_t>(bytes));
  archive.WriteBytes(text, bytes);
  return 0;
}

std::optional<std::string> ReadArchiveStringUtf8(CArchiveReader& archive) {
  uint32_t count = 0;
  std::string_view bytes;
  if (!archive.ReadU32(count) || !archive.ReadView(count, bytes)) return std::nullopt;
  // Exactly what the writer makes: the text, then one zero byte as the last of the count.
  if (bytes.empty() || bytes.find('\0') != bytes.size() - 1) return std::nullopt;
  return std::string(bytes.substr(0, bytes.size() - 1));
}
