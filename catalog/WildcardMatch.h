// The wildcard matcher of the rules: "*" stands for a run of characters, "?" for one
// character other than "/". Characters (UTF-8 sequences) compare exactly. Pure function.
#pragma once

#include <cstddef>

// 1 when text matches pattern; 0 or -1 when it does not (-1 also for a missing or empty
// pattern). A star does not go on across a "/" that it would take as its next character,
// so "*/CACHE/*" matches "/A/CACHE/" but not "/A/CACHE/B/". The optional outputs receive the
// byte offsets in pattern and text where matching stopped.
int WildcardMatch(const char* pattern, const char* text, size_t* patternStop = nullptr,
                  size_t* textStop = nullptr);
