// Window messages between threads: hidden windows bound to the thread that
// creates them, one queue per such thread, posting and sending, pumping,
// registered message names and finding a top-level window by caption.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/threads/Threads.h"

namespace platform {

struct TWindowHandle;
using HWND = TWindowHandle*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_SYSCOMMAND = 274;
constexpr uint32_t WM_USER = 0x0400;
constexpr WPARAM SC_MINIMIZE = 61472;
constexpr WPARAM SC_RESTORE = 61728;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

struct TMessage {
  HWND Window = nullptr;
  uint32_t Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
};

// A window: a handle and a window procedure, bound to the thread that
// creates it; its messages are handled only on that thread. A window with a
// caption is top-level and can be found by FindWindow. Destroy a window on
// its own thread; messages still queued for it are then dropped, and a
// sender waiting for one gets 0.
class TWindow {
 public:
  using TWindowProc = std::function<LRESULT(uint32_t msg, WPARAM wParam, LPARAM lParam)>;

  explicit TWindow(TWindowProc proc = nullptr);
  TWindow(std::string_view caption, TWindowProc proc);
  virtual ~TWindow();
  TWindow(const TWindow&) = delete;
  TWindow& operator=(const TWindow&) = delete;

  HWND Handle() const { return handle_; }
  uint32_t ThreadId() const { return threadId_; }

  // The procedure given, else DefWindowProc.
  virtual LRESULT WindowProc(uint32_t msg, WPARAM wParam, LPARAM lParam);

 private:
  void Register(std::string_view caption, bool topLevel);

  HWND handle_ = nullptr;
  uint32_t threadId_;
  TWindowProc proc_;
};

// What a window does with a message it does not handle itself: the
// minimise and restore system commands set and clear its minimised flag.
LRESULT DefWindowProc(HWND window, uint32_t msg, WPARAM wParam, LPARAM lParam);

// Queues the message for the window's thread and returns; false when the
// window does not exist or its thread has ended.
bool PostMessage(HWND window, uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);
// To a window of the calling thread: calls its procedure. To another
// thread's window: blocks until that thread has handled it (it does when it
// pumps or waits with sent messages) and returns its result; meanwhile the
// caller handles the messages sent to itself. 0 when the window is gone or
// its thread ends first. A sender stopped by TerminateThread withdraws the
// message if it has not been taken yet.
LRESULT SendMessage(HWND window, uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);

// The calling thread's queue.
void PostQuitMessage(int exitCode);
bool PeekMessage(TMessage& message, bool remove = true);
// Blocks until a message is posted (true) or a quit was asked for (false).
bool GetMessage(TMessage& message);
LRESULT DispatchMessage(const TMessage& message);
// Handles the sent messages, the descriptor events and the posted messages
// pending for the calling thread (those posted meanwhile wait for the next
// call), then returns.
void ProcessMessages();
// Blocks up to milliseconds until a message is posted to the calling thread
// or a quit is pending (true). Sent messages are handled meanwhile, and
// handling one also ends the wait (true), since it may have changed what
// the caller waits for.
bool WaitForMessage(uint32_t milliseconds);
// One round of a pumping wait: WaitForMessage, then ProcessMessages.
void PumpMessages(uint32_t milliseconds);
// GetMessage and DispatchMessage until a quit; returns its exit code.
int RunMessageLoop();
// A quit was asked for on the calling thread and not yet taken by GetMessage.
bool QuitPending();

// As WaitForMultipleObjects with sent messages handled, and also ending
// with WAIT_OBJECT_0 + count when a message is posted to the calling thread.
uint32_t MsgWaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll,
                                   uint32_t milliseconds);

// Where an exception that leaves a window procedure goes. Without a
// handler it propagates out of the dispatching call; a sender waiting for
// that message gets 0 either way.
using TMessageExceptionHandler = void (*)(std::exception_ptr exception);
void SetMessageExceptionHandler(TMessageExceptionHandler handler);

// A process-wide number for a message name (same name, ASCII case ignored,
// same number), from 0xC000 on; 0 for an empty name or a full table.
uint32_t RegisterWindowMessage(std::string_view name);

// The most recent top-level window of this process with exactly this caption.
HWND FindWindow(std::string_view caption);
bool IsWindow(HWND window);
uint32_t GetWindowThreadId(HWND window);  // 0 when there is no such window
bool SetWindowText(HWND window, std::string_view caption);
std::string GetWindowText(HWND window);
// SW_MINIMIZE or SW_RESTORE; false when there is no such window.
bool ShowWindow(HWND window, int command);
bool IsIconic(HWND window);

}  // namespace platform
