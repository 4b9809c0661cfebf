/*
 * Finds built-in files by a linear search of a generated table; the first entry with the wanted
 * type and number wins.
 */
#include "resources/EmbeddedResource.h"

#include <cstring>

// Filled by the source that the build generates from the resource files.
extern const EmbeddedResource g_embeddedResources[];
extern const size_t g_embeddedResourceCount;

const EmbeddedResource* FindEmbeddedResource(const char* type, int id) {
  if (!type) return nullptr;
  for (size_t i = 0; i < g_embeddedResourceCount; ++i) {
    const EmbeddedResource& r = g_embeddedResources[i];
    if (r.id == id && std::strcmp(r.type, type) == 0) return &r;
  }
  return nullptr;
}

std::string_view EmbeddedResourceBytes(const char* type, int id) {
  const EmbeddedResource* r = FindEmbeddedResource(type, id);
  if (!r) return {};
  // The view points at the table's own bytes, so nothing is copied, and callers must go by its
  // size rather than expect a closing zero.
  return {reinterpret_cast<const char*>(r->data), r->size};
}
