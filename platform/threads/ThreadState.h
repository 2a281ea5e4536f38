// Private to platform/threads: the per-thread record behind every wait.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/threads/Wait.h"

namespace platform::detail {

struct TDescriptorEntry {
  int Id = 0;
  int Fd = -1;
  short Events = 0;
  std::shared_ptr<TDescriptorHandler> Handler;
};

struct TThreadState {
  explicit TThreadState(uint32_t id);
  ~TThreadState();

  uint32_t Id;
  std::shared_ptr<TWaker> Waker;
  std::vector<TDescriptorEntry> Descriptors;
  std::shared_ptr<TWaitStrategy> Strategy;
  bool InDescriptorHandler = false;
  int NoCancelDepth = 0;
  std::vector<std::function<void()>> AtExit;
};

TThreadState& CurrentThreadState();
// A new thread's number, taken before it starts so CreateThread can report it.
uint32_t ReserveThreadId();
// Called first on a thread made by CreateThread.
void AdoptThreadId(uint32_t id);
// Ends the calling thread's record now (its exit actions run), so the
// thread's end is signalled only after them.
void ReleaseCurrentThreadState();

}  // namespace platform::detail
