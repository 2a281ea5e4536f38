#include "netferry/retrieval/SavedMessages.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "netferry/core/Helpers.h"

namespace files = platform::files;

namespace {

constexpr std::size_t RecordSize = 4;
// Exclusive creations tried before giving up, should other writers keep
// taking the numbers.
constexpr int CreateTries = 8;

// The highest number among the folder's saved copies (eight digits, ".TXT").
int32_t HighestSavedCopy(std::string_view folder) {
  int32_t highest = 0;
  for (const std::string& name : files::ListFiles(std::string(folder) + "????????.TXT")) {
    if (name.size() < 8 || !std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) continue;
    highest = std::max(highest, ParseNumber(name.substr(0, 8)));
  }
  return highest;
}

// The number after n. Past the largest the count starts again at 1, and a
// negative record (a wrapped or damaged HIGHEST.DAT) counts as past the
// largest too; a number still taken there is skipped as any taken one is.
int32_t NextNumber(int32_t n) {
  return n < 0 || n == std::numeric_limits<int32_t>::max() ? 1 : n + 1;
}

}  // namespace

std::string HighestFileName(std::string_view Folder) { return std::string(Folder) + "HIGHEST.DAT"; }

int32_t ReadHighestNumber(std::string_view Folder) {
  std::string bytes;
  if (!files::ReadWholeFile(HighestFileName(Folder), bytes, RecordSize) || bytes.size() < RecordSize) return 0;
  uint32_t value = 0;
  for (std::size_t i = 0; i < RecordSize; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return static_cast<int32_t>(value);
}

bool WriteHighestNumber(std::string_view Folder, int32_t Number) {
  const uint32_t value = static_cast<uint32_t>(Number);
  std::string bytes(RecordSize, '\0');
  for (std::size_t i = 0; i < RecordSize; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return files::ReplaceFile(HighestFileName(Folder), bytes);
}

std::string SavedMessageName(int32_t Number) { return ZeroPadShort(Number, 8) + ".TXT"; }

bool TSavedMessage::Create(std::string_view Folder, int32_t& Highest) {
  Close();
  for (int attempt = 0; attempt < CreateTries; ++attempt) {
    Highest = NextNumber(Highest);
    const std::string path = std::string(Folder) + SavedMessageName(Highest);
    if (file_.Open(path, files::TFile::fmCreateNew)) {
      path_ = path;
      blocks_.Start();
      return true;
    }
    // Anything but a taken name (a missing folder, a full disk) is final.
    if (!files::FileExists(path)) return false;
    Highest = std::max(Highest, HighestSavedCopy(Folder));
  }
  return false;
}

void TSavedMessage::WriteLine(std::string_view Line) {
  if (!file_.IsOpen()) return;
  // Every line of a mail comes here: one copy into the block, no checks of
  // a growing text.
  if (Line.size() > TBlockWriter::BlockSize) {
    blocks_.Append(Line);
    blocks_.Append("\r\n");
    return;
  }
  char* at = blocks_.Reserve(Line.size() + 2);
  std::memcpy(at, Line.data(), Line.size());
  at[Line.size()] = '\r';
  at[Line.size() + 1] = '\n';
  blocks_.Commit(Line.size() + 2);
}

bool TSavedMessage::Close() {
  if (!file_.IsOpen()) return true;
  blocks_.Flush();
  // The mail is deleted from the server once its copy is closed, so the
  // copy must be on disk by then.
  const bool synced = !blocks_.Failed() && file_.Sync();
  const bool closed = file_.Close();
  return synced && closed;
}

void TSavedMessage::Remove() {
  Close();
  if (!path_.empty()) files::DeleteFile(path_);
  path_.clear();
}
