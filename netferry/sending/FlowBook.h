// The run's book of the flow files and list files it sends from: each file
// read once per run, a sent file's lines marked in place with "~" (the mark
// mailers and the scans already skip) and synced mail by mail, and each
// marked file compacted once when the run ends. So K mails from a file of
// L lines cost about L, not K x L, and a crash between two mails leaves
// only marked lines behind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files/Files.h"

struct TSendEntry;

namespace sending {

enum class TNamed { Yes, No, Unreadable };

// One line of a flow file: where it begins and what it reads (its first
// FlowLineLength characters, as the text reader gives it).
struct TFlowLine {
  int64_t Offset = 0;
  std::string Text;
};

// The lines of a flow file's bytes as the text reader splits them: CR LF,
// LF or CR end a line, the last line may lack its end.
std::vector<TFlowLine> SplitFlowLines(std::string_view bytes);

class TFlowBook {
 public:
  TFlowBook() = default;
  TFlowBook(const TFlowBook&) = delete;
  TFlowBook& operator=(const TFlowBook&) = delete;

  // Whether a line of the entry's source (a flow file or list file), as it
  // reads now, still names the entry's file. A source that is gone names
  // nothing.
  TNamed Names(const TSendEntry& entry);
  // Marks every line of the entry's source that names its file as sent and
  // syncs the file. True when no line names the file any more (also when
  // an earlier entry of the mail marked them, or the source is gone);
  // false when a line could not be marked: it still names the file.
  bool MarkSent(const TSendEntry& entry);
  // Once per run, after the last mail: every file marked in this run loses
  // the lines this run marked, in one replacement, or goes when no unsent
  // line is left (a list file with its packet).
  void Finish();

 private:
  struct TFlow {
    bool Loaded = false;
    bool Readable = false;
    platform::files::TFileStamp Stamp;  // the state Lines were read in
    std::vector<TFlowLine> Lines;
    // Unsent lines by the name they stand for (FlowLineName).
    std::unordered_multimap<std::string, std::size_t> Waiting;
    // The lines this run marked, as they read after the mark.
    std::vector<TFlowLine> Marked;
  };

  // The flow as the file reads now: read again only when its stamp moved.
  TFlow& Current(const std::string& source);
  static void Load(const std::string& source, TFlow& flow);
  std::vector<std::size_t> LinesNaming(TFlow& flow, const TSendEntry& entry) const;
  static bool Compact(const std::string& source, const TFlow& flow);

  std::map<std::string, TFlow> flows_;
  std::vector<std::string> marked_;  // sources in the order of their first mark
};

}  // namespace sending
