// One line of HEADER.TXT as the send side makes it (the parts of the input,
// see fuzz::Parts: the line as read, at most 255 characters; the file
// name; eight bytes of the file size). It is checked against a model of
// the rules written step by step, and what goes on the wire (the first 253
// characters) holds no control character, is never a lone "." and gives
// the filled-in line back once the server takes off a stuffed ".".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/FuzzHarness.h"
#include "netferry/sending/HeaderTemplate.h"
#include "netferry/sending/MailLayout.h"

namespace {

constexpr std::size_t ReadLength = 255;
constexpr std::size_t WireLength = 253;

std::string WithoutControls(std::string_view text) {
  std::string kept;
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 32) kept += c;
  return kept;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The first occurrence in any letter case, the result cut to 255.
std::string Fill(const std::string& text, std::string_view macro, std::string_view value) {
  std::string filled = text;
  if (const std::size_t at = Upper(text).find(macro); at != std::string::npos)
    filled = text.substr(0, at) + std::string(value) + text.substr(at + macro.size());
  return filled.substr(0, ReadLength);
}

// The line before its "." rules: control characters out, macros in.
std::string Filled(std::string_view line, std::string_view name, int64_t size) {
  std::string text = WithoutControls(line);
  text = Fill(text, "$FILENAME$", name);
  text = Fill(text, "$FILESIZE$", std::to_string(size));
  text = Fill(text, "$VERSION$", VersionText);
  return WithoutControls(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto parts = fuzz::Parts(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  const std::string_view line = parts[0].substr(0, ReadLength);
  const std::string_view name = parts[1];
  int64_t fileSize = 0;
  if (!parts[2].empty()) std::memcpy(&fileSize, parts[2].data(), std::min<std::size_t>(parts[2].size(), sizeof fileSize));

  const std::string made = TemplateLine(line, name, fileSize);
  const std::string filled = Filled(line, name, fileSize);
  std::string expected = filled;
  if (expected == ".")
    expected.clear();
  else if (!expected.empty() && expected.front() == '.')
    expected.insert(0, 1, '.');
  fuzz::Check(made == expected);

  const std::string_view wire = std::string_view(made).substr(0, WireLength);
  fuzz::Check(wire.size() <= WireLength && wire != ".");
  for (const char c : wire) fuzz::Check(static_cast<unsigned char>(c) >= 32);
  // What the server stores once it takes off a stuffed ".": the line as
  // filled in, as far as the wire's cut lets it (one less when stuffed),
  // and for a lone "." an empty line.
  const std::string_view stored = !wire.empty() && wire.front() == '.' ? wire.substr(1) : wire;
  const std::size_t kept = !filled.empty() && filled.front() == '.' ? WireLength - 1 : WireLength;
  fuzz::Check(filled == "." ? stored.empty() : stored == std::string_view(filled).substr(0, kept));
  return 0;
}
