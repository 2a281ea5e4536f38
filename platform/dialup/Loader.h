// Loading the dial-up library by name at run time. "rasapi32.dll" (any
// case) is librasapi32.so, looked for at W32_DIALUP_LIBRARY when that is
// set, else beside the executable, else on the library path. The loader
// hands each library it loads the process's window services (Host.h).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform::dialup {

using TModule = void*;

// The files a load of this library name tries, in order. A name without a
// folder on the library path is given as it is.
std::vector<std::string> LibraryCandidates(std::string_view name);

// Null when none of the candidates loads (no file, not a shared object,
// not for this machine). Each load is freed on its own.
TModule LoadLibrary(std::string_view name);
void* GetProcAddress(TModule module, std::string_view function);
void FreeLibrary(TModule module);

// Why the last failed load of this thread failed; empty after a success.
std::string LastLoadError();

}  // namespace platform::dialup
