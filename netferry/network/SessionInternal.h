// Private to the connection layer: what its files share.
#pragma once
#include <string_view>

#include "netferry/core/Activity.h"
#include "netferry/network/MailSession.h"

namespace session_detail {

// The stopwatch slot of all waits of a side.
inline int Slot(const TMailSession& s) { return s.SendSide ? 1 : 6; }

inline void Log(const TMailSession& s, std::string_view line) { WriteActivity(s.SendSide, line); }

inline void ShowCountdown(TMailSession& s, std::string_view text) {
  if (s.Progress) s.Progress->ShowCountdown(text);
}

inline void ShowWaiting(TMailSession& s, bool checked) {
  if (s.Progress) s.Progress->ShowWaiting(checked);
}

// The line after a handshake: the protocol, cipher and verified name, or
// "-- TLS failed: " and the reason (Aborted then); timedOut when the wait
// for it passed NETTIMEOUT.
void ReportTls(TMailSession& s, bool timedOut);

}  // namespace session_detail
