/*
 * Sleeps and handles messages by turns until the condition clears or the time is up.
 */
#include "netferry/tasks/WaitRounds.h"

#include <cstdint>

#include "platform/messages/Messages.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"

namespace {
constexpr int RoundMs = 10;
}  // namespace

void WaitRounds(const std::function<bool()>& Busy, int Rounds) {
  // A clock time, not a count, so slow message handling uses up the limit too: 500 rounds end
  // after about 5000 ms.
  const int64_t end = platform::clock::SteadyMs() + static_cast<int64_t>(Rounds) * RoundMs;
  while (Busy()) {
    if (Rounds > 0 && platform::clock::SteadyMs() >= end) return;
    platform::Sleep(RoundMs);
    platform::ProcessMessages();
  }
}
