// Shared inside platform/files: resolution with the folder it ended in, the
// fault seam's look-up and ASCII case folding.
#pragma once
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/files/Files.h"

namespace platform::files::detail {

class TFolderCache;

std::string UpperAscii(std::string_view text);
bool EqualNoCase(std::string_view a, std::string_view b);

struct TResolved {
  std::string path;         // the Linux path
  bool parentKnown = false;  // the last component was looked up in `parent`
  struct stat parent {};
};
TResolved Resolve(std::string_view text);

// The layer's one cache of folder listings.
TFolderCache& Folders();

// The layer changed the folder a resolution ended in.
void NoteChange(const TResolved& resolved);

TFault FaultOf(const std::string& resolvedPath);

// open(2) of a resolved path for reading or writing; folders, pipes and
// sockets are refused.
int OpenFileDescriptor(const std::string& path, int flags);

}  // namespace platform::files::detail
