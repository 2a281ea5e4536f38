// The window services the loader hands the dial-up library: registered
// messages, posting, the connected window, events on the platform's clock.
#pragma once
#include "platform/dialup/api/RasApi.h"

namespace platform::dialup {

// The services, with the phone book of the settings in force; its text
// stays valid on the calling thread until the next call.
TDialupHost Host();

}  // namespace platform::dialup
