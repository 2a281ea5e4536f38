// HEADER.TXT of the program folder, copied into the text part of every
// mail with its macros filled in for the file at hand.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "netferry/network/MailSession.h"
#include "netferry/outbound/SendList.h"

void SendHeaderTemplate(TMailSession& Session, const TSendEntry& Entry, int64_t FileSize);

// One line of the template as SendHeaderTemplate hands it to SendContent
// (which cuts it to 253 characters): control characters removed, the
// first $FILENAME$, $FILESIZE$ and $VERSION$ (any letter case) filled in,
// each step cut to 255, then made a text line (TextLine).
std::string TemplateLine(std::string_view Line, std::string_view FileName, int64_t FileSize);
