// The waits of the window's thread for a task: short rounds that keep its
// messages flowing.
#pragma once
#include <functional>

// Waits on the calling thread in rounds of 10 ms, each followed by the
// thread's pending messages, while Busy holds: at most Rounds rounds' worth
// of time, or without limit when Rounds is 0.
void WaitRounds(const std::function<bool()>& Busy, int Rounds);

// Rounds of a stop: about five seconds.
constexpr int StopRounds = 500;
