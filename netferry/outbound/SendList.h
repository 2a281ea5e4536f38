// The send list: the files waiting for redirected systems, filled by the
// three scans of the FidoNet folders and worked through by the send task.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum TSendKind : uint8_t {
  skPacket = 0,         // a mail packet (*.?UT, *.PKT)
  skListedFile = 1,     // a file named by a flow-file or list-file line
  skAttachedFile = 2,   // a file named in a file-attach subject
  skMessageText = 3,    // a stored message, sent as text
  skMessagePacket = 4,  // a stored message, sent as a packet
};

enum TAfterSend : uint8_t {
  asNone = 0,
  asDelete = 1,
  asTruncate = 2,
};

struct TSendEntry {
  uint8_t Status = 0;  // 0 waiting; the send task sets the others
  TSendKind Kind = skPacket;
  // The file as the scans report and compare it (a flow-file or list-file
  // line in upper case). Not cut to a fixed width: a cut name would point
  // at another file, and the after-send rewrite compares lines against it.
  std::string Path;
  // The same file in the spelling its source gives, which every file
  // operation uses: where x.bin and X.BIN both exist, a line naming x.bin
  // means x.bin. Kept equal to Path wherever Path is set anew.
  std::string File;
  std::string Source;     // the flow file, list file or message that named Path
  uint16_t Redirect = 0;  // number (from 1) of the redirect it is for
  TAfterSend AfterSend = asNone;
};

constexpr int MaxSendEntries = 500;

struct TSendList {
  uint16_t Count = 0;
  std::array<TSendEntry, MaxSendEntries> Entries;  // 1-based use: Entries[i - 1]
  // 64-bit: one file of a few gigabytes must neither wrap nor stop the send.
  int64_t UniqueBytes = 0;  // sizes of all entries, a file named twice counted once

  bool Full() const { return Count >= MaxSendEntries; }
  void Clear() {
    Count = 0;
    UniqueBytes = 0;
  }
};

extern TSendList SendList;
// The sizes of all entries of the current building, duplicates counted each time.
extern int64_t TotalBytes;

// Adds an entry (false when the list is full) and counts size into the totals:
// into TotalBytes always, into UniqueBytes unless it is a listed or attached
// file that an earlier entry already names. file: the spelling on disk,
// when it differs from path.
bool AddSendEntry(TSendKind kind, std::string_view path, std::string_view source, uint16_t redirect,
                  TAfterSend action, int64_t size, std::string_view file = {});

// Two entries that travel in one mail: the same Path, and the same file on
// disk (x.bin and X.BIN side by side share the Path but are two files).
bool SameFile(const TSendEntry& a, const TSendEntry& b);
// The spellings name one file: equal, or found as the same file.
bool SameFile(std::string_view a, std::string_view b);

// Empties the list, runs the three scans, reports what was found and says
// whether there is enough to send. Returns false at once when another
// building is under way. An EConvertError from a redirect's address ends the
// building and reaches the caller.
bool BuildList();

// Lets every send-side reading of the configuration empty the list; called
// once at start-up.
void InstallSendListReset();
