// The Run key made real on a Linux desktop: each string value of
// SOFTWARE\Microsoft\Windows\CurrentVersion\Run (local machine or current
// user) has an XDG autostart entry, $XDG_CONFIG_HOME/autostart/NAME.desktop
// (NAME the value's name in lower case), that starts the program the value
// names; an entry goes when its value goes. Entries are marked as this
// store's, so no other autostart entry is ever touched.
#pragma once
#include <string>

#include "platform/registry/Store.h"

namespace platform::registry {

// The autostart folder ($XDG_CONFIG_HOME, else ~/.config, + "/autostart").
std::string AutostartFolder();
// Brings the folder in step with the Run values of the keys of `root`.
void MirrorRunValues(HKEY root, const TKeys& keys);

}  // namespace platform::registry
