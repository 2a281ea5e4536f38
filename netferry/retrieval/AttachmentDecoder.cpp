// The message-text loop. It is line-oriented and simple on purpose: one
// boundary per mail, parts recognised by substring tests on upper-cased
// lines, one attachment at a time, each line decoded on its own.
#include "netferry/retrieval/AttachmentDecoder.h"


#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Base64.h"
#include "netferry/core/Helpers.h"
#include "netferry/core/Stopwatch.h"
#include "netferry/retrieval/AttachmentFile.h"
#include "netferry/retrieval/UniqueName.h"
#include "platform/files/Files.h"
#include "platform/runtime/Ascii.h"

namespace {

constexpr std::size_t ParameterLength = 128;  // a boundary or a file name
constexpr std::size_t DecodingLineLength = 140;
constexpr std::size_t NameLineLength = 165;
constexpr int32_t SpeedAfterSeconds = 2;
// The progress fields are refreshed once per this many bytes (and at the
// end), not per line: a large attachment has over a million lines.
constexpr int64_t ProgressStep = 4096;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text after key, cut to its bound; a value in double quotes loses
// them and whatever follows its closing quote.
bool ParameterAfter(std::string_view line, std::string_view upper, std::string_view key, std::string& value) {
  const std::size_t at = upper.find(key);
  if (at == std::string_view::npos) return false;
  value = Cut(line.substr(at + key.size()), ParameterLength);
  if (!value.empty() && value.front() == '"') {
    value.erase(0, 1);
    if (const std::size_t quote = value.find('"'); quote != std::string::npos) value.erase(quote);
  }
  return true;
}

// A name the mail gives is only ever a name inside the inbound folder:
// nothing that the file layer would take as a folder, and nothing that
// could forge or garble a log line.
bool SafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Nor a name of the work files, which the next get would take as stale.
  if (platform::EqualsNoCase(name.substr(0, WorkFilePrefix.size()), WorkFilePrefix)) return false;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  return true;
}

void Log(std::string_view line) { WriteActivity(false, line); }

class TMessageText {
 public:
  TMessageText(TMessageLines& lines, TSavedCopy& copy, TGetProgress& fields, TDecodedAttachments& decoded)
      : lines_(lines), copy_(copy), fields_(fields), decoded_(decoded) {}
  bool AllWritten() const { return !writeFailed_; }

  void Run() {
    if (!Read()) return;
    for (;;) {
      // The boundary line that ends an attachment is copied by the decoding
      // step and not looked at again; the line that opens an attachment is
      // neither copied nor decoded.
      const bool dealtWith = decoding_ ? DecodeAttachment() : OrdinaryLine();
      if (ended_) break;
      if (!dealtWith) copy_.WriteLine(line_);
      if (!Read()) break;
    }
    // The mail ended inside an attachment: an incomplete file is no file.
    if (decoding_) {
      output_.Discard();
      EndAttachment();
    }
  }

 private:
  bool Read() {
    ended_ = !lines_.Next(line_);
    return !ended_;
  }

  void Upper() { platform::AsciiUpperInto(upper_, line_); }

  // Only a line that begins with "--" and the boundary: a short boundary
  // can stand inside a Base64 line, and cutting the file there would lose
  // the rest of it.
  bool HoldsBoundary() const {
    return line_.size() >= 2 + boundary_.size() && line_[0] == '-' && line_[1] == '-' &&
           line_.substr(2, boundary_.size()) == boundary_;
  }

  // Lines outside an attachment. True when the line opened one.
  bool OrdinaryLine() {
    if (boundary_.empty()) {
      Upper();
      if (Contains(upper_, "CONTENT-") && Contains(upper_, "BOUNDARY=")) {
        std::string boundary;
        ParameterAfter(line_, upper_, "BOUNDARY=", boundary);
        boundary_ = boundary;
      }
      return false;
    }
    if (!HoldsBoundary()) return false;
    return PartHeaders() && BeginAttachment();
  }

  // From a boundary line to the empty line that ends the part's headers.
  // Only "Content-" lines are looked at, but other header lines (a
  // MIME-Version, a folded continuation) do not end the headers: a
  // transfer encoding named after them still counts. True when the headers
  // name a file; the empty line after them is then the current line.
  bool PartHeaders() {
    isBase64_ = false;
    fileName_.clear();
    for (;;) {
      copy_.WriteLine(line_);
      if (!Read()) return false;
      if (line_.empty()) break;
      Upper();
      if (!Contains(upper_, "CONTENT-")) continue;
      std::string name;
      if (ParameterAfter(line_, upper_, "NAME=", name)) fileName_ = platform::files::ExtractFileName(name);
      if (ParameterAfter(line_, upper_, "FILENAME=", name)) fileName_ = platform::files::ExtractFileName(name);
      if (Contains(upper_, "BASE64")) isBase64_ = true;
    }
    return SafeFileName(fileName_);
  }

  bool BeginAttachment() {
    Log(Cut("-- Decoding " + fileName_, DecodingLineLength));
    std::string unique = fileName_;
    if (!MakeUniqueName(unique)) {
      // Not decoded, and the mail stays on the server for a later get.
      Log(Cut("-- No free name left for " + fileName_ + ", message left on the server", NameLineLength));
      writeFailed_ = true;
      return false;
    }
    if (unique != fileName_) Log(Cut("-- File already existed, renaming to " + unique, NameLineLength));
    wanted_ = fileName_;
    fileName_ = unique;
    fields_.ShowFilename(fileName_);
    if (!output_.Create(fileName_)) return false;
    decoding_ = true;
    writing_ = true;
    decodedBytes_ = 0;
    shownBytes_ = -ProgressStep;  // the first data line is shown at once
    attachmentWatch_.Start();
    return true;
  }

  // Lines inside an attachment, until its boundary line (true) or the end
  // of the mail (false).
  bool DecodeAttachment() {
    for (;;) {
      if (HoldsBoundary()) {
        FinishAttachment();
        copy_.WriteLine(line_);
        return true;
      }
      if (writing_) WriteData();
      copy_.WriteLine(line_);
      if (!Read()) return false;
    }
  }

  void WriteData() {
    if (isBase64_) {
      if (line_.empty()) return;
      char* at = output_.Reserve(DecodedLength(line_.size()));
      const std::size_t count = DecodeBase64LineTo(line_, at);
      output_.Commit(count);
      decodedBytes_ += static_cast<int64_t>(count);
    } else {
      output_.Append(line_);
      output_.Append("\r\n");
      decodedBytes_ += static_cast<int64_t>(line_.size()) + 2;
    }
    if (output_.Failed()) {
      WriteFailed();
      return;
    }
    if (decodedBytes_ - shownBytes_ >= ProgressStep) ShowProgress();
  }

  // A full disk or a broken file: the attachment is not decoded (its lines
  // still go to the saved copy), and no half of it stays behind.
  void WriteFailed() {
    output_.Discard();
    writing_ = false;
    writeFailed_ = true;
    Log(Cut("-- Could not write to Inbound directory, not decoded: " + fileName_, NameLineLength));
  }

  void ShowProgress() {
    shownBytes_ = decodedBytes_;
    fields_.ShowByteProgress(std::to_string(decodedBytes_));
    if (const int32_t seconds = attachmentWatch_.Seconds(); seconds > SpeedAfterSeconds)
      fields_.ShowCPS(std::to_string(decodedBytes_ / seconds));
  }

  void FinishAttachment() {
    if (writing_) {
      if (decodedBytes_ > 0 && decodedBytes_ != shownBytes_) ShowProgress();
      if (std::string work = output_.Keep(); !work.empty()) {
        decoded_.Add(std::move(work), wanted_, fileName_);
        Log("-- File decoded");
        if (const int32_t seconds = attachmentWatch_.Seconds(); seconds > SpeedAfterSeconds)
          Log("-- Speed was " + std::to_string(decodedBytes_ / seconds) + " characters per second (CPS)");
      } else {
        WriteFailed();
      }
    }
    EndAttachment();
  }

  void EndAttachment() {
    decoding_ = false;
    writing_ = false;
    fields_.ShowCPS("");
  }

  TMessageLines& lines_;
  TSavedCopy& copy_;
  TGetProgress& fields_;
  TDecodedAttachments& decoded_;
  std::string_view line_;  // valid until the next read
  std::string upper_;
  bool ended_ = false;
  std::string boundary_;  // as received, without quotes; empty until found
  bool decoding_ = false;  // inside an attachment part, until its boundary
  bool writing_ = false;   // and its file is being written
  bool isBase64_ = false;
  TStopwatch attachmentWatch_;  // of the attachment under way, for its speed
  std::string fileName_;
  std::string wanted_;  // the name the mail gave, before renaming
  int64_t decodedBytes_ = 0, shownBytes_ = 0;
  TAttachmentFile output_;
  bool writeFailed_ = false;  // an attachment could not be written
};

}  // namespace

bool RunMessageText(TMessageLines& Lines, TSavedCopy& Copy, TGetProgress& Progress, TDecodedAttachments& Decoded) {
  TMessageText text(Lines, Copy, Progress, Decoded);
  text.Run();
  return text.AllWritten();
}

bool RunMessageText(TMessageLines& Lines, TSavedCopy& Copy, TGetProgress& Progress) {
  TDecodedAttachments decoded;
  const bool written = RunMessageText(Lines, Copy, Progress, decoded);
  const bool placed = decoded.Place();
  return written && placed;
}
