// String values in the registry, as the tray tool and its installer use
// them. No operation reports an error: a value that cannot be read reads
// as empty, a write or delete that fails leaves things as they were.
#pragma once
#include <string>
#include <string_view>

#include "platform/registry/Registry.h"

using platform::HKEY;
using platform::HKEY_LOCAL_MACHINE;

// Creates or opens the key and stores the text as a string value, its
// length in characters as the data size (no NUL counted).
void RegWriteString(HKEY root, std::string_view keyPath, std::string_view valueName, std::string_view text);
// The string value, or empty when the key, the value or a string is not there.
std::string RegReadString(HKEY root, std::string_view keyPath, std::string_view valueName);
// The string value of an open key, cut at its first NUL; empty for a value
// of another type.
std::string RegQueryString(HKEY key, std::string_view valueName);
// The text before its first NUL (all of it when it has none).
std::string StripNulls(std::string_view text);
void RegDeleteValueName(HKEY root, std::string_view keyPath, std::string_view valueName);
// Deletes the key (with every key below it).
void RegDeleteKeyName(HKEY root, std::string_view keyPath);
