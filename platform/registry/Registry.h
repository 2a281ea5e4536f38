// The registry as the tray tool and its installer call it, kept in files:
// one store file per root key in W32_REGISTRY_DIR, key paths matched
// case-insensitively (and kept in the case they were created with), values
// kept with their type and bytes. Every change rewrites the store in one
// step (work file, flush, rename over) under a lock, so two programs that
// write at once lose no value and a crash leaves the old store or the new.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using HKEY = uintptr_t;
using LONG = int32_t;
using DWORD = uint32_t;

constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
constexpr HKEY HKEY_USERS = 0x80000003;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;

// Bounds that keep a store file of sane size: a key name (one component of
// a path) or a value name longer than this is refused, as is larger data.
constexpr std::size_t MaxKeyNameLength = 255;
constexpr std::size_t MaxValueNameLength = 16383;
constexpr std::size_t MaxValueDataSize = 1024 * 1024;
// A store file larger than this is not read (it reads as empty).
constexpr std::size_t MaxStoreSize = 64 * 1024 * 1024;

// Opens an existing key below `key` (a root or an open key); an empty path
// opens `key` itself again.
LONG RegOpenKeyA(HKEY key, const char* subKey, HKEY* result);
// Opens the key, creating it and every missing key above it.
LONG RegCreateKeyA(HKEY key, const char* subKey, HKEY* result);
// With data null, *dataSize receives the size only; a buffer smaller than
// the value gives ERROR_MORE_DATA with the size needed. type may be null.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* dataSize);
// Stores dataSize bytes as they are (a string's NUL counts only if the
// caller counts it).
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const uint8_t* data,
                    DWORD dataSize);
LONG RegDeleteValueA(HKEY key, const char* valueName);
// Deletes the key with every key below it.
LONG RegDeleteKeyA(HKEY key, const char* subKey);
LONG RegCloseKey(HKEY key);

// The store file of a root key ("HKEY_LOCAL_MACHINE" in W32_REGISTRY_DIR);
// empty for a handle that is no root.
std::string RegistryStoreFile(HKEY root);

}  // namespace platform
