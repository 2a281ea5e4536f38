// The send list: the files waiting for redirected systems, filled by the
// three scans of the FidoNet folders and worked through by the send task
// that owns it.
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

// Where an entry stands in the send task's run: the scans add it waiting;
// the run puts it in a mail, books it once the mail was accepted, or skips
// it (a busy file, a day bundle, its file or source no longer there).
enum TSendStatus : uint8_t {
  ssWaiting = 0,
  ssInMail = 1,  // named as a recipient of the mail under way (or of one not delivered)
  ssBooked = 2,  // its mail was accepted and the FidoNet side updated
  ssSkipped = 3,
};

struct TSendEntry {
  TSendStatus Status = ssWaiting;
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
  int64_t TotalBytes = 0;   // sizes of all entries, duplicates counted each time

  bool Full() const { return Count >= MaxSendEntries; }
  void Clear() {
    Count = 0;
    UniqueBytes = 0;
    TotalBytes = 0;
  }
};

// Adds an entry (false when the list is full) and counts size into the totals:
// into TotalBytes always, into UniqueBytes unless it is a listed or attached
// file that an earlier entry already names. file: the spelling on disk,
// when it differs from path.
bool AddSendEntry(TSendList& list, TSendKind kind, std::string_view path, std::string_view source,
                  uint16_t redirect, TAfterSend action, int64_t size, std::string_view file = {});

// Two entries that travel in one mail: the same Path, and the same file on
// disk (x.bin and X.BIN side by side share the Path but are two files).
bool SameFile(const TSendEntry& a, const TSendEntry& b);
// The spellings name one file: equal, or found as the same file.
bool SameFile(std::string_view a, std::string_view b);
