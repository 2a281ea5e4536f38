#include "platform/dialup/Host.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/forms/Controls.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Threads.h"

namespace platform::dialup {

namespace {

namespace forms = platform::forms;

// What a connected window shows in the window renderer. Forms are made
// once and reused, never destroyed, so the renderer never meets a form that
// another thread is taking down.
struct TConnectedView {
  forms::TForm Form{"ConnectedForm"};
  forms::TLabel Text{&Form, "ConnectedText"};
};

std::mutex viewsMutex;

std::vector<TConnectedView*>& IdleViews() {
  static auto* views = new std::vector<TConnectedView*>;  // outlives the end of the process
  return *views;
}

TConnectedView* TakeView() {
  std::lock_guard<std::mutex> lock(viewsMutex);
  if (IdleViews().empty()) return new TConnectedView;
  TConnectedView* view = IdleViews().back();
  IdleViews().pop_back();
  return view;
}

void ReturnView(TConnectedView* view) {
  view->Form.Hide();
  std::lock_guard<std::mutex> lock(viewsMutex);
  IdleViews().push_back(view);
}

constexpr uint32_t WM_CLOSECONNECTED = WM_USER + 1;

// A connected window lives on a thread of its own, which answers the
// messages sent to it (the program's minimise command) while the link is up.
uint32_t ConnectedWindowThread(std::string caption, HWND* handle, HANDLE ready) {
  TConnectedView* view = TakeView();
  view->Form.SetCaption(caption);
  view->Form.SetBorderStyle(forms::bsSingle);
  view->Form.SetBorderIcons(forms::biSystemMenu | forms::biMinimize);
  view->Form.SetClientSize(280, 64);
  view->Form.SetPosition(forms::poScreenCenter);
  view->Form.SetWindowState(forms::wsNormal);
  view->Text.SetCaption(caption);
  view->Text.SetBounds(16, 24, 248, 16);
  {
    HWND self = nullptr;
    TWindow window(caption, [view, &self](uint32_t msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (msg == WM_CLOSECONNECTED) {
        PostQuitMessage(0);
        return 0;
      }
      if (msg == WM_SYSCOMMAND) {
        const WPARAM command = wParam & 0xFFF0;
        if (command == SC_MINIMIZE) view->Form.SetWindowState(forms::wsMinimized);
        if (command == SC_RESTORE) view->Form.SetWindowState(forms::wsNormal);
      }
      return DefWindowProc(self, msg, wParam, lParam);
    });
    self = window.Handle();
    *handle = self;
    view->Form.Show();
    SetEvent(ready);
    RunMessageLoop();
  }
  ReturnView(view);
  return 0;
}

struct TShown {
  HWND Window = nullptr;
  HANDLE Thread = nullptr;
};

void* ShowConnectedWindow(const char* caption) {
  HANDLE ready = CreateEvent(true, false);
  if (!ready) return nullptr;
  auto shown = new TShown;
  const std::string text = caption ? caption : "";
  HWND* handle = &shown->Window;
  shown->Thread = CreateThread([text, handle, ready] { return ConnectedWindowThread(text, handle, ready); });
  if (shown->Thread) WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  if (!shown->Thread) {
    delete shown;
    return nullptr;
  }
  return shown;
}

// Returns once the window is gone, so nobody finds it after the hang-up.
void CloseConnectedWindow(void* window) {
  auto shown = static_cast<TShown*>(window);
  if (!shown) return;
  PostMessage(shown->Window, WM_CLOSECONNECTED);
  WaitForSingleObject(shown->Thread, INFINITE, true);
  CloseHandle(shown->Thread);
  delete shown;
}

uint32_t Register(const char* name) { return RegisterWindowMessage(name ? name : ""); }

int32_t Post(void* window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  return PostMessage(static_cast<HWND>(window), msg, wParam, lParam) ? 1 : 0;
}

void* NewEvent() { return CreateEvent(true, false); }
void Signal(void* event) { SetEvent(static_cast<HANDLE>(event)); }
int32_t WaitOn(void* event, uint32_t milliseconds) {
  return WaitForSingleObject(static_cast<HANDLE>(event), milliseconds) == WAIT_OBJECT_0 ? 1 : 0;
}
void Close(void* event) { CloseHandle(static_cast<HANDLE>(event)); }

}  // namespace

TDialupHost Host() {
  // Valid on this thread until its next call; the library copies it.
  thread_local std::string phonebook;
  phonebook = Settings().Phonebook;
  return TDialupHost{sizeof(TDialupHost), phonebook.c_str(), Register, Post, ShowConnectedWindow,
                     CloseConnectedWindow, NewEvent, Signal, WaitOn, Close};
}

}  // namespace platform::dialup
