// The ground of the mail-content tests: a send session whose body writes
// mail content to a scripted server that records every line it receives,
// a program folder of the test's own (HEADER.TXT, temporary packets), and
// an independent MIME parser for whole mails.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/outbound/SendList.h"
#include "netferry/tasks/DeskProgress.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/sessions/SessionFixture.h"

using TLines = std::vector<std::string>;

class ContentTest : public SessionTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs Content in a send session with the log closed, as mail content is
  // sent, and gives the lines the server received, without their CR LF (a
  // test fails when a line ends otherwise). Raw keeps the bytes.
  TLines Deliver(const std::function<void(TMailSession&)>& Content);
  // The program folder's path of a name, and a file written there.
  std::string At(std::string_view name) const { return program / name; }
  void Write(std::string_view name, std::string_view bytes) const { program.Write(name, bytes); }
  TSendEntry Entry(TSendKind kind, const std::string& path) const;

  peers::TTempDir program;
  std::string Raw;
  // The list a conversion keeps its unique bytes in.
  TSendList list;

 private:
  std::string oldProgramDir_;
};

bool Has(const TLines& lines, const std::string& line);

// A netmail from 1:105/42 ("Far Sysop") to 230/150 ("Node Sysop"), local
// and private, without text.
fixtures::TStoredMessage FarMessage(const std::string& subject);

// What an SMTP server stores of data lines: one leading "." taken off.
TLines Unstuffed(const TLines& lines);
// The lines joined with CR LF after each, as a stored mail holds them.
std::string MailText(const TLines& lines);

// A mail parsed by Python's email package: its header fields by lower-case
// name, and per part its content type, file name and decoded payload.
struct TParsedPart {
  std::string ContentType, FileName, Payload;
};
struct TParsedMail {
  bool Parsed = false;
  bool Multipart = false;
  std::string Boundary;
  std::map<std::string, std::string> Headers;
  std::vector<TParsedPart> Parts;
  std::string Defects;  // what the parser found wrong, empty when nothing
};
TParsedMail ParseMail(const std::string& mail);
