// The programs' path texts: taking them apart, full-path expansion against
// the layer's working folder, the program file, wildcard matching.
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/files/Files.h"
#include "platform/files/Internal.h"
#include "platform/runtime/Ascii.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Mutex.h"

namespace platform::files {

namespace detail {


}  // namespace detail

namespace {

using platform::AsciiUpper;

// Only the first two characters count, so "C:NAME" passes as well; ExpandFileName then takes it as
// complete and puts no working folder before it.
bool HasDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Position of the last character of `set` in path, npos when none.
std::size_t LastOf(std::string_view path, std::string_view set) { return path.find_last_of(set); }

constexpr std::string_view kNameDelimiters = "\\/:";
constexpr std::string_view kExtDelimiters = ".\\/:";

// A name appended to a folder text takes the folder's own kind of separator.
std::string JoinFolder(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  // A folder ending in a separator or a colon takes the name directly. An empty folder gives the
  // bare name, since an added separator would turn it into a rooted path.
  if (!joined.empty() && !IsPathSeparator(joined.back()) && joined.back() != ':')
    joined += HasDrive(folder) ? '\\' : '/';
  joined += name;
  return joined;
}

// Folds "." and ".." components and runs of separators.
std::string FoldComponents(std::string_view path) {
  std::string folded;
  folded.reserve(path.size());
  std::size_t i = 0;
  if (HasDrive(path)) {
    folded.push_back(path[0]);
    folded.push_back(':');
    i = 2;
  }
  // One leading separator is kept as written and the rest of its run is skipped: "//A/B" folds to
  // "/A/B".
  if (i < path.size() && IsPathSeparator(path[i])) folded.push_back(path[i++]);
  while (i < path.size() && IsPathSeparator(path[i])) ++i;

  std::vector<std::pair<char, std::string_view>> parts;  // separator before, name
  char separator = 0;
  while (i < path.size()) {
    if (IsPathSeparator(path[i])) {
      // The first separator of a run wins, and one handed on by a folded ".." is not overwritten
      // by those after it.
      if (!separator) separator = path[i];
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < path.size() && !IsPathSeparator(path[end])) ++end;
    const std::string_view name = path.substr(i, end - i);
    i = end;
    // A folded component leaves the separator written before it to the
    // next one: NF/IN\..\OUT gives NF/OUT.
    if (name == "..") {
      // With no name left to remove, ".." vanishes, so a path never climbs above its start:
      // "C:\..\A" gives "C:\A".
      if (!parts.empty()) {
        separator = parts.back().first;
        parts.pop_back();
      }
    } else if (name != ".") {
      parts.emplace_back(separator ? separator : '\\', name);
      separator = 0;
    }
  }

  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || (!folded.empty() && !IsPathSeparator(folded.back()) && folded.back() != ':'))
      folded += parts[k].first;
    folded += parts[k].second;
  }
  // A final separator is put back only behind a name. A bare root already has its own, and "A\..\"
  // folds to an empty text.
  if (!parts.empty() && !path.empty() && IsPathSeparator(path.back())) folded += path.back();
  return folded;
}

// Guards the two variables below, which are read and written only under it.
TMutex workingMutex;
std::string workingFolder;
bool workingKnown = false;

// The root stands in when getcwd fails, for instance because the folder was removed.
std::string CurrentProcessFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer)) return buffer;
  return "/";
}

// Read once, on the first call; later calls return the same text even if the file is moved
// meanwhile.
const std::string& ExecutablePath() {
  static const std::string path = [] {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("/netferry");
    // An executable replaced while it runs is reported with this suffix.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe;
  }();
  return path;
}

// Matches name against a pattern of literal characters, "*" and "?", ASCII
// case-insensitively.
bool Glob(std::string_view name, std::string_view pattern) {
  // Remembers only the latest "*": starP is its place, starN the end of what it covers. On a
  // mismatch it swallows one more character and matching resumes behind it. "ABAC" against "*AC"
  // first fails at B, moves starN to 1 and then 2, and matches the final "AC".
  std::size_t n = 0, p = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || AsciiUpper(pattern[p]) == AsciiUpper(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after the stars means failure: "A?" does not match "A".
  return p == pattern.size();
}

}  // namespace

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

std::string ExtractFileName(std::string_view path) {
  const std::size_t at = LastOf(path, kNameDelimiters);
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The delimiter stays on the folder, so this result followed by ExtractFileName's gives the
// original text again.
std::string ExtractFilePath(std::string_view path) {
  const std::size_t at = LastOf(path, kNameDelimiters);
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at + 1));
}

// The last delimiter must be the dot itself, so "A.B\C" has no extension. The dot is part of the
// result.
std::string ExtractFileExt(std::string_view path) {
  const std::size_t at = LastOf(path, kExtDelimiters);
  if (at == std::string_view::npos || path[at] != '.') return std::string();
  return std::string(path.substr(at));
}

// The new extension is appended as given and must bring its own dot; an empty one just removes the
// old.
std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  const std::size_t at = LastOf(path, kExtDelimiters);
  std::string changed(at != std::string_view::npos && path[at] == '.' ? path.substr(0, at) : path);
  changed += ext;
  return changed;
}

std::string RemoveFinalSeparator(std::string_view path) {
  if (path.empty() || !IsPathSeparator(path.back())) return std::string(path);
  // "C:\" keeps its separator, as "C:" would no longer name the root. A lone separator does become
  // empty, which ProgramDir and SetWorkingFolder each check for beforehand.
  if (path.size() == 3 && path[1] == ':') return std::string(path);
  return std::string(path.substr(0, path.size() - 1));
}

std::string ExpandFileName(std::string_view path) {
  if (HasDrive(path) || (!path.empty() && IsPathSeparator(path[0]))) return FoldComponents(path);
  return FoldComponents(JoinFolder(WorkingFolder(), path));
}

std::string ProgramFile() {
  const std::string& exe = ExecutablePath();
  std::string name = ExtractFileName(exe);
  // A program without an extension is reported with ".EXE", so the returned name need not exist on
  // disk.
  if (ExtractFileExt(name).empty()) name += ".EXE";
  const std::string& programDir = Settings().ProgramDir;
  if (programDir.empty()) return ExtractFilePath(exe) + name;
  return JoinFolder(programDir, name);
}

std::string ProgramDir() {
  const std::string folder = ExtractFilePath(ProgramFile());
  if (folder.size() == 1 && IsPathSeparator(folder[0])) return folder;  // the root stays a path
  return RemoveFinalSeparator(folder);
}

// Returns a copy made under the lock, so a later SetWorkingFolder cannot change the text a caller
// holds.
std::string WorkingFolder() {
  TLockGuard lock(workingMutex);
  if (!workingKnown) {
    workingFolder = CurrentProcessFolder();
    workingKnown = true;
  }
  return workingFolder;
}

bool SetWorkingFolder(std::string_view path) {
  // Expanded before locking, because a relative path makes ExpandFileName call WorkingFolder,
  // which takes the same mutex.
  std::string full = ExpandFileName(path);
  if (!DirectoryExists(full)) return false;
  if (full.size() > 1) full = RemoveFinalSeparator(full);
  TLockGuard lock(workingMutex);
  workingFolder = std::move(full);
  workingKnown = true;
  return true;
}

bool WildcardMatch(std::string_view name, std::string_view pattern) {
  // "*.*" takes names without a dot too, which Glob alone would refuse.
  if (pattern == "*" || pattern == "*.*") return true;
  // "BASE.*" also takes BASE without an extension; "NAME." takes only names
  // without one.
  if (pattern.size() >= 2 && pattern.ends_with(".*"))
    return Glob(name, pattern) || Glob(name, pattern.substr(0, pattern.size() - 2));
  // "*." takes "README" but not "A.TXT"; the first Glob still admits a name that really ends in a
  // dot.
  if (pattern.size() >= 2 && pattern.back() == '.' && pattern[pattern.size() - 2] != '.')
    return Glob(name, pattern) ||
           (name.find('.') == std::string_view::npos && Glob(name, pattern.substr(0, pattern.size() - 1)));
  return Glob(name, pattern);
}

}  // namespace platform::files
