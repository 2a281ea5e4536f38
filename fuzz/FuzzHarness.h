// What the in-process fuzz targets share: a program folder of their own,
// made once, and a check that traps (so libFuzzer keeps the input).
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A fresh folder under /tmp for the life of the fuzzing process.
inline const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/netferry-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) __builtin_trap();
    return std::string(pattern);
  }();
  return folder;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The input cut at each "\n@@\n" into count parts (missing ones empty).
inline std::vector<std::string_view> Parts(std::string_view input, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const std::size_t at = input.find("\n@@\n");
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 4);
  }
  parts.push_back(input);
  parts.resize(count);
  return parts;
}

}  // namespace fuzz
