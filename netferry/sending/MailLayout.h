// The fixed shape of every mail the send side writes: the header lines, the
// text part's opening, the Base64 attachment part and the closing lines,
// each line handed to the connection as soon as it is built.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "netferry/config/Configuration.h"
#include "netferry/network/MailSession.h"
#include "netferry/outbound/SendList.h"
#include "platform/files/Files.h"

constexpr const char* VersionText = "2.00";

// A number below 65000, drawn afresh for every mail.
uint16_t DrawMessageBoundary();
// 8 characters of "0123456789ABCDEF" drawn afresh, then ".PKT".
std::string RandomPacketName();

// Text without the characters of codes 0 to 31 (RemoveChars with that set).
std::string RemoveControlChars(std::string_view Text);
// Text with the first Macro, found in any letter case, replaced by Value,
// the result cut to 255 characters.
std::string ReplaceMacro(std::string_view Text, std::string_view Macro, std::string_view Value);

// Lines 1 to 5: X-Mailer, Mime-Version, Content-type, To, From.
void SendMailHeader(TMailSession& Session, const TRedirect& Redirect, uint16_t Boundary);
// Lines 6 to 13: "Subject: " + Subject, the two empty lines, the first
// delimiter and the text part's headers with its empty line.
void SendTextPartOpening(TMailSession& Session, std::string_view Subject, uint16_t Boundary);
// The SUBJECT setting with the first $FILENAME$ and $FILESIZE$ filled in.
std::string ExpandSubject(std::string_view Setting, std::string_view FileName, int64_t FileSize);
// Lines 16 to 19: the closing delimiter, two empty lines and ".".
void SendMailEnd(TMailSession& Session, uint16_t Boundary);

// One line of FidoNet text (subject, message text, header template) as it
// is sent: control characters removed, a lone "." made empty, a leading "."
// doubled so that it arrives as it was.
std::string TextLine(std::string_view Line);
// SendContent of TextLine(Line).
void SendTextLine(TMailSession& Session, std::string_view Line);

// The attachment part of an open file (delimiter, content-type with the
// file's name or, for a packet, a random .PKT name, the encoding line, an
// empty line, the Base64 lines, and no closing empty line: the caller
// sends it after its statistics). OnBlock runs after every Base64 line
// with the bytes of the file sent so far. Returns those bytes: at most the
// file's size as the part begins. A read error is a run-time error.
int64_t SendAttachment(TMailSession& Session, platform::files::TFile& File, const TSendEntry& Entry,
                       uint16_t Boundary, const std::function<void(int64_t BytesSent)>& OnBlock);
