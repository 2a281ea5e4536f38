// The store's text: a header line, one "K path" line per key followed by
// its "V type name data" lines, and an end line with the count of lines
// before it and a checksum of their bytes, so a file cut short or edited
// by hand out of shape is recognised rather than half read. Bytes that
// would break a line or a field are written as %HH.
#include "platform/registry/Store.h"

#include <cstdint>
#include <cstdio>

#include "platform/runtime/Ascii.h"

namespace platform::registry {

namespace {

constexpr std::string_view Header = "NETFERRY-REGISTRY 1";

bool Plain(unsigned char c) { return c > 0x20 && c != 0x7F && c != '%'; }

void Escape(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Plain(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!Plain(static_cast<unsigned char>(text[i]))) return false;
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

uint64_t Checksum(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Splits "a b c" into exactly `count` fields (the last may be empty).
bool Fields(std::string_view line, std::size_t count, std::vector<std::string_view>& fields) {
  fields.clear();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    fields.push_back(line.substr(0, blank));
    line.remove_prefix(blank + 1);
  }
  if (line.find(' ') != std::string_view::npos) return false;
  fields.push_back(line);
  return true;
}

}  // namespace

TValue* TKey::Find(std::string_view name) {
  for (TValue& value : Values)
    if (EqualsNoCase(value.Name, name)) return &value;
  return nullptr;
}

std::string Format(const TKeys& keys) {
  std::string body;
  body += Header;
  body += '\n';
  std::size_t lines = 1;
  for (const auto& [upper, key] : keys) {
    body += "K ";
    Escape(body, key.Path);
    body += '\n';
    ++lines;
    for (const TValue& value : key.Values) {
      body += "V " + std::to_string(value.Type) + ' ';
      Escape(body, value.Name);
      body += ' ';
      Escape(body, value.Data);
      body += '\n';
      ++lines;
    }
  }
  char end[64];
  std::snprintf(end, sizeof end, "E %zu %016llx\n", lines, static_cast<unsigned long long>(Checksum(body)));
  return body + end;
}

bool Parse(std::string_view text, TKeys& keys) {
  keys.clear();
  // The end line is the last line; everything before it is checked first.
  if (text.size() < 2 || text.back() != '\n') return false;
  const std::size_t endStart = text.rfind('\n', text.size() - 2);
  if (endStart == std::string_view::npos) return false;
  const std::string_view body = text.substr(0, endStart + 1);
  const std::string_view endLine = text.substr(endStart + 1, text.size() - endStart - 2);
  std::size_t lines = 0;
  for (char c : body) lines += c == '\n';
  char expected[64];
  std::snprintf(expected, sizeof expected, "E %zu %016llx", lines, static_cast<unsigned long long>(Checksum(body)));
  if (endLine != expected) return false;
  return ParseBody(body, keys);
}

namespace {

bool ParseLines(std::string_view body, TKeys& keys) {
  if (!body.empty() && body.back() != '\n') return false;
  std::vector<std::string_view> fields;
  TKey* current = nullptr;
  std::size_t at = 0;
  bool first = true;
  while (at < body.size()) {
    const std::size_t newline = body.find('\n', at);
    const std::string_view line = body.substr(at, newline - at);
    at = newline + 1;
    if (first) {
      if (line != Header) return false;
      first = false;
      continue;
    }
    if (line.starts_with("K ")) {
      std::string path;
      if (!Unescape(line.substr(2), path)) return false;
      TKey& key = keys[AsciiUpperCase(path)];
      key.Path = path;
      current = &key;
    } else if (line.starts_with("V ") && current && Fields(line.substr(2), 3, fields)) {
      TValue value;
      unsigned long type = 0;
      for (char c : fields[0]) {
        if (c < '0' || c > '9' || type > 0xFFFFFFFFul / 10) return false;
        type = type * 10 + static_cast<unsigned long>(c - '0');
      }
      if (fields[0].empty()) return false;
      value.Type = static_cast<DWORD>(type);
      if (!Unescape(fields[1], value.Name) || !Unescape(fields[2], value.Data)) return false;
      if (TValue* existing = current->Find(value.Name))
        *existing = std::move(value);
      else
        current->Values.push_back(std::move(value));
    } else {
      return false;
    }
  }
  return !first;
}

}  // namespace

bool ParseBody(std::string_view body, TKeys& keys) {
  keys.clear();
  if (ParseLines(body, keys)) return true;
  keys.clear();
  return false;
}

}  // namespace platform::registry
