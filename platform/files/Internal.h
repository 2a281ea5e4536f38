// Shared inside platform/files: resolution with the folder it ended in, the
// fault seam's look-up and ASCII case folding.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files/Files.h"

namespace platform::files::detail {

class TFolderCache;


// Steps through the names of a path text from `at`: "\" and "/" both
// separate, empty and "." names are skipped. False when none is left.
inline bool NextName(std::string_view text, std::size_t& at, std::string_view& name) {
  for (;;) {
    while (at < text.size() && (text[at] == '\\' || text[at] == '/')) ++at;
    if (at >= text.size()) return false;
    const std::size_t begin = at;
    while (at < text.size() && text[at] != '\\' && text[at] != '/') ++at;
    name = text.substr(begin, at - begin);
    if (name != ".") return true;
  }
}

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
// sockets are refused. The file's stat goes into `st` when given.
int OpenFileDescriptor(const std::string& path, int flags, struct stat* st = nullptr, unsigned permissions = 0666);

}  // namespace platform::files::detail
