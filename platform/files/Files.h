// DOS-style paths over POSIX: drive letters through the drive table, "\" and
// "/" as separators, names matched case-insensitively and created with the
// case given, wildcard listings in a fixed order, text lines ended by CR LF,
// LF or CR. Every file and folder access of the programs goes through here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

// ---- Path texts (the programs' own texts; "/" counts like "\") ----------
bool IsPathSeparator(char c);
// The name after the last separator (or after a drive's ":").
std::string ExtractFileName(std::string_view path);
// Everything up to and including the last separator (or a drive's ":").
std::string ExtractFilePath(std::string_view path);
// The extension with its dot, "" when the name has none.
std::string ExtractFileExt(std::string_view path);
// The path with its name's extension replaced by ext (given with its dot).
std::string ChangeFileExt(std::string_view path, std::string_view ext);
// Removes one final "\" or "/", keeping a drive root such as "C:\".
std::string RemoveFinalSeparator(std::string_view path);
// The full path of a text: a relative one is taken against the working
// folder, "." and ".." components are folded. The working folder's text is
// used as it is ("/opt/nf" + "IN" gives "/opt/nf/IN").
std::string ExpandFileName(std::string_view path);

// ---- Program file and working folder -------------------------------------
// The running executable, reported with ".EXE" when its name has no
// extension; with W32_PROGRAM_DIR, that folder + the executable's name.
std::string ProgramFile();
// ExtractFilePath(ProgramFile()) without its final separator.
std::string ProgramDir();
// The folder that relative paths are taken against (process-wide).
std::string WorkingFolder();
bool SetWorkingFolder(std::string_view path);

// ---- Resolution ----------------------------------------------------------
// The Linux path a DOS-style text names. Existing components are found
// case-insensitively; a missing last component keeps its name as given.
std::string ResolvePath(std::string_view path);

// ---- Queries and changes -------------------------------------------------
bool FileExists(std::string_view path);       // an ordinary file (or a link to one)
bool DirectoryExists(std::string_view path);
int64_t FileSize(std::string_view path);      // -1 when no ordinary file is there
// The day of the month (1..31, local time) of the file's last write; 0 when
// no ordinary file is there.
int FileModifiedDay(std::string_view path);
// What tells one state of a file's content from another without reading
// it: a rewrite through a new file, an append or a write in place by any
// program changes it. Size is -1 when no ordinary file is there.
struct TFileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = -1;
  int64_t ModifiedNs = 0;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp FileStamp(std::string_view path);
// Whole seconds since the file's last write by the system clock (file
// times are the system's); -1 when no ordinary file is there.
int64_t FileAgeSeconds(std::string_view path);
// Sets the file's last write to now, its content untouched.
bool TouchFile(std::string_view path);
bool DeleteFile(std::string_view path);
// Replaces or renames onto an existing file keeping that file's name on disk.
bool RenameFile(std::string_view from, std::string_view to);
bool CreateDirectory(std::string_view path);
bool RemoveDirectory(std::string_view path);

// DOS wildcard match ("*", "?"), ASCII case-insensitive; "*.*" matches all.
bool WildcardMatch(std::string_view name, std::string_view pattern);
// Ordinary files matching FOLDER\PATTERN, names as on disk, sorted by their
// upper-case form (ties by bytes). A missing folder gives none.
std::vector<std::string> ListFiles(std::string_view folderAndPattern);
// Sub-folders matching the pattern, in the same order.
std::vector<std::string> ListFolders(std::string_view folderAndPattern);

// ---- Binary files ----------------------------------------------------------
class TFile {
 public:
  // fmCreateNew creates the file only when no file (nor link) of that name
  // exists, in one step (busy files, work files).
  // fmCreateNewPrivate: as fmCreateNew, with mode 0600 from the start.
  enum TMode { fmRead, fmReadWrite, fmCreate, fmAppend, fmCreateNew, fmCreateNewPrivate };
  TFile() = default;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile();

  bool Open(std::string_view path, TMode mode);  // fmCreate truncates or creates
  bool IsOpen() const { return fd_ >= 0; }
  // Bytes read (0 at the end), -1 on a failure.
  int64_t Read(void* buffer, std::size_t count);
  bool Write(const void* buffer, std::size_t count);
  bool Seek(int64_t offset);
  int64_t Position() const;
  int64_t Size() const;
  // What the open descriptor itself is: a regular file (a name swapped for
  // a device link between a look and the open is caught here).
  bool IsRegular() const;
  bool Truncate(int64_t size);
  // The file's data on disk (fdatasync).
  bool Sync();
  bool Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Replaces a file as one step: the new content goes to a work file in the
// same folder (a hidden name, so no listing shows it), which is flushed to
// disk and renamed over the target (an existing target keeps its name on
// disk), then the folder itself is flushed. A crash leaves the old file or
// the new one, never none and never half of one. Until Commit the target is
// untouched; a replacement neither committed nor abandoned is abandoned by
// the destructor. The work file is created exclusively, never through a
// link found at its name.
class TFileReplacement {
 public:
  TFileReplacement() = default;
  TFileReplacement(const TFileReplacement&) = delete;
  TFileReplacement& operator=(const TFileReplacement&) = delete;
  ~TFileReplacement();

  // Private: the new file is made readable and writable by its owner only
  // (mode 0600) from its creation on, for a file that holds secrets.
  bool Begin(std::string_view path, bool Private = false);
  bool Write(std::string_view bytes);
  bool WriteLine(std::string_view line);  // the line and CR LF
  // The new file gets the permission bits of that file (a program stays
  // runnable when it is copied).
  bool TakePermissionsOf(std::string_view path);
  // False when anything written failed or the new file could not be put in
  // place; the work file is then gone and the target as it was.
  bool Commit();
  void Abandon();

 private:
  bool CreateWorkFile(bool Private);
  TFile work_;
  std::string target_;    // the resolved target
  std::string workPath_;  // the resolved work file
  std::string pending_;
  bool failed_ = false;
};

// The whole content of a file replaced in one step (TFileReplacement).
bool ReplaceFile(std::string_view path, std::string_view content);

// Gives a file a new name only where no file (nor folder, nor link) of that
// name exists, in one step (renameat2 RENAME_NOREPLACE; where the file
// system lacks it, link and unlink), then flushes the folder: an existing
// file is never replaced, and the moved file is whole under one of its two
// names at every moment. Taken: the name is in use (try another).
enum class TRenameResult { Done, Taken, Failed };
TRenameResult RenameNoReplace(std::string_view from, std::string_view to);

// The regular files of a folder whose name begins with prefix, hidden ones
// included (work files of a run that was killed), names as on disk.
std::vector<std::string> ListFilesStartingWith(std::string_view folder, std::string_view prefix);

// Copies an ordinary file, its bytes and permission bits, as one
// replacement of the target: the copy is whole on disk before it bears the
// target's name, and an existing target is overwritten only then.
bool CopyFile(std::string_view from, std::string_view to);

// Reads a whole ordinary file; false when it cannot be opened or read.
bool ReadWholeFile(std::string_view path, std::string& content, std::size_t limit = SIZE_MAX);

// ---- Text files ------------------------------------------------------------
// An exclusive lock on a lock file (made with mode 0600 when missing, never
// through a link), held from Acquire until Release or the end of the
// object; it serves threads of one process as well as processes. Acquire
// waits as long as another holder keeps it: holders keep it only for
// bounded work.
class TFileLock {
 public:
  TFileLock() = default;
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  ~TFileLock() { Release(); }
  bool Acquire(std::string_view path);
  void Release();

 private:
  int fd_ = -1;
};

// Line by line; CR LF, LF and CR all end a line. ReadLine gives at most
// maxLength characters of a line and passes over the rest of it.
class TTextReader {
 public:
  TTextReader() = default;
  TTextReader(const TTextReader&) = delete;
  TTextReader& operator=(const TTextReader&) = delete;
  ~TTextReader();

  // Only an ordinary file opens: devices, FIFOs and folders do not.
  bool Open(std::string_view path);
  bool IsOpen() const { return fd_ >= 0; }
  // False at the end of the file (or on a read failure, see Failed()).
  bool ReadLine(std::string& line, std::size_t maxLength = 255);
  bool Failed() const { return failed_; }
  void Close();

 private:
  bool Fill();
  int fd_ = -1;
  std::string path_;  // resolved, for the fault seam
  bool failed_ = false;
  bool eof_ = false;
  bool pendingLF_ = false;  // a CR ended the last line; skip a LF after it
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Lines ended by CR LF, buffered; Flush and Close report failures.
class TTextWriter {
 public:
  TTextWriter() = default;
  TTextWriter(const TTextWriter&) = delete;
  TTextWriter& operator=(const TTextWriter&) = delete;
  ~TTextWriter();

  bool Open(std::string_view path, bool append);
  bool IsOpen() const { return file_.IsOpen(); }
  bool WriteLine(std::string_view line);
  bool Write(std::string_view bytes);
  bool Flush();
  bool Close();

 private:
  TFile file_;
  std::string pending_;
  bool failed_ = false;
};

// ---- Fault seam (tests) ----------------------------------------------------
// Makes operations on one resolved path fail as a broken disk would. A
// replacement of that path meets WriteFails in its writes and RenameFails
// when it puts the new file in place; RenameFile meets RenameFails on
// either of its paths.
enum class TFault { None, OpenFails, ReadFails, WriteFails, CloseFails, RenameFails };
void SetFault(std::string_view path, TFault fault);
void ClearFaults();

// Runs with the resolved path just before a file is created with
// fmCreateNew, on the creating thread: a test acts there as another program
// sharing the folder would at that very moment. Empty: none. ClearFaults
// removes it too.
using TCreateNewHook = std::function<void(const std::string& resolvedPath)>;
void SetBeforeCreateNew(TCreateNewHook hook);

}  // namespace platform::files
