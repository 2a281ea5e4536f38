// FidoNet addresses as canonical texts, the redirect table's entries, and
// the outbound base names of BinkleyTerm-style folders.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Adds one REDIRECT line's entry to Configuration.Redirects (ignored when full).
void AddRedirect(std::string_view line);

// The number (from 1) of the first redirect whose address equals the text; 0 if none.
int FindRedirect(std::string_view address);

// Outbound path of an address without an extension; empty for an empty text.
// Throws EConvertError when a part it reads is not a whole number.
std::string OutboundBaseName(std::string_view address);

std::string HexWord(uint16_t value);
std::string RemoveChars(std::string_view text, std::string_view set);
