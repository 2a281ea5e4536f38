// The registry store's reader: any bytes in the store file read as a whole
// store or as none, and a store read back and written again is the same.
// The checksum would stop nearly every input, so the lines behind it are
// read directly too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/registry/Store.h"

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace platform::registry;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TKeys keys;
  if (!Parse(bytes, keys)) Check(keys.empty());
  // Past the checksum: the lines themselves, whatever they hold.
  if (!ParseBody(bytes, keys)) {
    Check(keys.empty());
    return 0;
  }
  const std::string again = Format(keys);
  TKeys reread;
  Check(Parse(again, reread));
  Check(Format(reread) == again);
  return 0;
}
