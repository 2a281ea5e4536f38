// One TCP connection to a mail server per mail task: the session record
// (SessionRecord.h), its set-up and tear-down around the task's body
// (RunSession), and what
// the protocol bodies use: reading replies (ReadLine, ReadReply) and
// message text (Reader), sending commands (SendCommand) and content
// (SendContent), starting TLS (StartTls). How the connection is made and
// waited on is private to network/ (SessionInternal.h).
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "netferry/core/Side.h"
#include "netferry/network/SessionReader.h"
#include "netferry/network/SessionRecord.h"

TMailSession* CreateSession(TSide Side, TSessionProgress* Progress = nullptr);
void FreeSession(TMailSession* Session);

// The dialogue of a side, run once the session is connected (SendMail's,
// GetMail's); it reads the server's greeting itself.
using TSessionBody = std::function<void(TMailSession& Session)>;
// WinSock start-up, hidden window, local host, server address, port,
// socket, connection, then Body; the socket, window and WinSock are
// released whatever happened. The outcome shows only in Aborted (with its
// reason), Incomplete and the log.
void RunSession(TMailSession& Session, const TSessionBody& Body);

// The server's next line, without its trailing CR and LF characters. A line
// is at most 255 characters: the rest of a longer line, up to its LF, is
// read and dropped, and so is whatever follows a NUL, so one server line is
// always one line here. Line stays as passed when the session was already
// aborted or no data came within NETTIMEOUT; once data has come, a read
// that ends without a line end leaves it empty. On the send side an unexpected SMTP
// reply is reported. Gathered sends are flushed first.
void ReadLine(TMailSession& Session, std::string& Line);
// A whole reply, multi-line included, each line logged as "<- " + line and,
// when Lines is given, added to it.
// Returns its final line; empty when the reply did not end (abort, time-out,
// a closed connection). A reply that has not ended after 1,000 lines, or
// whose lines have come for more than NETTIMEOUT seconds in all, logs
// "-- Reply too long, aborting" and sets Aborted, as a time-out does.
std::string ReadReply(TMailSession& Session, std::vector<std::string>* Lines = nullptr);
// The wait for the server's bytes in the session's reader, for a body that
// reads message text (ReadLine waits the same way): true at once when some
// are buffered; otherwise after a receive that brings some, at once when
// the server keeps up, or within the session's wait loop (countdown after
// 3 s, indicator), which ends by the one rule: bytes have come; the server
// has closed the connection (false); a receive failed, a reset or a TLS
// alert, which ends the session as a lost connection (false); the session
// is aborted (false); or NETTIMEOUT has passed, which aborts it (false).
bool FillReader(TMailSession& Session);
// Sending. Nothing is sent once the session is aborted; a send that cannot
// go on within NETTIMEOUT (with the countdown after 3 s) or fails sets
// Aborted.
//
// A command: Text and CR LF, handed to the server at once (after whatever
// content was gathered before it), and logged as "-> " + Text while the
// side's log records (LogRecording). Text goes whole: a command that the
// dialogue keeps within a line is cut by its caller (MaxLineText).
void SendCommand(TMailSession& Session, std::string_view Text);
// A command whose text holds a secret: Text goes to the server, Shown to the
// log in its place (never Text).
void SendSecretCommand(TMailSession& Session, std::string_view Text, std::string_view Shown);
// One line of mail content: Line cut to MaxLineText characters, so that its
// CR LF is never lost, and CR LF. Never logged; gathered into larger writes,
// which go out before the next reply is awaited (or FlushGathered).
void SendContent(TMailSession& Session, std::string_view Line);
// Mail content of many lines at once, each already cut and ending in CR LF
// (an attachment's Base64 block): never logged, gathered in order with
// SendContent's lines.
void SendContentLines(TMailSession& Session, std::string_view Lines);
// The longest text of a line the dialogue sends before its CR LF.
constexpr std::size_t MaxLineText = 253;
// Waits (bounded by NETTIMEOUT, with the countdown) until the content
// gathered has gone to the server; a failure or the time-out sets Aborted.
void FlushGathered(TMailSession& Session);
void ReportReplyError(TMailSession& Session, std::string_view Line);

// TLS on the connected session at a clean point of its dialogue (STARTTLS,
// STLS): the handshake, waited for within NETTIMEOUT with the countdown,
// then its line: "-- TLS 1.3 (...), certificate of NAME verified", or
// "-- TLS failed: " and the reason, which sets Aborted. True when verified.
bool StartTls(TMailSession& Session);
