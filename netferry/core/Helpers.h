// Shared helpers: time and date texts, fixed-width number texts and the
// word routines the configuration reader uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A bounded text: s cut to its first max characters.
std::string Cut(std::string_view s, std::size_t max);
// ASCII a..z to A..Z; nothing else changes.
std::string UpperCase(std::string_view s);
// ASCII A..Z to a..z; nothing else changes.
std::string LowerCase(std::string_view s);

std::string TimeText();  // "13:09 "
std::string DateText();  // " 5-Jan-1998"

std::string ZeroPadText(int32_t value, int width);
std::string ZeroPadShort(int32_t value, int width);
std::string PadText(int32_t value, int width);

std::string StripTrailingBackslash(std::string_view text);
int32_t ParseNumber(std::string_view text);
std::string ExtractWord(std::string_view text, int n);
std::string SkipWords(std::string_view text, int n);
std::string TrimLeadingBlanks(std::string_view text);
