// The store file of one root key: its text form, read and written whole.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

namespace platform::registry {

struct TValue {
  std::string Name;  // as given when first set
  DWORD Type = REG_NONE;
  std::string Data;
};

struct TKey {
  std::string Path;  // as created
  std::vector<TValue> Values;
  TValue* Find(std::string_view name);
};

// Keys by their upper-case path ("SOFTWARE\MICROSOFT"); the root is "".
using TKeys = std::map<std::string, TKey>;

// The text of a store; Parse gives false for anything that is not a whole
// store (a torn or foreign file).
std::string Format(const TKeys& keys);
bool Parse(std::string_view text, TKeys& keys);
// The lines before the end line, unchecked (Parse checks them first).
bool ParseBody(std::string_view body, TKeys& keys);

}  // namespace platform::registry
