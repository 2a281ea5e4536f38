// The message-text loop of a fetched mail over the input cut into lines as
// the POP3 reader cuts them, with INBOUND a folder of its own (emptied for
// every input). Whatever the mail says: nothing is created outside that
// folder, nothing but plain files under plain names inside it, a file
// stays only for an attachment logged as decoded, the loop reads to the
// mail's end and never past it, and a healthy disk reports no failure.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/retrieval/AttachmentDecoder.h"
#include "platform/forms/Memo.h"
#include "platform/forms/Renderer.h"

namespace {

constexpr std::size_t MaxLine = 255;

bool IsControl(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }
bool HasControl(std::string_view text, bool tabAllowed = false) {
  return std::any_of(text.begin(), text.end(), [&](char c) { return IsControl(c) && !(tabAllowed && c == '\t'); });
}

// As the reader hands lines on: a CR ends a line and a LF is skipped; a
// line ends at 255 characters, the rest coming as the next line(s), and a
// CR right after the cut ends the long line. A stuffed "." at the start of
// a line of the server's is taken off; a whole line of only "." is the end
// line. Bytes after the last CR are a line the closed connection cut off:
// not handed on.
class TInputLines : public TMessageLines {
 public:
  explicit TInputLines(std::string_view input) : input_(input) {}

  bool Next(std::string_view& Line) override {
    if (ended_) {
      ++readsAfterEnd_;
      return false;
    }
    const bool began = !cut_;
    if (!ReadLine(line_)) return End();
    Line = line_;
    // A piece of one character ended at its CR: never a cut one.
    if (began && Line == ".") return End();
    if (began && !Line.empty() && Line.front() == '.') Line.remove_prefix(1);
    fuzz::Check(Line.size() <= MaxLine && Line.find_first_of("\r\n") == std::string_view::npos);
    return true;
  }

  bool Ended() const { return ended_; }
  int ReadsAfterEnd() const { return readsAfterEnd_; }

 private:
  bool End() {
    ended_ = true;
    return false;
  }

  bool ReadLine(std::string& line) {
    line.clear();
    while (at_ < input_.size()) {
      const char c = input_[at_++];
      if (c == '\n') continue;
      if (c == '\r') {
        cut_ = false;
        return true;
      }
      line += c;
      if (line.size() == MaxLine) {
        cut_ = at_ >= input_.size() || input_[at_] != '\r';
        if (!cut_) ++at_;
        return true;
      }
    }
    return false;
  }

  std::string_view input_;
  std::string line_;
  std::size_t at_ = 0;
  bool cut_ = false;  // the last line was cut at 255 characters
  bool ended_ = false;
  int readsAfterEnd_ = 0;
};

class TCountedCopy : public TSavedCopy {
 public:
  void WriteLine(std::string_view Line) override {
    fuzz::Check(Line.size() <= MaxLine && Line.find_first_of("\r\n") == std::string_view::npos);
    ++Count;
  }
  std::size_t Count = 0;
};

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) __builtin_trap();
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

struct TFolders {
  std::string Root, Box, Inbound;
};

// On a memory file system when there is one: every kept attachment is
// synced to disk. Never destroyed, so the clean-up at exit still has it.
const TFolders& Folders() {
  static const TFolders& folders = [&]() -> const TFolders& {
    TFolders& f = *new TFolders;
    char pattern[] = "/dev/shm/netferry-fuzz-XXXXXX";
    f.Root = mkdtemp(pattern) ? std::string(pattern) : fuzz::Folder();
    f.Box = f.Root + "/box";
    f.Inbound = f.Box + "/in";
    if (mkdir(f.Box.c_str(), 0755) != 0 || mkdir(f.Inbound.c_str(), 0755) != 0) __builtin_trap();
    Configuration.InboundDir = f.Inbound + "/";
    atexit([] {
      const TFolders& done = Folders();
      for (const std::string& name : Names(done.Inbound)) unlink((done.Inbound + "/" + name).c_str());
      rmdir(done.Inbound.c_str());
      rmdir(done.Box.c_str());
      rmdir(done.Root.c_str());
    });
    return f;
  }();
  return folders;
}

// The memo's lines stay in the memo: the headless renderer would print
// every one. The loop never asks the operator anything.
class TQuietRenderer : public platform::forms::TRenderer {
 public:
  platform::forms::TSize ScreenSize() const override { return {}; }
  int MessageBox(std::string_view, std::string_view, unsigned) override { __builtin_trap(); }
};

std::size_t CountLines(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const TFolders& folders = Folders();
  // Never destroyed: it would outlive the controls' own registry at exit.
  static platform::forms::TMemo& memo = *new platform::forms::TMemo("GetActivity");
  static const bool bound = [] {
    platform::forms::SetRenderer(new TQuietRenderer);
    BindActivityMemos(nullptr, &memo);
    return true;
  }();
  (void)bound;
  memo.Clear();

  const std::vector<std::string> rootBefore = Names(folders.Root), boxBefore = Names(folders.Box);
  TInputLines lines(std::string_view(reinterpret_cast<const char*>(data), size));
  TCountedCopy copy;
  const bool written = RunMessageText(lines, copy);

  fuzz::Check(written);
  fuzz::Check(lines.Ended() && lines.ReadsAfterEnd() == 0);
  fuzz::Check(Names(folders.Root) == rootBefore && Names(folders.Box) == boxBefore);
  const std::vector<std::string> logged = memo.Lines();
  for (const std::string& line : logged) fuzz::Check(!HasControl(line, true));
  const std::vector<std::string> files = Names(folders.Inbound);
  fuzz::Check(files.size() == CountLines(logged, "-- File decoded"));
  for (const std::string& name : files) {
    fuzz::Check(!HasControl(name) && name.size() <= 128);
    const std::string path = folders.Inbound + "/" + name;
    struct stat info {};
    fuzz::Check(lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode));
    unlink(path.c_str());
  }
  return 0;
}
