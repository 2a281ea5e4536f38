// HEADER.TXT of the program folder, copied into the text part of every
// mail with its macros filled in for the file at hand.
#pragma once
#include <cstdint>

#include "netferry/network/MailSession.h"
#include "netferry/outbound/SendList.h"

void SendHeaderTemplate(TMailSession& Session, const TSendEntry& Entry, int64_t FileSize);
