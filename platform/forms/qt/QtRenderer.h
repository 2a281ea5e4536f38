// The window renderer: shows the control model with Qt 6 Widgets. The
// thread that starts it becomes the window thread: its waits run Qt's event
// loop, and ProcessMessages on it also handles Qt's pending events. Other
// threads only queue work for it. Without a usable display the program
// gets the headless renderer instead.
#pragma once
#include <memory>

namespace platform::forms {

// True when Qt would reach a display here: QT_QPA_PLATFORM names one that
// needs no server, or the X or Wayland server of the environment accepts a
// connection (see DisplayProbe.h). Probes without creating any Qt object.
bool DisplayUsable();

// True when this build has the Qt 6 window renderer at all.
bool WindowRendererBuilt();

// The window renderer is for this run: W32_HEADLESS is not 1, one of
// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set, and DisplayUsable().
// Reads the settings record and the environment.
bool WindowRendererWanted();

// The renderer of a run. While it lives its renderer is the active one;
// destroying it (on the thread that chose it, after the windows are gone)
// shuts Qt down and makes the headless default active again.
class TRendererChoice {
 public:
  ~TRendererChoice();
  TRendererChoice(const TRendererChoice&) = delete;
  TRendererChoice& operator=(const TRendererChoice&) = delete;
  bool Windowed() const { return windowed_; }

 private:
  friend std::unique_ptr<TRendererChoice> ChooseRenderer(int argc, char** argv);
  friend std::unique_ptr<TRendererChoice> StartWindowRenderer(int argc, char** argv);
  struct THeadless;
  explicit TRendererChoice(bool windowed);
  bool windowed_;
  std::unique_ptr<THeadless> headless_;
};

// The renderer the settings and the display call for, started on the
// calling thread. Qt is given only the program's name: the command line
// belongs to the program.
std::unique_ptr<TRendererChoice> ChooseRenderer(int argc, char** argv);

// The Qt renderer whatever the settings say (tools, tests); null when no
// display is usable. One window renderer per process at a time.
std::unique_ptr<TRendererChoice> StartWindowRenderer(int argc, char** argv);

}  // namespace platform::forms
