/*
 * Judges single catalogue lines: the version number, and whether a name can stand as a path
 * component or a directory line.
 */
#include "catalog/CatalogStream.h"

#include <limits>

#include "catalog/CCatalogText.h"

bool TakeVersionLine(CLineSource& lines) {
  std::string_view line;
  bool ended = true;
  int64_t version = 0;
  return lines.Next(line, ended) &&
         CCatalogText::ParseNumber(line, std::numeric_limits<int64_t>::min(), kCatalogVersion, version);
}

bool IsComponentName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

bool IsDirectoryName(std::string_view name, bool top) {
  if (top) return name == "/";
  // "a/" passes, while "/" is too short and "../" fails as a component.
  return name.size() >= 2 && name.back() == '/' && IsComponentName(name.substr(0, name.size() - 1));
}
