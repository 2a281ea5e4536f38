// FidoNet mail made readable or made a packet before delivery: a stored
// message or a mail packet sent as a text mail, and a stored message
// turned into a one-message packet that then travels as an attachment.
#pragma once
#include <cstdint>
#include <functional>

#include "netferry/network/MailSession.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/SendFields.h"

// What the text steps ask of the mail pass that runs them.
struct TTextMailHooks {
  // The progress of a text mail, once the file has been read.
  std::function<void()> ReportProgress;
  // Empties CurrentFilename, CurrentPercent, CurrentProgress and CurrentFileSize.
  std::function<void()> ClearCurrent;
  // The mail's MessageBoundary, for the delimiter of the text part.
  uint16_t Boundary = 0;
};

// Each sends the Subject line, the text part and the header template.
// False when the file could not be opened (the mail goes on without it).
bool SendMessageAsText(TMailSession& Session, const TSendEntry& Entry, int64_t FileSize,
                       const TTextMailHooks& Hooks);
bool SendPacketAsText(TMailSession& Session, const TSendEntry& Entry, int64_t FileSize,
                      const TTextMailHooks& Hooks);

// Source := the stored message, Path := a new random .PKT in the program's
// folder holding it as a type 2+ packet; FileSize and List.UniqueBytes
// follow the new packet, which Progress shows. Sends nothing.
void ConvertMessageToPacket(TSendEntry& Entry, int64_t& FileSize, TSendList& List, TSendProgress& Progress);
