// netferry --authorize: the device authorization grant (RFC 8628). The
// sysop enters the user code on any device with a browser while the
// program polls the token endpoint; the tokens go to the token file.
#pragma once
#include <functional>
#include <string>

#include "netferry/credentials/TokenEndpoint.h"

enum class TGrantEnd : uint8_t { Stored, Refused, Expired, Failed };

// Say gets each line for the sysop (the addresses and the user code, the
// outcome); no other secret reaches it.
TGrantEnd RunDeviceGrant(TOAuthClient& Client, const std::function<void(const std::string&)>& Say);
