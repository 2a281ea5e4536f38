// The waits and the line operations of a session.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/MailSession.h"
#include "netferry/network/SessionInternal.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"

using namespace session_detail;

namespace {

constexpr std::size_t MaxLine = 255;

// A server that never ends its reply must not hold a task for ever: a reply
// whose lines have come for longer than NETTIMEOUT in all, or that has this
// many lines, ends the task as a time-out does.
constexpr int MaxReplyLines = 1000;

constexpr TWaitRules DataWait{TCountdown::AfterThreeSeconds, true};
constexpr TWaitRules LineWait{TCountdown::EverySecond, true};
constexpr TWaitRules SendWait{TCountdown::AfterThreeSeconds, true};

// The bytes of a server line into text, from the reader's buffer: up to
// and with its LF when the buffer holds it, else all that is buffered.
// Only what comes before a NUL, and at most MaxLine characters, is kept;
// the rest of the line is taken and dropped. True once the LF was taken.
bool TakeLineBytes(TSessionReader& reader, char* text, std::size_t& length, bool& ended) {
  const char* data = reader.Data();
  const std::size_t available = reader.Available();
  const void* lf = std::memchr(data, '\n', available);
  const std::size_t count = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : available;
  if (!ended) {
    const std::size_t room = std::min(count, MaxLine - length);
    const void* nul = std::memchr(data, '\0', room);
    const std::size_t kept = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : room;
    std::memcpy(text + length, data, kept);
    length += kept;
    if (nul || length == MaxLine) ended = true;
  }
  reader.Take(count);
  return lf != nullptr;
}

}  // namespace

// Waits until what earlier lines gathered has gone to the server.
void FlushGathered(TMailSession& s) {
  TSessionConnection& c = Conn(s);
  if (platform::PendingSendBytes(c.Socket) == 0) return;
  StartWait(s);
  const bool timedOut = WaitLoop(s, SendWait, [&] {
    if (platform::FlushSocket(c.Socket) == 0) return TPass::Done;
    if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK) return TPass::Waiting;
    // A failure found here is a failed send.
    s.Abort("send failed");
    return TPass::Done;
  });
  EndIndicatorWait(s);
  if (timedOut) s.Abort("time-out");
}

bool WaitLoop(TMailSession& Session, TWaitRules Rules, const std::function<TPass()>& Pass) {
  TSessionConnection& c = Conn(Session);
  for (;;) {
    platform::ProcessMessages();
    Session.RunWhileWaiting();
    const TPass state = Pass();
    const int32_t elapsed = c.Stopwatch.Seconds();
    const int32_t timeout = Configuration.NetTimeout;
    const bool countdown = Rules.Countdown == TCountdown::EverySecond ||
                           (Rules.Countdown == TCountdown::AfterThreeSeconds && elapsed > 3);
    // A wait that is over shows nothing more: the field is emptied next.
    if (countdown && elapsed != c.LastShownSecond && elapsed <= timeout) {
      c.LastShownSecond = static_cast<uint16_t>(elapsed);
      ShowCountdown(Session, std::to_string(timeout - elapsed));
    }
    if (Rules.Indicator && elapsed > 2 && c.Progress && !c.Progress->WaitingShown()) c.Progress->ShowWaiting(true);
    if (state == TPass::Done || Session.Aborted()) return false;
    if (elapsed > timeout) return true;
    if (state == TPass::Waiting) {
      // A pending quit would end every wait for a message at once.
      if (platform::QuitPending())
        platform::Sleep(PassBoundMs);
      else
        platform::WaitForMessage(PassBoundMs);
    }
  }
}

void ReportReplyError(TMailSession& Session, std::string_view Line) {
  if (!Session.SendSide()) return;
  // 354 and AUTH's 334 ask for more: no error either.
  if (Line.size() >= 4 && (Line[3] == '-' || Line[0] == '2' || Line.substr(0, 3) == "354" ||
                           Line.substr(0, 3) == "334"))
    return;
  Log(Session, "<- Error! (" + std::string(Line) + ")");
}

bool FillReader(TMailSession& Session) {
  if (Session.Aborted()) return false;
  TSessionReader& reader = Conn(Session).Reader;
  if (reader.Available() > 0) return true;
  const platform::SOCKET socket = Conn(Session).Socket;
  // Once per block, not once per line: a poll per line was a third of the
  // time of a large mail, and a block is a few dozen lines.
  platform::ProcessMessages();
  // While the server keeps up, a block is there at once and no wait is set up.
  if (!reader.Receive(socket)) {
    StartWait(Session);
    const bool timedOut =
        WaitLoop(Session, DataWait, [&] { return reader.Receive(socket) ? TPass::Done : TPass::Waiting; });
    EndIndicatorWait(Session);
    if (timedOut) Session.Abort("time-out");
  }
  if (reader.Failure()) LoseConnection(Session, reader.Failure());
  return reader.Available() > 0 && !Session.Aborted();
}

void ReadLine(TMailSession& Session, std::string& Line) {
  if (Session.Aborted()) return;
  FlushGathered(Session);
  if (Session.Aborted()) return;
  TSessionConnection& c = Conn(Session);
  TSessionReader& reader = c.Reader;

  // Waiting for data. A connection the server closed brings no more: the
  // read below takes what is left and ends.
  if (!FillReader(Session) && Session.Aborted()) {
    platform::Sleep(0);
    return;
  }

  // Reading the line, from the buffer the message text is read from too,
  // so what follows the line stays there for the next read.
  StartWait(Session);
  c.Readable = false;
  platform::ProcessMessages();
  // From here on a read that ends without a line end gives an empty line,
  // never the caller's old text: an earlier reply must not pass for this one.
  Line.clear();
  char text[MaxLine];
  std::size_t length = 0;
  bool ended = false;  // a NUL or the 255th character: the rest is dropped
  bool endOfLine = false;
  // A pass takes at most one block, so a flooding server cannot keep it
  // from seeing the stop flag and the time-out.
  const bool timedOut = WaitLoop(Session, LineWait, [&] {
    if (reader.Available() == 0) {
      if (!reader.Receive(c.Socket)) return TPass::Waiting;
      // A closed connection ends the read, and so does a failed one (a
      // reset, a TLS alert).
      if (reader.Available() == 0) return TPass::Done;
    }
    endOfLine = TakeLineBytes(reader, text, length, ended);
    return endOfLine ? TPass::Done : TPass::Busy;
  });
  if (timedOut) Session.Abort("time-out");
  if (reader.Failure()) LoseConnection(Session, reader.Failure());
  EndIndicatorWait(Session);
  if (endOfLine) {
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    Line.assign(text, length);
    ReportReplyError(Session, Line);
  }
  platform::Sleep(0);
}

namespace {

// The last line of a reply: its fourth character is not "-". A line of
// four characters or fewer ends it only when it is the reply code alone
// ("250", "250 "), which RFC 5321 allows; anything shorter or stranger is
// read past, as a continuation would be.
bool EndsReply(std::string_view line) {
  if (line.size() > 4) return line[3] != '-';
  const bool code = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                    std::isdigit(static_cast<unsigned char>(line[1])) &&
                    std::isdigit(static_cast<unsigned char>(line[2]));
  return code && (line.size() == 3 || line[3] == ' ');
}

}  // namespace

std::string ReadReply(TMailSession& Session, std::vector<std::string>* Lines) {
  std::string line;
  int lines = 0;
  int64_t firstLineMs = 0;
  while (!Session.Aborted()) {
    ReadLine(Session, line);
    Log(Session, "<- " + line);
    if (Lines) Lines->push_back(line);
    if (EndsReply(line)) return line;
    if (Session.Closed()) break;
    if (Session.Aborted()) break;
    const int64_t now = platform::clock::SteadyMs();
    if (lines++ == 0) firstLineMs = now;
    if (lines >= MaxReplyLines || now - firstLineMs > int64_t{Configuration.NetTimeout} * 1000) {
      Log(Session, "-- Reply too long, aborting");
      Session.Abort("reply too long");
    }
  }
  // No final line came: nothing that could pass for an answer.
  return {};
}

namespace {

// Hands Count pieces (at most two) to the socket, waiting while it takes
// no more: a failure or the time-out sets Aborted.
void SendPieces(TMailSession& Session, const platform::TSendBuffer* Pieces, int Count, int Flags) {
  std::size_t length = 0;
  for (int i = 0; i < Count; ++i) length += static_cast<std::size_t>(Pieces[i].Length);
  std::size_t position = 0;
  auto attempt = [&] {
    platform::TSendBuffer left[2];
    int count = 0;
    std::size_t skip = position;
    for (int i = 0; i < Count; ++i) {
      const std::size_t size = static_cast<std::size_t>(Pieces[i].Length);
      if (skip >= size) {
        skip -= size;
        continue;
      }
      left[count++] = {Pieces[i].Data + skip, static_cast<int>(size - skip)};
      skip = 0;
    }
    const int n = platform::SendBuffers(Conn(Session).Socket, left, count, Flags);
    if (n == platform::SOCKET_ERROR) {
      if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK) return TPass::Waiting;
      Session.Abort("send failed");
      return TPass::Done;
    }
    position += static_cast<std::size_t>(n);
    return position == length ? TPass::Done : TPass::Busy;
  };
  // The common case needs no wait, so it needs no stopwatch either.
  if (attempt() == TPass::Done) return;

  StartWait(Session);
  const bool timedOut = WaitLoop(Session, SendWait, attempt);
  EndIndicatorWait(Session);
  if (timedOut) Session.Abort("time-out");
  platform::Sleep(0);
}

// Text and its CR LF as two pieces of one send: no copy of the line is
// made here.
void SendText(TMailSession& Session, std::string_view Text, int Flags) {
  static constexpr char LineEnd[] = "\r\n";
  const platform::TSendBuffer pieces[2] = {{Text.data(), static_cast<int>(Text.size())}, {LineEnd, 2}};
  SendPieces(Session, pieces, 2, Flags);
}

}  // namespace

void SendCommand(TMailSession& Session, std::string_view Text) { SendSecretCommand(Session, Text, Text); }

void SendSecretCommand(TMailSession& Session, std::string_view Text, std::string_view Shown) {
  if (Session.Aborted()) return;
  if (LogRecording(Session.Side())) Log(Session, "-> " + std::string(Shown));
  // Now, after whatever content was gathered before it.
  SendText(Session, Text, 0);
}

void SendContent(TMailSession& Session, std::string_view Line) {
  if (Session.Aborted()) return;
  SendText(Session, Line.substr(0, MaxLineText), platform::MSG_GATHER);
}

void SendContentLines(TMailSession& Session, std::string_view Lines) {
  if (Session.Aborted() || Lines.empty()) return;
  // Gathered like content lines, so that a small mail still goes in one
  // send: a block of its own behind the headers would wait for their
  // delayed acknowledgement (Nagle), some 40 ms a mail.
  const platform::TSendBuffer piece{Lines.data(), static_cast<int>(Lines.size())};
  SendPieces(Session, &piece, 1, platform::MSG_GATHER);
}
