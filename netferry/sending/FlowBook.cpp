#include "netferry/sending/FlowBook.h"

#include <algorithm>

#include "netferry/core/Activity.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/SendInternal.h"

namespace files = platform::files;

namespace sending {

namespace {

// A flow file is a list of names: one beyond this is no flow file, and is
// neither read whole nor booked.
constexpr std::size_t MaxFlowFileBytes = 256u << 20;
// A file a mailer changes between the look and the mark is read again;
// one that keeps changing is left for the next run.
constexpr int MarkTries = 3;

bool Unsent(std::string_view text) { return !text.empty() && text[0] != '~'; }

}  // namespace

std::vector<TFlowLine> SplitFlowLines(std::string_view bytes) {
  std::vector<TFlowLine> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t stop = std::min(bytes.find_first_of("\r\n", at), bytes.size());
    lines.push_back({static_cast<int64_t>(at), std::string(bytes.substr(at, std::min(stop - at, FlowLineLength)))});
    if (stop == bytes.size()) break;
    at = stop + 1;
    if (bytes[stop] == '\r' && at < bytes.size() && bytes[at] == '\n') ++at;
  }
  return lines;
}

void TFlowBook::Load(const std::string& source, TFlow& flow) {
  flow.Loaded = true;
  flow.Lines.clear();
  flow.Waiting.clear();
  // The stamp before the read: a change while it reads moves the stamp
  // away from this one, so the next look reads again.
  flow.Stamp = files::FileStamp(source);
  std::string bytes;
  flow.Readable = flow.Stamp.Size < 0 ||
                  (files::ReadWholeFile(source, bytes, MaxFlowFileBytes + 1) && bytes.size() <= MaxFlowFileBytes);
  if (!flow.Readable) return;
  flow.Lines = SplitFlowLines(bytes);
  const std::size_t bound = ListedLineBound(source);
  for (std::size_t i = 0; i < flow.Lines.size(); ++i) {
    const std::string& text = flow.Lines[i].Text;
    if (Unsent(text)) flow.Waiting.emplace(FlowLineName(std::string_view(text).substr(0, bound), bound), i);
  }
}

TFlowBook::TFlow& TFlowBook::Current(const std::string& source) {
  TFlow& flow = flows_[source];
  if (!flow.Loaded || !(files::FileStamp(source) == flow.Stamp)) Load(source, flow);
  return flow;
}

std::vector<std::size_t> TFlowBook::LinesNaming(TFlow& flow, const TSendEntry& entry) const {
  const std::size_t bound = ListedLineBound(entry.Source);
  std::vector<std::size_t> naming;
  const auto [from, to] = flow.Waiting.equal_range(entry.Path);
  for (auto it = from; it != to; ++it)
    if (FlowLineNames(flow.Lines[it->second].Text, bound, entry)) naming.push_back(it->second);
  std::sort(naming.begin(), naming.end());
  return naming;
}

TNamed TFlowBook::Names(const TSendEntry& entry) {
  TFlow& flow = Current(entry.Source);
  if (!flow.Readable) return TNamed::Unreadable;
  return LinesNaming(flow, entry).empty() ? TNamed::No : TNamed::Yes;
}

bool TFlowBook::MarkSent(const TSendEntry& entry) {
  for (int attempt = 0; attempt < MarkTries; ++attempt) {
    TFlow& flow = Current(entry.Source);
    if (!flow.Readable) return false;
    const std::vector<std::size_t> naming = LinesNaming(flow, entry);
    if (naming.empty()) return true;

    files::TFile file;
    if (!file.Open(entry.Source, files::TFile::fmReadWrite)) return false;
    // Each line must still hold what was read: a mailer may have marked or
    // moved it since. One byte beyond a line that was read whole shows that
    // it has not grown.
    bool same = true;
    for (const std::size_t i : naming) {
      const TFlowLine& line = flow.Lines[i];
      std::string bytes(line.Text.size() + 1, '\0');
      const int64_t got = file.Seek(line.Offset) ? file.Read(bytes.data(), bytes.size()) : -1;
      if (got < static_cast<int64_t>(line.Text.size())) same = false;
      else if (bytes.compare(0, line.Text.size(), line.Text) != 0) same = false;
      else if (got > static_cast<int64_t>(line.Text.size()) && line.Text.size() < FlowLineLength)
        same = bytes.back() == '\r' || bytes.back() == '\n';
      if (!same) break;
    }
    if (!same) {
      file.Close();
      flow.Loaded = false;
      continue;
    }
    bool marked = true;
    for (const std::size_t i : naming) {
      TFlowLine& line = flow.Lines[i];
      if (!file.Seek(line.Offset) || !file.Write("~", 1)) {
        marked = false;
        break;
      }
      line.Text[0] = '~';
      flow.Marked.push_back(line);
    }
    // Synced before the caller deletes or truncates the file the lines
    // asked for: the mark is what keeps it from going again.
    marked = file.Sync() && file.Close() && marked;
    if (std::find(marked_.begin(), marked_.end(), entry.Source) == marked_.end()) marked_.push_back(entry.Source);
    // Our own write moved the stamp; what we wrote is what Lines now say.
    flow.Stamp = files::FileStamp(entry.Source);
    for (auto it = flow.Waiting.begin(); it != flow.Waiting.end();)
      it = flow.Lines[it->second].Text[0] == '~' ? flow.Waiting.erase(it) : std::next(it);
    return marked;
  }
  return false;
}

bool TFlowBook::Compact(const std::string& source, const TFlow& flow) {
  for (int attempt = 0; attempt < MarkTries; ++attempt) {
    const files::TFileStamp stamp = files::FileStamp(source);
    // A mailer that removed the file left nothing to compact.
    if (stamp.Size < 0) return true;
    std::string bytes;
    if (!files::ReadWholeFile(source, bytes, MaxFlowFileBytes + 1) || bytes.size() > MaxFlowFileBytes) return false;
    std::vector<TFlowLine> lines = SplitFlowLines(bytes);
    std::vector<bool> drop(lines.size(), false);
    // Our marks are found where they were made; only in a file rewritten
    // since by another program are they looked for by their text.
    for (const TFlowLine& mark : flow.Marked) {
      auto at = std::lower_bound(lines.begin(), lines.end(), mark.Offset,
                                 [](const TFlowLine& line, int64_t offset) { return line.Offset < offset; });
      std::size_t i = static_cast<std::size_t>(at - lines.begin());
      if (at == lines.end() || at->Offset != mark.Offset || at->Text != mark.Text || drop[i]) {
        i = lines.size();
        for (std::size_t j = 0; j < lines.size() && i == lines.size(); ++j)
          if (!drop[j] && lines[j].Text == mark.Text) i = j;
      }
      if (i < lines.size()) drop[i] = true;
    }
    const std::size_t dropped = static_cast<std::size_t>(std::count(drop.begin(), drop.end(), true));
    // Emptied: the file goes, as a mailer removes a flow file it finished.
    // A line a mailer marked keeps it, as it would have after a rewrite.
    if (dropped == lines.size()) {
      if (!files::DeleteFile(source)) return false;
      if (IsListFile(source)) files::DeleteFile(files::ChangeFileExt(source, ".PKT"));
      return true;
    }
    // Our marks gone already (a mailer rewrote the file): nothing to do.
    if (dropped == 0) return true;
    files::TFileReplacement replacement;
    if (!replacement.Begin(source)) return false;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (!drop[i]) replacement.WriteLine(lines[i].Text);
    // A mailer that wrote meanwhile is not overwritten: read again.
    if (!(files::FileStamp(source) == stamp)) {
      replacement.Abandon();
      continue;
    }
    return replacement.Commit();
  }
  return false;
}

void TFlowBook::Finish() {
  for (const std::string& source : marked_) {
    const TFlow& flow = flows_[source];
    if (flow.Marked.empty()) continue;
    // Compacted under its busy file, as a mailer rewrites one; a mailer
    // that holds it now finds only marked lines, which it skips.
    const TBusyHold busy(source);
    if (!busy.Held()) continue;
    if (!Compact(source, flow)) WriteActivity(TSide::Send, "-- Could not update flow file " + source);
  }
  marked_.clear();
  flows_.clear();
}

}  // namespace sending
