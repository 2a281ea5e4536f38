// Whether a display server is really there, found out without Qt: Qt ends
// the process when it cannot reach its display, so the program asks first
// and runs headless when nobody answers (a stale DISPLAY in a cron job).
#pragma once
#include <string>
#include <string_view>

namespace platform::forms {

// Where the probe looks; the defaults are the system's, tests point them at
// servers of their own.
struct TDisplayProbe {
  std::string X11SocketDir = "/tmp/.X11-unix";
  bool X11AbstractSockets = true;  // Linux servers also listen on "@/tmp/.X11-unix/X<n>"
  int X11TcpPortBase = 6000;
  std::string XAuthorityFile;      // empty: $XAUTHORITY, else $HOME/.Xauthority
  int TimeoutMs = 2000;            // for each connection and for the server's answer
  bool QtWaylandAvailable = false; // Qt has a Wayland platform plugin here
};

// DISPLAY ("[protocol/][host]:n[.screen]", ":0", "localhost:10.0"): an X server that
// accepts the connection setup, with the cookie of the authority file as an
// X client presents it.
bool X11DisplayReachable(std::string_view display, const TDisplayProbe& probe = {});

// WAYLAND_DISPLAY: a socket name in runtimeDir ("wayland-0"), or an
// absolute path; reachable when it accepts a connection.
bool WaylandDisplayReachable(std::string_view display, std::string_view runtimeDir,
                             const TDisplayProbe& probe = {});

// The Qt platform the window renderer should use, judged from the
// environment: QT_QPA_PLATFORM as given when it names one that needs no
// server (offscreen, minimal) or one whose server answers; otherwise the X
// or Wayland server of DISPLAY / WAYLAND_DISPLAY that answers. Empty when
// none is usable, so the program goes headless.
struct TPlatformChoice {
  bool Usable = false;
  // What QT_QPA_PLATFORM must be while Qt starts ("xcb", "wayland"); empty:
  // leave it as it is.
  std::string Platform;
};
TPlatformChoice ChooseQtPlatform(const TDisplayProbe& probe = {});

}  // namespace platform::forms
