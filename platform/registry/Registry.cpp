/*
 * Keeps registry keys and values in one store file per root and carries out the Reg calls on it. A
 * key handle is either a predefined root or a number in a table of this process, and stands for a
 * root and a path, not for the key's contents. Calls that look at keys or values turn the handle
 * into a path and parse the store file afresh, so changes by other processes are seen. Changes go
 * through one locked cycle of reading, editing and replacing, which also updates the autostart
 * entries. The parsed map finds a key by its upper-case path and keeps its original spelling
 * beside it.
 */
#include "platform/registry/Registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "platform/files/Files.h"
#include "platform/registry/Autostart.h"
#include "platform/registry/Store.h"
#include "platform/runtime/Ascii.h"
#include "platform/runtime/Settings.h"

namespace platform {

namespace {

using registry::TKey;
using registry::TKeys;
using registry::TValue;

// Also the test for a predefined root: null means the number has to be looked up in openKeys.
const char* RootName(HKEY root) {
  switch (root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    default: return nullptr;
  }
}

// What a handle stands for; an empty path is the root itself. Nothing ties it to the store, so a
// handle outlives the deletion of its key, and reading or setting values through it then gives
// ERROR_FILE_NOT_FOUND until the key is created again.
struct TOpenKey {
  HKEY Root = 0;
  std::string Path;  // components joined by "\", as given
};

// Guards openKeys and nextHandle, and is held for the table access alone, not while a store is
// read or written.
std::mutex handleMutex;
std::map<HKEY, TOpenKey> openKeys;
HKEY nextHandle = 0x1000;

// Hands out a copy of the entry, so a thread that closes the handle meanwhile does not disturb a
// call already under way.
bool Lookup(HKEY key, TOpenKey& open) {
  if (RootName(key)) {
    open = {key, {}};
    return true;
  }
  std::lock_guard<std::mutex> lock(handleMutex);
  const auto it = openKeys.find(key);
  if (it == openKeys.end()) return false;
  open = it->second;
  return true;
}

HKEY NewHandle(const TOpenKey& open) {
  std::lock_guard<std::mutex> lock(handleMutex);
  const HKEY handle = nextHandle++;
  openKeys[handle] = open;
  return handle;
}

// The key path below `base`: components separated by "\", empty ones
// skipped. False when a component is longer than a key name may be.
bool JoinPath(const std::string& base, const char* subKey, std::string& path) {
  // With base "Software" and subkey "\Foo\\Bar\" the path becomes "Software\Foo\Bar". A null or
  // empty subkey gives the base unchanged. After a false return, path may hold the components that
  // came before the overlong one.
  path = base;
  if (!subKey) return true;
  std::string_view rest(subKey);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('\\');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    if (name.size() > MaxKeyNameLength) return false;
    if (!path.empty()) path += '\\';
    path += name;
  }
  return true;
}

std::string StoreFolder() { return Settings().RegistryDir; }

// Works from the top down: for "/a/b" it makes "/a", then "/a/b", skipping the empty piece before
// the first slash. EEXIST is accepted even if a plain file is there, so the final stat has to
// confirm a directory.
bool MakeFolders(const std::string& folder) {
  std::string path;
  std::size_t at = 0;
  while (at <= folder.size()) {
    const std::size_t slash = folder.find('/', at);
    const std::size_t end = slash == std::string::npos ? folder.size() : slash;
    path = folder.substr(0, end);
    if (!path.empty() && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Missing and Damaged both come with an empty key map. Callers that only read ignore the state, so
// a damaged store looks empty to them; Change needs it to know that there are bytes to keep.
enum class TStoreState { Missing, Whole, Damaged };

TStoreState ReadStore(HKEY root, TKeys& keys) {
  keys.clear();
  const std::string file = RegistryStoreFile(root);
  if (!files::FileExists(file)) {
    // A folder or other object in its place cannot be a store either.
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? TStoreState::Damaged : TStoreState::Missing;
  }
  std::string text;
  // Asking for one byte more than the limit keeps a file that is too long from passing as one that
  // just fits.
  if (!files::ReadWholeFile(file, text, MaxStoreSize + 1) || text.size() > MaxStoreSize ||
      !registry::Parse(text, keys)) {
    keys.clear();
    return TStoreState::Damaged;
  }
  return TStoreState::Whole;
}

// One writer at a time per root, across processes: an advisory lock on a
// lock file beside the store, held from reading the store to its rename.
class TStoreLock {
 public:
  // Waits while another process holds the lock. If the folder, the file or the lock cannot be had,
  // fd_ is -1, so ask Held before touching the store.
  explicit TStoreLock(HKEY root) {
    const std::string folder = StoreFolder();
    if (!MakeFolders(folder)) return;
    const std::string path = folder + "/." + RootName(root) + ".lock";
    // An flock lock belongs to the open file, so without O_CLOEXEC a program started meanwhile
    // could inherit the descriptor and keep the lock held.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~TStoreLock() {
    // The lock file itself stays, since removing it could let two processes lock different files
    // under the same name.
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Read, change, write back, all under the lock. A damaged store is moved
// aside (kept as ROOT.damaged) before the new one takes its place, so its
// bytes are never lost to a rewrite.
LONG Change(HKEY root, const std::function<LONG(TKeys&, bool& changed)>& change) {
  static std::mutex writeMutex;  // the threads of this process too
  std::lock_guard<std::mutex> local(writeMutex);
  TStoreLock lock(root);
  if (!lock.Held()) return ERROR_ACCESS_DENIED;
  TKeys keys;
  const TStoreState state = ReadStore(root, keys);
  bool changed = false;
  const LONG result = change(keys, changed);
  // Without a reported change nothing is written, and a damaged file stays where it is. Edits made
  // before an error are dropped with the map.
  if (result != ERROR_SUCCESS || !changed) return result;
  const std::string file = RegistryStoreFile(root);
  if (state == TStoreState::Damaged && !files::RenameFile(file, file + ".damaged")) return ERROR_ACCESS_DENIED;
  if (!files::ReplaceFile(file, registry::Format(keys))) return ERROR_ACCESS_DENIED;
  // Done while the lock is held, so two writers cannot update the entries in the wrong order. The
  // caller gets success whatever happens here, as the store is already written.
  registry::MirrorRunValues(root, keys);
  return ERROR_SUCCESS;
}

bool KeyExists(const TKeys& keys, const std::string& path) {
  return path.empty() || keys.count(AsciiUpperCase(path)) != 0;
}

// The path a subkey names below an open key. A subkey that names the key
// itself is answered at once: *result is then set.
LONG OpenBelow(HKEY key, const char* subKey, HKEY* result, TOpenKey& open, std::string& path) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = 0;
  if (!Lookup(key, open)) return ERROR_INVALID_HANDLE;
  if (!JoinPath(open.Path, subKey, path)) return ERROR_INVALID_PARAMETER;
  // Only the root has an empty path. For any other path *result stays 0, which tells the caller to
  // go on to the store, even when a null subkey names the open key again.
  if (path.empty()) *result = key == open.Root ? key : NewHandle(open);
  return ERROR_SUCCESS;
}

}  // namespace

std::string RegistryStoreFile(HKEY root) {
  const char* name = RootName(root);
  if (!name) return {};
  return StoreFolder() + "/" + name;
}

// The new handle takes the stored spelling of the path, not the caller's.
LONG RegOpenKeyA(HKEY key, const char* subKey, HKEY* result) {
  TOpenKey open;
  std::string path;
  if (const LONG rc = OpenBelow(key, subKey, result, open, path); rc != ERROR_SUCCESS || *result) return rc;
  TKeys keys;
  ReadStore(open.Root, keys);
  if (!KeyExists(keys, path)) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle({open.Root, keys.at(AsciiUpperCase(path)).Path});
  return ERROR_SUCCESS;
}

LONG RegCreateKeyA(HKEY key, const char* subKey, HKEY* result) {
  TOpenKey open;
  std::string path;
  if (const LONG rc = OpenBelow(key, subKey, result, open, path); rc != ERROR_SUCCESS || *result) return rc;
  std::string created = path;
  const LONG rc = Change(open.Root, [&](TKeys& keys, bool& changed) {
    // Every key on the way down exists afterwards, each keeping the case
    // it was first created with.
    std::size_t at = 0;
    // One round per component. For "SOFTWARE\Foo" with "Software" already stored, the first round
    // finds that key; the second takes its spelling, adds "Foo" and stores "Software\Foo" under
    // "SOFTWARE\FOO". If every key exists, changed stays false and the file is not rewritten.
    for (;;) {
      const std::size_t slash = path.find('\\', at);
      const std::string prefix = path.substr(0, slash);
      const std::string upper = AsciiUpperCase(prefix);
      auto it = keys.find(upper);
      if (it == keys.end()) {
        std::string shown;
        const std::size_t cut = prefix.rfind('\\');
        // The round before found or made the parent, so at() finds it.
        if (cut != std::string::npos) shown = keys.at(AsciiUpperCase(prefix.substr(0, cut))).Path + "\\";
        shown += prefix.substr(cut == std::string::npos ? 0 : cut + 1);
        it = keys.emplace(upper, TKey{shown, {}}).first;
        changed = true;
      }
      if (slash == std::string::npos) {
        created = it->second.Path;
        break;
      }
      at = slash + 1;
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *result = NewHandle({open.Root, created});
  return ERROR_SUCCESS;
}

// A null valueName means the value with the empty name. The type is filled in even when the data
// does not fit.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type, uint8_t* data,
                      DWORD* dataSize) {
  TOpenKey open;
  if (!Lookup(key, open)) return ERROR_INVALID_HANDLE;
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  TKeys keys;
  ReadStore(open.Root, keys);
  const auto it = keys.find(AsciiUpperCase(open.Path));
  if (it == keys.end()) return ERROR_FILE_NOT_FOUND;
  const TValue* value = it->second.Find(valueName ? valueName : "");
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->Type;
  if (!dataSize) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(value->Data.size());
  if (!data) {
    *dataSize = size;
    return ERROR_SUCCESS;
  }
  // A 5-byte value with room for 4 copies nothing, sets the size to 5 and returns ERROR_MORE_DATA,
  // so the caller can retry with enough room.
  if (*dataSize < size) {
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  if (size) std::memcpy(data, value->Data.data(), size);
  *dataSize = size;
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type, const uint8_t* data,
                    DWORD dataSize) {
  TOpenKey open;
  if (!Lookup(key, open)) return ERROR_INVALID_HANDLE;
  const std::string name = valueName ? valueName : "";
  // Null data is accepted with size 0 and stores an empty value.
  if (name.size() > MaxValueNameLength || dataSize > MaxValueDataSize || (dataSize && !data))
    return ERROR_INVALID_PARAMETER;
  const std::string bytes(reinterpret_cast<const char*>(data), dataSize);
  return Change(open.Root, [&](TKeys& keys, bool& changed) {
    auto it = keys.find(AsciiUpperCase(open.Path));
    // The root may have no entry in the map until a value is first set on it, so it is added here.
    if (it == keys.end()) {
      if (!open.Path.empty()) return ERROR_FILE_NOT_FOUND;  // deleted since it was opened
      it = keys.emplace(std::string(), TKey{}).first;
    }
    TValue* value = it->second.Find(name);
    if (!value) {
      it->second.Values.push_back({name, type, bytes});
    } else {
      value->Type = type;
      value->Data = bytes;
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY key, const char* valueName) {
  TOpenKey open;
  if (!Lookup(key, open)) return ERROR_INVALID_HANDLE;
  const std::string name = valueName ? valueName : "";
  return Change(open.Root, [&](TKeys& keys, bool& changed) {
    const auto it = keys.find(AsciiUpperCase(open.Path));
    if (it == keys.end()) return ERROR_FILE_NOT_FOUND;
    const std::size_t before = it->second.Values.size();
    std::erase_if(it->second.Values, [&](const TValue& value) { return EqualsNoCase(value.Name, name); });
    // A name that matches nothing leaves changed false, which spares the rewrite.
    changed = it->second.Values.size() != before;
    return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  TOpenKey open;
  if (!Lookup(key, open)) return ERROR_INVALID_HANDLE;
  std::string path;
  if (!JoinPath(open.Path, subKey, path)) return ERROR_INVALID_PARAMETER;
  // JoinPath only appends, so an equal path means the subkey named nothing. A key cannot be
  // deleted through its own handle, nor can a root.
  if (path.empty() || path == open.Path) return ERROR_INVALID_PARAMETER;
  const std::string upper = AsciiUpperCase(path);
  return Change(open.Root, [&](TKeys& keys, bool& changed) {
    if (!keys.count(upper)) return ERROR_FILE_NOT_FOUND;
    // The key goes with everything below it.
    const std::string below = upper + "\\";
    // The added backslash limits the match to real descendants: deleting "A\B" takes "A\B\C" but
    // leaves "A\BC".
    std::erase_if(keys, [&](const auto& entry) { return entry.first == upper || entry.first.starts_with(below); });
    changed = true;
    return ERROR_SUCCESS;
  });
}

// Closing a root succeeds and does nothing; closing another handle twice gives
// ERROR_INVALID_HANDLE the second time.
LONG RegCloseKey(HKEY key) {
  if (RootName(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(handleMutex);
  return openKeys.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace platform
