// The two sides of the gateway: the send side (the outbound to SMTP,
// SEND.LOG, the lower half of the main window) and the receive side (POP3
// to the inbound, RECEIVE.LOG, the upper half).
#pragma once
#include <cstdint>

enum class TSide : uint8_t { Send, Receive };

// For the code that still names a side by a flag (the activity log, the
// settings reader): true is the send side.
constexpr TSide SideOf(bool SendSide) { return SendSide ? TSide::Send : TSide::Receive; }
