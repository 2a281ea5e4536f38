/*
 * Strict reading of a whole text as a signed 32-bit decimal number; anything else throws
 * EConvertError.
 */
#include "netferry/config/Configuration.h"

int32_t StrToInt(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  int64_t value = 0;
  bool valid = pos < text.size();
  for (; valid && pos < text.size(); ++pos) {
    const char ch = text[pos];
    if (ch < '0' || ch > '9') valid = false;
    else value = value * 10 + (ch - '0');
    // 2147483648 passes here because a minus sign makes it -2147483648; without the sign the check
    // below rejects it.
    if (value > 2147483648LL) valid = false;
  }
  if (negative) value = -value;
  if (!valid || value > 2147483647LL)
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return static_cast<int32_t>(value);
}
