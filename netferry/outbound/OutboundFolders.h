// The outbound folders of one scan, each read once: its mailer names
// grouped by their upper-case base, so that every address of a large node
// costs a look-up instead of a pass over the whole folder. Module-internal.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

namespace scan {

// A mailer's own eight-plus-three name: in a longer name such as
// 00E60096.OUT.TMP the letters at 11 and 12 would make BASE.OUT name
// another file.
bool IsMailerName(const std::string& name);

class TOutboundFolders {
 public:
  // The mailer names of BASE.* (BASE: a folder and a name, as
  // OutboundBaseName gives it), as on disk and in listing order; the
  // folder is read the first time one of its bases is asked for.
  std::vector<std::string> Names(const std::string& base);
  // Whether the folder of BASE was there when it was read.
  bool FolderExists(const std::string& base);

 private:
  struct TFolder {
    bool Exists = false;
    std::unordered_map<std::string, std::vector<std::string>> Groups;
  };
  TFolder& Folder(const std::string& path);

  std::unordered_map<std::string, TFolder> folders_;
};

}  // namespace scan
