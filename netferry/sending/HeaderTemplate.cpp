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
    WriteActivity(TSide::Send, "-- No header file defined");
    return;
  }
  const std::string name = files::ExtractFileName(Entry.Path);
  std::string line;
  while (!Session.Aborted() && reader.ReadLine(line, 255)) SendContent(Session, TemplateLine(line, name, FileSize));
  if (reader.Failed()) platform::RunError(platform::reFileRead);
}

std::string TemplateLine(std::string_view Line, std::string_view FileName, int64_t FileSize) {
  std::string text = RemoveControlChars(Line);
  text = ReplaceMacro(text, "$FILENAME$", FileName);
  text = ReplaceMacro(text, "$FILESIZE$", std::to_string(FileSize));
  text = ReplaceMacro(text, "$VERSION$", VersionText);
  // Cleans the file name put in as well: it is outside input.
  return TextLine(text);
}
