#include "tests/sending/ContentFixture.h"

#include <algorithm>
#include <future>

#include "platform/files/Files.h"

#include "netferry/core/Activity.h"
#include "platform/runtime/Settings.h"

void ContentTest::SetUp() {
  SessionTest::SetUp();
  // ProgramDir is shared by the whole process, so the old value is kept for TearDown; otherwise
  // later tests would inherit this test's folder.
  oldProgramDir_ = platform::Settings().ProgramDir;
  platform::Settings().ProgramDir = program.Path();
  Configuration.FromName = "Gateway";
  Configuration.FromEmail = "gate@example.org";
}

void ContentTest::TearDown() {
  platform::files::ClearFaults();
  platform::Settings().ProgramDir = oldProgramDir_;
  SessionTest::TearDown();
}

TSendEntry ContentTest::Entry(TSendKind kind, const std::string& path) const {
  TSendEntry e;
  e.Kind = kind;
  e.Path = e.File = path;
  e.Redirect = 1;
  return e;
}

// The server collects lines until NOOP, so Content must not send a line that is exactly NOOP: it
// would end the recording early.
TLines ContentTest::Deliver(const std::function<void(TMailSession&)>& Content) {
  // The body ends the content with NOOP, which the recorder answers.
  std::promise<std::string> received;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    std::string all;
    while (std::optional<std::string> line = c.ReadLine()) {
      if (*line == "NOOP\r\n") break;
      all += *line;
    }
    // Handed over before the reply goes out, so the bytes are already there once the client has
    // read "250 ok". The promise can be set only once, which limits a Deliver call to one
    // connection.
    received.set_value(all);
    c.Send("250 ok\r\n");
    c.WaitForStop();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  std::string reply;
  EXPECT_TRUE(Run(true, [&](TMailSession& s) {
    Content(s);
    SendCommand(s, "NOOP");
    ReadLine(s, reply);
  }));
  EXPECT_EQ(reply, "250 ok");
  auto bytes = received.get_future();
  // If the session never got as far as NOOP the promise may stay unset, and a plain get would hang
  // the test run.
  if (bytes.wait_for(std::chrono::milliseconds(TestBoundMs)) != std::future_status::ready) {
    ADD_FAILURE() << "the server got no end of the content";
    return {};
  }
  Raw = bytes.get();
  TLines lines;
  std::size_t at = 0;
  while (at < Raw.size()) {
    const std::size_t lf = Raw.find('\n', at);
    // Keeps the LF in the line so the ending can be checked: "ab\r\ncd" gives "ab\r\n", then "cd",
    // which fails the check but is still returned.
    const std::string line = Raw.substr(at, lf == std::string::npos ? std::string::npos : lf + 1 - at);
    at = lf == std::string::npos ? Raw.size() : lf + 1;
    const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
    // The first CR must also be the one before the LF: in "a\rb\r\n" it is found at 1, not 3, so a
    // stray CR inside a line fails too.
    EXPECT_TRUE(crlf && line.find('\r') == line.size() - 2) << "line " << lines.size() << ": " << line;
    lines.push_back(line.substr(0, crlf ? line.size() - 2 : line.size()));
  }
  return lines;
}

bool Has(const TLines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

fixtures::TStoredMessage FarMessage(const std::string& subject) {
  fixtures::TStoredMessage m;
  m.From = "Far Sysop";
  m.To = "Node Sysop";
  m.Subject = subject;
  m.OrigNet = 105;
  m.OrigNode = 42;
  m.DestNet = 230;
  m.DestNode = 150;
  m.Attribute = fixtures::attrLocal | fixtures::attrPrivate;
  return m;
}

// Only one dot goes: "..a" becomes ".a", and a lone "." becomes an empty line.
TLines Unstuffed(const TLines& lines) {
  TLines out;
  for (const std::string& l : lines) out.push_back(!l.empty() && l[0] == '.' ? l.substr(1) : l);
  return out;
}

std::string MailText(const TLines& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

namespace {

// Reads the mail file named first, writes one file per finding into the
// folder named second: headers (NAME<TAB>VALUE lines), boundary, part.N.type,
// part.N.name, part.N.payload, defects.
constexpr const char* ParserScript = R"(
import email, email.policy, sys, os
out = sys.argv[2]
def put(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode('latin-1'))
with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_binary_file(f, policy=email.policy.compat32)
put('headers', ''.join('%s\t%s\n' % (k.lower(), v) for k, v in msg.items()))
put('multipart', '1' if msg.is_multipart() else '0')
put('boundary', msg.get_boundary() or '')
defects = [type(d).__name__ for d in msg.defects]
n = 0
for part in msg.walk():
    if part.is_multipart():
        continue
    defects += [type(d).__name__ for d in part.defects]
    put('part.%d.type' % n, part.get_content_type())
    put('part.%d.name' % n, part.get_filename() or '')
    put('part.%d.payload' % n, part.get_payload(decode=True) or b'')
    n += 1
put('count', str(n))
put('defects', ' '.join(defects))
)";

}  // namespace

TParsedMail ParseMail(const std::string& mail) {
  TParsedMail parsed;
  peers::TTempDir dir;
  dir.Write("mail", mail);
  fixtures::MakeDirs(dir / "out");
  peers::TChildProcess python({"/usr/bin/python3", "-c", ParserScript, dir / "mail", dir / "out"});
  const int status = python.Wait();
  if (status != 0) {
    ADD_FAILURE() << "the parser failed: " << python.Output();
    return parsed;
  }
  parsed.Parsed = true;
  parsed.Multipart = dir.Read("out/multipart") == "1";
  parsed.Boundary = dir.Read("out/boundary");
  parsed.Defects = dir.Read("out/defects");
  const std::string headers = dir.Read("out/headers");
  for (std::size_t at = 0; at < headers.size();) {
    const std::size_t end = headers.find('\n', at);
    const std::string line = headers.substr(at, end - at);
    const std::size_t tab = line.find('\t');
    // Splits at the first tab, so later tabs stay in the value. When a field name occurs twice,
    // the last value wins.
    parsed.Headers[line.substr(0, tab)] = line.substr(tab + 1);
    at = end + 1;
  }
  // The leading "0" makes an empty count read as 0, where stoi would throw; "3" becomes "03",
  // still 3.
  const int count = std::stoi("0" + dir.Read("out/count"));
  for (int n = 0; n < count; ++n) {
    const std::string base = "out/part." + std::to_string(n);
    parsed.Parts.push_back({dir.Read(base + ".type"), dir.Read(base + ".name"), dir.Read(base + ".payload")});
  }
  return parsed;
}
