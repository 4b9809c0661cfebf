// The byte form of a text in an archive: a 4-byte little-endian count, then the UTF-8
// bytes with their terminating zero. Text is UTF-8 in memory, so no conversion happens.
#pragma once

#include <optional>
#include <string>

#include "common/CArchive.h"

// Writes text (nullptr is taken as "") with its terminator; returns 0, or 1 when nothing
// was written.
int WriteArchiveStringUtf8(const char* text, CArchiveWriter& archive);

// Reads a count n and n bytes: the text and its terminating zero. No value when fewer bytes
// remain, or when the bytes are not a text and one zero at their end (a count of 0, no
// terminator, or a zero inside the text).
std::optional<std::string> ReadArchiveStringUtf8(CArchiveReader& archive);
