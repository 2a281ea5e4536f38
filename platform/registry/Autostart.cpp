#include "platform/registry/Autostart.h"

#include <cstdlib>
#include <map>
#include <vector>

#include "platform/files/Files.h"
#include "platform/runtime/Ascii.h"
#include "platform/shell/Shell.h"

namespace platform::registry {

namespace {

constexpr std::string_view RunKey = "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN";

std::string Marker(HKEY root) {
  return std::string("X-Netferry-Registry=") + (root == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE");
}

// A file name from a value name: letters, digits, '.', '-' and '_' only,
// so no value can name a path.
bool EntryName(std::string_view valueName, std::string& name) {
  name.clear();
  if (valueName.empty() || valueName.size() > 100 || valueName[0] == '.') return false;
  for (char c : valueName) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' || lower == '-' ||
          lower == '_'))
      return false;
    name += lower;
  }
  name += ".desktop";
  return true;
}

// The program as one quoted Exec argument: the desktop-entry rules escape
// '"', '`', '$' and '\' inside quotes, then '\' again as a string, and '%'
// as "%%". A control character makes no entry.
bool ExecLine(const std::string& program, std::string& exec) {
  std::string quoted = "\"";
  for (char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  exec.clear();
  for (char c : quoted) {
    if (c == '\\') exec += "\\\\";
    else if (c == '%') exec += "%%";
    else exec += c;
  }
  return true;
}

}  // namespace

std::string AutostartFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config/autostart";
}

void MirrorRunValues(HKEY root, const TKeys& keys) {
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) return;
  const std::string folder = AutostartFolder();
  const std::string marker = Marker(root);
  std::map<std::string, std::string> wanted;  // file name -> content
  if (const auto it = keys.find(std::string(RunKey)); it != keys.end()) {
    for (const TValue& value : it->second.Values) {
      std::string name, exec;
      if (value.Type != REG_SZ || !EntryName(value.Name, name)) continue;
      // The value is a program path of the programs' own form, found as the
      // shell finds it ("haltbox.exe" is the build's "haltbox" as well).
      const std::vector<std::string> argv = shell::ShellArguments(value.Data.substr(0, value.Data.find('\0')), "");
      if (argv.empty() || argv[0].empty() || !ExecLine(argv[0], exec)) continue;
      wanted[name] = "[Desktop Entry]\nType=Application\nName=" + value.Name + "\nExec=" + exec + "\n" + marker + "\n";
    }
  }
  if (!files::DirectoryExists(folder)) {
    if (wanted.empty()) return;
    const std::size_t slash = folder.rfind('/');
    files::CreateDirectory(folder.substr(0, slash));
    if (!files::CreateDirectory(folder)) return;
  }
  for (const std::string& file : files::ListFiles(folder + "/*.desktop")) {
    std::string content;
    if (wanted.count(file) || !files::ReadWholeFile(folder + "/" + file, content, 64 * 1024)) continue;
    if (content.find("\n" + marker + "\n") != std::string::npos) files::DeleteFile(folder + "/" + file);
  }
  for (const auto& [name, content] : wanted) {
    std::string present;
    if (files::ReadWholeFile(folder + "/" + name, present, 64 * 1024) && present == content) continue;
    // Someone else's entry of that name stays as it is.
    if (!present.empty() && present.find("\n" + marker + "\n") == std::string::npos) continue;
    files::ReplaceFile(folder + "/" + name, content);
  }
}

}  // namespace platform::registry
