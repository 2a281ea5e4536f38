// What several whole-program tests share: the one mail of a mailbox they
// fetch, the one file they send, and the look for a text in a run's output
// or a file.
#pragma once
#include <string>

#include "tests/fixtures/TempDir.h"

inline const std::string UplinkMail = "From: uplink@example.org\r\nSubject: hello\r\n\r\nbody\r\n";

// One file of 5,000 bytes for 2:230/1, named by its flow file in the
// folder's outbound (out/); the settings lines that send it: OUTBOUND,
// HOST 127.0.0.1, OURZONE, FROMEMAIL and the REDIRECT. The server's port
// and the log-in are the test's.
inline std::string OneFileForNode1(const fixtures::TTempDir& folder) {
  folder.Write("files/nodelist.zip", std::string(5000, 'n'));
  folder.Write("out/00e60001.flo", folder / "files/nodelist.zip" + "\r\n");
  return "OUTBOUND " + (folder / "out") +
         "\r\nHOST 127.0.0.1\r\nOURZONE 2\r\nFROMEMAIL gate@example.net\r\n"
         "REDIRECT 2:230/1 node1@example.org Node One\r\n";
}

inline bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
