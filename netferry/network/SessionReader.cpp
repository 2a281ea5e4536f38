// The one reader of a session's socket and its one wait for bytes.
#include "netferry/network/SessionReader.h"

#include "netferry/network/SessionInternal.h"
#include "platform/messages/Messages.h"

using namespace session_detail;

namespace {

constexpr TWaitRules DataWait{TCountdown::AfterThreeSeconds, true};

}  // namespace

TPass TSessionReader::Receive(platform::SOCKET Socket) {
  if (pos_ < fill_ || closed_ || failure_) return TPass::Done;
  const int n = platform::recv(Socket, buffer_.get(), static_cast<int>(BlockSize), 0);
  if (n > 0) {
    fill_ = static_cast<std::size_t>(n);
    pos_ = 0;
    return TPass::Done;
  }
  if (n == 0) {
    closed_ = true;
    return TPass::Done;
  }
  // Nothing yet; or a failed receive: a connection that brings no more
  // bytes, as a closed one.
  const int error = platform::WSAGetLastError();
  if (error == platform::WSAEWOULDBLOCK) return TPass::Waiting;
  failure_ = error;
  return TPass::Done;
}

bool TSessionReader::Fill(TMailSession& Session) {
  if (Session.Aborted()) return false;
  if (Available() > 0) return true;
  const platform::SOCKET socket = Conn(Session).Socket;
  // Once per block, not once per line: a poll per line was a third of the
  // time of a large mail, and a block is a few dozen lines.
  platform::ProcessMessages();
  // While the server keeps up, a block is there at once and no wait is set up.
  if (Receive(socket) == TPass::Waiting) {
    StartWait(Session);
    const bool timedOut = WaitLoop(Session, DataWait, [&] { return Receive(socket); });
    EndIndicatorWait(Session);
    if (timedOut) Session.Abort("time-out");
  }
  if (failure_) LoseConnection(Session, failure_);
  return Available() > 0 && !Session.Aborted();
}
