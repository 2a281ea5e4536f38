// A one-line POP3 reply, as every step of the get reads it.
#pragma once
#include <string>

#include "netferry/core/Activity.h"
#include "netferry/network/MailSession.h"

// Read afresh: a reply that does not come leaves the line empty, never the
// text of the reply before it. Logged as "<- " + line unless asked not to.
inline void ReadPop3Reply(TMailSession& s, std::string& line, bool logged = true) {
  line.clear();
  ReadLine(s, line);
  if (logged && !s.Aborted()) WriteActivity(TSide::Receive, "<- " + line);
}
