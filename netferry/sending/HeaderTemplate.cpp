// HEADER.TXT, the operator's text for every mail, with $FILENAME$,
// $FILESIZE$ and $VERSION$ filled in for the file at hand.
#include "netferry/sending/HeaderTemplate.h"

#include "netferry/core/Activity.h"
#include "netferry/sending/MailLayout.h"
#include "platform/runtime/RunError.h"

namespace files = platform::files;

void SendHeaderTemplate(TMailSession& Session, const TSendEntry& Entry, int64_t FileSize) {
  files::TTextReader reader;
  if (!reader.Open(files::ExtractFilePath(files::ProgramFile()) + "HEADER.TXT")) {
    WriteActivity(true, "-- No header file defined");
    return;
  }
  const std::string name = files::ExtractFileName(Entry.Path);
  const std::string size = std::to_string(FileSize);
  std::string line;
  while (!Session.Aborted && reader.ReadLine(line, 255)) {
    std::string text = RemoveControlChars(line);
    text = ReplaceMacro(text, "$FILENAME$", name);
    text = ReplaceMacro(text, "$FILESIZE$", size);
    text = ReplaceMacro(text, "$VERSION$", VersionText);
    // Cleans the file name put in as well: it is outside input.
    SendTextLine(Session, text);
  }
  if (reader.Failed()) platform::RunError(platform::reFileRead);
}
