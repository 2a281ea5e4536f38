// Which mails the receive side takes: the filter lists against the first
// header lines of each mail.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// The first 25 header lines of a mail, each the upper-case form of its
// first 128 characters.
struct THeaderLines {
  static constexpr int Max = 25;
  static constexpr std::size_t LineLength = 128;
  int Count = 0;
  std::array<std::string, Max> Lines;
  // Keeps the line when there is room (upper-cased, cut to 128).
  void Add(std::string_view Line);
  void Clear() { Count = 0; }
};

// @ALL, else the first header line of a filtered kind that holds an entry
// of its list (Configuration's filter lists).
bool SelectMessage(const THeaderLines& Header);
