/*
 * Reads, writes and deletes registry strings, closing each key it opens itself. Failures are not
 * reported: a read then gives an empty string, just as an empty value does.
 */
#include "registry/Registry.h"

#include <cstdint>

using namespace platform;

void RegWriteString(HKEY root, std::string_view keyPath, std::string_view valueName, std::string_view text) {
  HKEY key = 0;
  if (RegCreateKeyA(root, std::string(keyPath).c_str(), &key) != ERROR_SUCCESS) return;
  // Stores the characters without a closing null: "abc" takes 3 bytes. RegQueryString accepts
  // values with or without one.
  RegSetValueExA(key, std::string(valueName).c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.data()),
                 static_cast<DWORD>(text.size()));
  RegCloseKey(key);
}

std::string RegReadString(HKEY root, std::string_view keyPath, std::string_view valueName) {
  HKEY key = 0;
  if (RegOpenKeyA(root, std::string(keyPath).c_str(), &key) != ERROR_SUCCESS) return {};
  std::string text = RegQueryString(key, valueName);
  RegCloseKey(key);
  return text;
}

// Asks for type and size first, then for the data. A stored "abc" with its null gives size 4 and
// returns 3 characters. Types other than REG_SZ give an empty string.
std::string RegQueryString(HKEY key, std::string_view valueName) {
  const std::string name(valueName);
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return {};
  std::string buffer(size, ' ');
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  // The value may have shrunk in between: only what was read counts.
  buffer.resize(std::min<std::size_t>(buffer.size(), size));
  return StripNulls(buffer);
}

// Without a null, find gives npos and the whole text is kept.
std::string StripNulls(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

void RegDeleteValueName(HKEY root, std::string_view keyPath, std::string_view valueName) {
  HKEY key = 0;
  if (RegOpenKeyA(root, std::string(keyPath).c_str(), &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, std::string(valueName).c_str());
  RegCloseKey(key);
}

void RegDeleteKeyName(HKEY root, std::string_view keyPath) { RegDeleteKeyA(root, std::string(keyPath).c_str()); }
