// Private to netferry/credentials: the members of the JSON objects its
// readers take (the provider's answers, the token file).
#pragma once
#include <nlohmann/json.hpp>

#include <string>

#include "platform/runtime/Secrets.h"

namespace credentials_detail {

// A text member, or empty when it is missing or no string.
inline std::string TextMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every text member overwritten: the object held tokens.
inline void WipeTextMembers(nlohmann::json& object) {
  for (auto& [name, value] : object.items())
    if (value.is_string()) platform::WipeText(value.get_ref<std::string&>());
}

}  // namespace credentials_detail
