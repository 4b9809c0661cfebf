// Files built into the programs at build time, found by resource type and number.
// The table is constant, so every function is thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

struct EmbeddedResource {
  const char* type;
  int id;
  const unsigned char* data;
  size_t size;
};

// The resource of that type (compared exactly) and number, or nullptr when there is none.
const EmbeddedResource* FindEmbeddedResource(const char* type, int id);

// The bytes of the resource, or an empty view when there is none.
std::string_view EmbeddedResourceBytes(const char* type, int id);
