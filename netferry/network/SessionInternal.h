// Private to the connection layer: what its files share.
#pragma once
#include <string_view>

#include "netferry/core/Activity.h"
#include "netferry/network/MailSession.h"

namespace session_detail {

// The stopwatch slot of all waits of a side.
inline int Slot(const TMailSession& s) { return s.SendSide ? 1 : 6; }

inline void Log(const TMailSession& s, std::string_view line) { WriteActivity(s.SendSide, line); }

inline bool LogOpen(const TMailSession& s) { return s.SendSide ? SendLogOpen.load() : ReceiveLogOpen.load(); }

inline void ShowCountdown(TMailSession& s, std::string_view text) {
  if (s.Progress) s.Progress->ShowCountdown(text);
}

inline void ShowWaiting(TMailSession& s, bool checked) {
  if (s.Progress) s.Progress->ShowWaiting(checked);
}

}  // namespace session_detail
