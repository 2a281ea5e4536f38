/*
 * Picks the renderer that the free functions forward to: the one set, or else a headless one
 * created on first use. It also works out which button answers a message box by default.
 */
#include "platform/forms/Renderer.h"

#include <atomic>
#include <cstdlib>

#include "platform/forms/Headless.h"

namespace platform::forms {

namespace {

THeadlessRenderer& HeadlessDefault() {
  // Never destroyed: controls destroyed after main() still report to it.
  // What it has queued is written at the program's end, within a bound.
  static THeadlessRenderer* headless = [] {
    auto* renderer = new THeadlessRenderer;
    std::atexit(FlushHeadlessOutput);
    // Registered as well because quick_exit does not run the atexit handlers.
    std::at_quick_exit(FlushHeadlessOutput);
    return renderer;
  }();
  return *headless;
}

std::atomic<TRenderer*> active{nullptr};

}  // namespace

void FlushHeadlessOutput() { HeadlessDefault().Flush(1000); }

int DefaultButton(unsigned flags) {
  static const int buttons[][3] = {
      {IDOK, 0, 0},               {IDOK, IDCANCEL, 0}, {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},    {IDYES, IDNO, 0},    {IDRETRY, IDCANCEL, 0},
  };
  const unsigned set = flags & 0xF;
  if (set >= std::size(buttons)) return IDOK;
  // MB_YESNOCANCEL | MB_DEFBUTTON2 is 0x103: set 3, index 1, so IDNO. An index past the set's
  // buttons, as in MB_OK | MB_DEFBUTTON3, meets a 0 and falls back to the first button.
  const unsigned index = (flags >> 8) & 0xF;
  return index < 3 && buttons[set][index] ? buttons[set][index] : buttons[set][0];
}

TRenderer& Renderer() {
  TRenderer* renderer = active.load();
  return renderer ? *renderer : HeadlessDefault();
}

void SetRenderer(TRenderer* renderer) { active = renderer; }

TSize ScreenSize() { return Renderer().ScreenSize(); }

int MessageBox(std::string_view caption, std::string_view text, unsigned flags) {
  return Renderer().MessageBox(caption, text, flags);
}

void ShowNotice(std::string_view line) { Renderer().Notice(line); }

}  // namespace platform::forms
