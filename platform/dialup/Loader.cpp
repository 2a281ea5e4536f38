/*
 * Opens the shared object that stands in for a DLL name and hands it the services of Host() before
 * the caller gets the handle. LoadLibrary tries its candidates in order and returns the first that
 * opens, for use with GetProcAddress and FreeLibrary. Failure texts are kept per thread, so
 * LastLoadError has to be called on the thread whose load failed.
 */
#include "platform/dialup/Loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/dialup/Host.h"
#include "platform/dialup/api/RasApi.h"
#include "platform/runtime/Ascii.h"
#include "platform/runtime/Settings.h"

namespace platform::dialup {

namespace {

thread_local std::string lastError;

// "RASAPI32.DLL" -> "librasapi32.so"; a name that is no .dll stays itself.
std::string SharedObjectName(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0)
    return "lib" + lower.substr(0, lower.size() - 4) + ".so";
  return lower;
}

std::string ExecutableFolder() {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the count n.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string exe(path, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// A set library that does not load is told once on standard error, so a
// wrong W32_DIALUP_LIBRARY is not a silent mystery.
void ReportOnce(const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> lock(mutex);
  if (!told.insert(reason).second) return;
  std::string line = "Netferry dial-up: " + reason;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  line += '\n';
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

}  // namespace

std::vector<std::string> LibraryCandidates(std::string_view name) {
  const std::string& set = Settings().DialupLibrary;
  // A set library is the only candidate; nothing else is tried when it fails.
  if (!set.empty()) return {set};
  const std::string file = SharedObjectName(name);
  std::vector<std::string> candidates;
  const std::string folder = ExecutableFolder();
  if (!folder.empty()) candidates.push_back(folder + "/" + file);
  // Without a slash, dlopen searches the system's library paths, after the program's own folder
  // has had its turn.
  candidates.push_back(file);
  return candidates;
}

TModule LoadLibrary(std::string_view name) {
  lastError.clear();
  if (name.find('\0') != std::string_view::npos || name.empty()) {
    lastError = "no library name";
    return nullptr;
  }
  const bool explicitlySet = !Settings().DialupLibrary.empty();
  for (const std::string& candidate : LibraryCandidates(name)) {
    // A missing file is skipped without an error text, but a set path still goes to dlopen so that
    // its failure is reported.
    if (candidate.find('/') != std::string::npos && ::access(candidate.c_str(), F_OK) != 0 && !explicitlySet)
      continue;
    // Never unloaded: the library's links and threads live for the process.
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
      const char* reason = ::dlerror();
      lastError = reason ? reason : "cannot load " + candidate;
      if (explicitlySet) ReportOnce(lastError);
      continue;
    }
    // The hook is optional. It runs on each successful load, so a library already open receives
    // the phone book now in force.
    if (auto attach = reinterpret_cast<TRasAttachHost>(::dlsym(module, RasAttachHostName))) {
      const TDialupHost host = Host();
      attach(&host);
    }
    return module;
  }
  if (lastError.empty()) lastError = "no " + SharedObjectName(name) + " found";
  return nullptr;
}

void* GetProcAddress(TModule module, std::string_view function) {
  if (!module) return nullptr;
  const std::string name(function);
  // c_str() would end at an embedded zero and look up a shorter name.
  if (name.find('\0') != std::string::npos) return nullptr;
  return ::dlsym(module, name.c_str());
}

void FreeLibrary(TModule module) {
  // Because of RTLD_NODELETE this drops a reference but leaves the library mapped.
  if (module) ::dlclose(module);
}

std::string LastLoadError() { return lastError; }

}  // namespace platform::dialup
