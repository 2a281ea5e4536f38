/*
 * Gives each thread a message queue and lets windows, known by numeric handles in one process-wide
 * registry, receive messages posted or sent from any thread. A posted message waits in the owner's
 * queue until its loop takes it; a sent one goes straight to the window procedure on the same
 * thread, or is queued while the sender blocks for the result. Window procedures run on the thread
 * that created the window, with no lock held. The registry lock and a queue lock are never held
 * together: code looks up the queue, releases the registry, then locks the queue.
 */
#include "platform/messages/Messages.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/Ascii.h"
#include "platform/threads/Wait.h"

namespace platform {

namespace {

// One cross-thread send, shared by the sender and the target's queue, so it outlives a sender that
// stops waiting while the handler still runs. Result may be read only once Done is true.
struct TSent {
  TMessage Message;
  LRESULT Result = 0;
  std::atomic<bool> Done{false};
  std::shared_ptr<detail::TWaker> Sender;
};

// Messages of one thread. Mutex guards everything except Waker, which is set once before the queue
// is shared. Window entries hold it by shared_ptr, so it can outlive its thread; Dead then makes
// posts and sends fail instead of piling up.
struct TQueue {
  std::mutex Mutex;
  std::deque<TMessage> Posted;
  std::deque<std::shared_ptr<TSent>> Sent;
  bool Quit = false;
  int QuitCode = 0;
  bool Dead = false;  // its thread has ended
  std::shared_ptr<detail::TWaker> Waker;
};

struct TWindowEntry {
  TWindow* Window = nullptr;
  std::shared_ptr<TQueue> Queue;
  uint32_t ThreadId = 0;
  bool TopLevel = false;
  std::string Caption;
  bool Minimized = false;
};

struct TRegistry {
  std::mutex Mutex;
  // Only ever rises, so a handle is not reused and a stale one cannot reach a newer window.
  // Starting at 1 keeps the null handle free to mean no window.
  uintptr_t NextWindow = 1;
  std::map<uintptr_t, TWindowEntry> Windows;
  std::map<std::string, uint32_t> Names;
  uint32_t NextName = 0xC000;
};

TRegistry& Registry() {
  static TRegistry* registry = new TRegistry;  // outlives threads still running at exit
  return *registry;
}

std::atomic<TMessageExceptionHandler> exceptionHandler{nullptr};

thread_local std::shared_ptr<TQueue> tQueue;
thread_local uint64_t tSentHandled = 0;  // sent messages this thread has handled

uintptr_t Key(HWND window) { return reinterpret_cast<uintptr_t>(window); }

// Done is stored before the wake, so the woken sender finds it set, and the store also publishes
// the Result written earlier.
void Finish(TSent& sent) {
  sent.Done.store(true);
  sent.Sender->Wake();
}

void DispatchSent(TQueue& queue);

void HandleSentOfCurrentThread() {
  if (tQueue) DispatchSent(*tQueue);
}

// Creates the calling thread's queue on first use and returns the same one afterwards. Functions
// that read or wait on the thread's own messages go through here, so a thread without windows can
// still wait or receive a quit.
TQueue& CurrentQueue() {
  if (!tQueue) {
    auto queue = std::make_shared<TQueue>();
    queue->Waker = detail::CurrentWaker();
    detail::SetSentMessageHandler(&HandleSentOfCurrentThread);
    // A thread that ends releases whoever still waits for it to handle a
    // sent message.
    detail::AtThreadExit([queue] {
      std::deque<std::shared_ptr<TSent>> pending;
      {
        std::lock_guard<std::mutex> lock(queue->Mutex);
        queue->Dead = true;
        pending.swap(queue->Sent);
        queue->Posted.clear();
      }
      // Finished outside the lock, with Result still 0, so each waiting sender gets 0. Dead was
      // set under the same lock that took the list, so no later send can slip in and wait forever.
      for (const std::shared_ptr<TSent>& sent : pending) Finish(*sent);
    });
    tQueue = std::move(queue);
  }
  return *tQueue;
}

// The window, when it exists and belongs to the calling thread: only its
// own thread destroys it, so it stays valid while that thread uses it.
TWindow* OwnWindow(HWND window) {
  const uint32_t me = GetCurrentThreadId();
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  auto it = registry.Windows.find(Key(window));
  // A window of another thread is treated as missing, since that thread could destroy it as soon
  // as the lock is released.
  if (it == registry.Windows.end() || it->second.ThreadId != me) return nullptr;
  return it->second.Window;
}

// Runs the window procedure and turns an exception into a call of the installed handler and a
// result of 0. Without a handler the exception goes on to the caller.
LRESULT CallWindow(TWindow& window, const TMessage& message) {
  try {
    return window.WindowProc(message.Msg, message.WParam, message.LParam);
  } catch (...) {
    // The exception that stops a thread must unwind the whole thread, so the handler never sees
    // it.
    if (CaughtThreadStop()) throw;
    TMessageExceptionHandler handler = exceptionHandler.load();
    if (!handler) throw;
    handler(std::current_exception());
    return 0;
  }
}

// Handles queued sends until none are left, including those that arrive meanwhile. Each is popped
// under the lock but run without it, so a handler may send, post or re-enter this function.
void DispatchSent(TQueue& queue) {
  for (;;) {
    std::shared_ptr<TSent> sent;
    {
      std::lock_guard<std::mutex> lock(queue.Mutex);
      if (queue.Sent.empty()) return;
      sent = std::move(queue.Sent.front());
      queue.Sent.pop_front();
    }
    // Releases the sender on every way out, also when the window is gone or its procedure throws;
    // Result is then still 0.
    struct TFinish {
      TSent& Sent;
      ~TFinish() { Finish(Sent); }
    } finish{*sent};
    // Counted even when the window no longer exists, because WaitForMessage compares this number
    // to learn that a send was processed during its wait.
    ++tSentHandled;
    if (TWindow* window = OwnWindow(sent->Message.Window)) sent->Result = CallWindow(*window, sent->Message);
  }
}

// Covers posted messages and a pending quit, not sent ones: those are handled inside the wait and
// do not end it by themselves.
bool InputPending(TQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.Mutex);
  return !queue.Posted.empty() || queue.Quit;
}

}  // namespace

TWindow::TWindow(TWindowProc proc) : threadId_(GetCurrentThreadId()), proc_(std::move(proc)) {
  Register(std::string_view(), false);
}

TWindow::TWindow(std::string_view caption, TWindowProc proc)
    : threadId_(GetCurrentThreadId()), proc_(std::move(proc)) {
  Register(caption, true);
}

void TWindow::Register(std::string_view caption, bool topLevel) {
  // Must come before the entry is filled: it makes sure tQueue exists, and it is called before the
  // registry lock is taken.
  CurrentQueue();
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  const uintptr_t key = registry.NextWindow++;
  handle_ = reinterpret_cast<HWND>(key);
  TWindowEntry& entry = registry.Windows[key];
  entry.Window = this;
  entry.Queue = tQueue;
  entry.ThreadId = threadId_;
  entry.TopLevel = topLevel;
  entry.Caption = std::string(caption);
}

// Messages still queued for this handle stay there; dispatching them later finds no window and
// gives 0.
TWindow::~TWindow() {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  registry.Windows.erase(Key(handle_));
}

LRESULT TWindow::WindowProc(uint32_t msg, WPARAM wParam, LPARAM lParam) {
  if (proc_) return proc_(msg, wParam, lParam);
  return DefWindowProc(handle_, msg, wParam, lParam);
}

LRESULT DefWindowProc(HWND window, uint32_t msg, WPARAM wParam, LPARAM) {
  if (msg == WM_SYSCOMMAND) {
    // The low four bits of a system command are the system's own.
    const WPARAM command = wParam & 0xFFF0;
    if (command == SC_MINIMIZE) ShowWindow(window, SW_MINIMIZE);
    if (command == SC_RESTORE) ShowWindow(window, SW_RESTORE);
  }
  return 0;
}

// Queues the message and returns without waiting. False means the window does not exist or its
// thread has ended; true does not promise that the message will be handled.
bool PostMessage(HWND window, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<TQueue> queue;
  {
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Mutex);
    auto it = registry.Windows.find(Key(window));
    if (it == registry.Windows.end()) return false;
    queue = it->second.Queue;
  }
  {
    std::lock_guard<std::mutex> lock(queue->Mutex);
    if (queue->Dead) return false;
    queue->Posted.push_back({window, msg, wParam, lParam});
  }
  queue->Waker->Wake();
  return true;
}

// Delivers the message and waits without a time limit for the result. A result of 0 can also mean
// that the window is missing, its thread has ended or the wait finished some other way.
LRESULT SendMessage(HWND window, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  const uint32_t me = GetCurrentThreadId();
  std::shared_ptr<TQueue> target;
  TWindow* local = nullptr;
  {
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Mutex);
    auto it = registry.Windows.find(Key(window));
    if (it == registry.Windows.end()) return 0;
    if (it->second.ThreadId == me)
      local = it->second.Window;
    else
      target = it->second.Queue;
  }
  // A direct call, since queueing to itself would leave the thread waiting for its own work. It
  // overtakes messages already posted.
  if (local) return CallWindow(*local, {window, msg, wParam, lParam});

  auto sent = std::make_shared<TSent>();
  sent->Message = {window, msg, wParam, lParam};
  sent->Sender = detail::CurrentWaker();
  {
    std::lock_guard<std::mutex> lock(target->Mutex);
    if (target->Dead) return 0;
    target->Sent.push_back(sent);
  }
  target->Waker->Wake();

  // Also runs when the wait is cancelled: a message not yet taken is
  // withdrawn, so the target never handles a send nobody waits for.
  struct TWithdraw {
    TQueue& Target;
    const std::shared_ptr<TSent>& Sent;
    ~TWithdraw() {
      // When Done is not set, the message is either still queued and gets erased, or already taken
      // and no longer found. In the second case the handler runs on, and the shared TSent stays
      // alive for it.
      if (Sent->Done.load()) return;
      std::lock_guard<std::mutex> lock(Target.Mutex);
      auto it = std::find(Target.Sent.begin(), Target.Sent.end(), Sent);
      if (it != Target.Sent.end()) Target.Sent.erase(it);
    }
  } withdraw{*target, sent};

  const uint32_t result = detail::WaitUntil(detail::TDeadline::After(INFINITE), true,
                                            [&]() -> std::optional<uint32_t> {
                                              if (sent->Done.load()) return WAIT_OBJECT_0;
                                              return std::nullopt;
                                            });
  return result == WAIT_OBJECT_0 ? sent->Result : 0;
}

// Needs no wake, because the queue belongs to the calling thread. Posted messages are still
// delivered first, and a second call only replaces the exit code.
void PostQuitMessage(int exitCode) {
  TQueue& queue = CurrentQueue();
  std::lock_guard<std::mutex> lock(queue.Mutex);
  queue.Quit = true;
  queue.QuitCode = exitCode;
}

// Never blocks and handles pending sends first. A pending quit is not reported here; QuitPending
// tells about it.
bool PeekMessage(TMessage& message, bool remove) {
  detail::PollNow();
  TQueue& queue = CurrentQueue();
  DispatchSent(queue);
  std::lock_guard<std::mutex> lock(queue.Mutex);
  if (queue.Posted.empty()) return false;
  message = queue.Posted.front();
  if (remove) queue.Posted.pop_front();
  return true;
}

// Blocks until a message is posted or a quit is pending, and returns false with WM_QUIT for the
// quit. Posted messages go first: with two queued and a quit set, the first two calls return true
// and the third false.
bool GetMessage(TMessage& message) {
  TQueue& queue = CurrentQueue();
  const uint32_t result = detail::WaitUntil(detail::TDeadline::After(INFINITE), true,
                                            [&]() -> std::optional<uint32_t> {
                                              if (InputPending(queue)) return WAIT_OBJECT_0;
                                              return std::nullopt;
                                            });
  std::lock_guard<std::mutex> lock(queue.Mutex);
  if (!queue.Posted.empty()) {
    message = queue.Posted.front();
    queue.Posted.pop_front();
    return true;
  }
  message = {nullptr, WM_QUIT, static_cast<WPARAM>(queue.QuitCode), 0};
  // Consumes the quit, so a later loop on this thread starts afresh. If the wait ended for another
  // reason the flag is left as it is.
  if (result == WAIT_OBJECT_0) queue.Quit = false;
  return false;
}

LRESULT DispatchMessage(const TMessage& message) {
  TWindow* window = OwnWindow(message.Window);
  return window ? CallWindow(*window, message) : 0;
}

// Handles what is waiting now without blocking. It leaves a pending quit in place for GetMessage
// or QuitPending.
void ProcessMessages() {
  detail::TestCancel();
  detail::PollNow();
  TQueue& queue = CurrentQueue();
  DispatchSent(queue);
  if (TWaitStrategy* strategy = CurrentWaitStrategy()) strategy->ProcessPending();
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(queue.Mutex);
    // With three messages queued and a handler that posts a fourth, three are dispatched and the
    // fourth waits for the next call.
    count = queue.Posted.size();
  }
  // Only what was pending at the start: a handler that posts again cannot
  // keep this call from returning.
  for (; count > 0; --count) {
    TMessage message;
    {
      std::lock_guard<std::mutex> lock(queue.Mutex);
      // A handler may itself have pumped messages and emptied the queue, so the count can be
      // higher than what is left.
      if (queue.Posted.empty()) break;
      message = queue.Posted.front();
      queue.Posted.pop_front();
    }
    DispatchMessage(message);
    DispatchSent(queue);
  }
}

// True when there is a posted message, a quit or a send handled during the wait; false otherwise,
// as on timeout. It removes nothing from the posted queue.
bool WaitForMessage(uint32_t milliseconds) {
  TQueue& queue = CurrentQueue();
  const uint64_t handledBefore = tSentHandled;
  return detail::WaitUntil(detail::TDeadline::After(milliseconds), true, [&]() -> std::optional<uint32_t> {
           if (InputPending(queue) || tSentHandled != handledBefore) return WAIT_OBJECT_0;
           return std::nullopt;
         }) == WAIT_OBJECT_0;
}

void PumpMessages(uint32_t milliseconds) {
  WaitForMessage(milliseconds);
  ProcessMessages();
}

int RunMessageLoop() {
  TMessage message;
  while (GetMessage(message)) DispatchMessage(message);
  return static_cast<int>(message.WParam);
}

bool QuitPending() {
  TQueue& queue = CurrentQueue();
  std::lock_guard<std::mutex> lock(queue.Mutex);
  return queue.Quit;
}

uint32_t MsgWaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll, uint32_t milliseconds) {
  TQueue& queue = CurrentQueue();
  // Lets queued input end the wait as well as the handles. It is passed by address and must live
  // until the call returns.
  const std::function<bool()> input = [&queue] { return InputPending(queue); };
  return detail::WaitForObjects(count, handles, waitAll, milliseconds, true, &input);
}

void SetMessageExceptionHandler(TMessageExceptionHandler handler) { exceptionHandler.store(handler); }

// Gives the same number for the same name whatever its ASCII case, for the life of the process.
// Numbers run from 0xC000 to 0xFFFF, so 16384 names fit; after that a new name gets 0, as an empty
// one does, while known names still resolve.
uint32_t RegisterWindowMessage(std::string_view name) {
  if (name.empty()) return 0;
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  const std::string key = platform::AsciiUpperCase(name);
  auto it = registry.Names.find(key);
  if (it != registry.Names.end()) return it->second;
  if (registry.NextName > 0xFFFF) return 0;
  const uint32_t number = registry.NextName++;
  registry.Names.emplace(key, number);
  return number;
}

HWND FindWindow(std::string_view caption) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  // Handles rise with each window, so going backwards finds the newest top-level window among
  // equal captions. The comparison is exact, including case.
  for (auto it = registry.Windows.rbegin(); it != registry.Windows.rend(); ++it)
    if (it->second.TopLevel && it->second.Caption == caption) return reinterpret_cast<HWND>(it->first);
  return nullptr;
}

bool IsWindow(HWND window) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  return registry.Windows.count(Key(window)) != 0;
}

uint32_t GetWindowThreadId(HWND window) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  auto it = registry.Windows.find(Key(window));
  return it == registry.Windows.end() ? 0 : it->second.ThreadId;
}

bool SetWindowText(HWND window, std::string_view caption) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  auto it = registry.Windows.find(Key(window));
  if (it == registry.Windows.end()) return false;
  it->second.Caption = std::string(caption);
  return true;
}

std::string GetWindowText(HWND window) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  auto it = registry.Windows.find(Key(window));
  return it == registry.Windows.end() ? std::string() : it->second.Caption;
}

// Records only the minimized state; other commands change nothing. The result tells whether the
// window exists, not whether it was visible before.
bool ShowWindow(HWND window, int command) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  auto it = registry.Windows.find(Key(window));
  if (it == registry.Windows.end()) return false;
  if (command == SW_MINIMIZE) it->second.Minimized = true;
  if (command == SW_RESTORE) it->second.Minimized = false;
  return true;
}

bool IsIconic(HWND window) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  auto it = registry.Windows.find(Key(window));
  return it != registry.Windows.end() && it->second.Minimized;
}

}  // namespace platform
