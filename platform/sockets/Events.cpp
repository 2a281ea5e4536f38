// Socket events: the owning thread's pump polls each selected socket for
// exactly the events that may still come and posts them with WinSock's
// one-shot rules; connect reports its outcome the same way.
#include "platform/sockets/Events.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/sockets/Internal.h"
#include "platform/threads/Wait.h"

namespace platform {

namespace sockets_detail {

bool Post(TSocketRecord& r, long event, int error) {
  if (!r.Window || !(r.Events & event)) return false;
  return PostMessage(r.Window, r.Msg, static_cast<WPARAM>(r.Handle),
                     WSAMakeReply(static_cast<uint16_t>(event), static_cast<uint16_t>(error)));
}

void UpdatePoll(TSocketRecord& r) {
  if (!r.WaitId || r.Owner != GetCurrentThreadId()) return;
  short events = 0;
  if (!r.Finished && r.Fd >= 0) {
    if (r.Connecting) {
      events = POLLOUT;
    } else if (r.Handshaking) {
      events = r.Transport->HandshakeEvents();
    } else if (r.Connected) {
      if ((r.Events & FD_READ) && !r.ReadOutstanding) events |= POLLIN;
      if (r.WriteArmed) events |= POLLOUT;
      if (r.Events & FD_CLOSE) events |= POLLRDHUP;
    }
  }
  SetWaitDescriptorEvents(r.WaitId, events);
}

void PostClose(TSocketRecord& r, int error) {
  r.CloseDeferred = false;
  if (r.ClosePosted) return;
  r.ClosePosted = true;
  Post(r, FD_CLOSE, error);
}

void RearmRead(TSocketRecord& r) {
  r.ReadOutstanding = false;
  const bool left =
      r.InPos < r.In.size() || r.Transport->Buffered() || (r.Finished && r.Transport->Probe(false).Data);
  if ((r.Events & FD_READ) && left) r.ReadOutstanding = Post(r, FD_READ, 0);
  if (r.CloseDeferred && !left) PostClose(r, 0);
  UpdatePoll(r);
}

void ArmWrite(TSocketRecord& r) {
  r.WriteArmed = true;
  UpdatePoll(r);
}

void StopEvents(TSocketRecord& r) {
  if (r.WaitId && r.Owner == GetCurrentThreadId()) {
    RemoveWaitDescriptor(r.WaitId);
  } else if (r.WaitId && r.Window && (r.Events & FD_CLOSE)) {
    // The owner may be waiting for this socket's news, which would never
    // come: it hears of the close as a close with an error. Handles are
    // never reused, so the notice cannot be taken for another socket's; its
    // stale registration removes itself at its next poll.
    PostMessage(r.Window, r.Msg, static_cast<WPARAM>(r.Handle), WSAMakeReply(FD_CLOSE, WSAENOTSOCK));
  }
  r.WaitId = 0;
  r.Window = nullptr;
}

namespace {

// One step of the handshake; its outcome is posted like a connect's.
void StepHandshake(TSocketRecord& r) {
  switch (r.Transport->Handshake()) {
    case THandshake::Pending:
      return;
    case THandshake::Done:
      r.Handshaking = false;
      r.Connected = true;
      r.ReadOutstanding = false;
      r.WriteArmed = false;
      Post(r, FD_CONNECT, 0);
      Post(r, FD_WRITE, 0);
      // Bytes the handshake's last read brought along wake no poll.
      if ((r.Events & FD_READ) && r.Transport->Buffered()) r.ReadOutstanding = Post(r, FD_READ, 0);
      return;
    case THandshake::Failed:
      r.Handshaking = false;
      r.Finished = true;
      r.Sticky = WSAECONNABORTED;
      Post(r, FD_CONNECT, WSAECONNABORTED);
      return;
  }
}

int HandshakeBlocking(TSocketRecord& r) {
  for (;;) {
    switch (r.Transport->Handshake()) {
      case THandshake::Pending:
        WaitFd(r.Fd, r.Transport->HandshakeEvents());
        continue;
      case THandshake::Done:
        r.Handshaking = false;
        r.Connected = true;
        return 0;
      case THandshake::Failed:
        r.Handshaking = false;
        r.Finished = true;
        r.Sticky = WSAECONNABORTED;
        return WSAECONNABORTED;
    }
  }
}

void OnConnecting(TSocketRecord& r, short revents) {
  const int error = SocketErrorOf(r.Fd);
  if (r.Transport->NeedsHandshake() && (error == 0 || error == ECONNRESET) && (revents & (POLLOUT | POLLHUP))) {
    // TCP stands (a reset now fails the handshake's first read).
    r.Connecting = false;
    r.Handshaking = true;
    StepHandshake(r);
  } else if (error == 0 && (revents & POLLOUT)) {
    r.Connecting = false;
    r.Connected = true;
    Post(r, FD_CONNECT, 0);
    Post(r, FD_WRITE, 0);
  } else if (error == ECONNRESET) {
    // Connected and reset before this pass saw it.
    r.Connecting = false;
    r.Connected = true;
    r.Finished = true;
    r.Sticky = WSAECONNRESET;
    Post(r, FD_CONNECT, 0);
    PostClose(r, WSAECONNRESET);
  } else if (error != 0 || (revents & (POLLERR | POLLHUP | POLLNVAL))) {
    r.Connecting = false;
    r.Finished = true;
    r.Sticky = error ? ErrorFromErrno(error) : WSAECONNREFUSED;
    Post(r, FD_CONNECT, r.Sticky);
  }
}

void OnConnected(TSocketRecord& r, short revents) {
  bool ended = (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  int error = 0;
  if (revents & (POLLERR | POLLHUP)) {
    if (const int e = SocketErrorOf(r.Fd)) error = ErrorFromErrno(e);
  }
  if (ended && !error) error = r.Sticky;
  const TProbe probe = r.Transport->Probe((revents & POLLIN) != 0);
  const bool data = r.InPos < r.In.size() || probe.Data;
  if (probe.Ended && !data) ended = true;
  if (probe.Error) {
    ended = true;
    if (!error) error = ErrorFromErrno(probe.Error);
  }
  if ((r.Events & FD_READ) && !r.ReadOutstanding && data) r.ReadOutstanding = Post(r, FD_READ, 0);
  if ((revents & POLLOUT) && r.WriteArmed) {
    r.WriteArmed = false;
    Post(r, FD_WRITE, 0);
  }
  if (ended) {
    r.Finished = true;
    if (error) r.Sticky = error;
    // An orderly close is reported once everything before it has been
    // read, so that "closed" means nothing more will come.
    if (!error && data)
      r.CloseDeferred = true;
    else
      PostClose(r, error);
  }
}

void OnReady(TSocketRecord& r, short revents) {
  if (r.Finished || r.Fd < 0) {
    // nothing more to report
  } else if (r.Connecting) {
    OnConnecting(r, revents);
  } else if (r.Handshaking) {
    StepHandshake(r);
  } else if (r.Connected) {
    OnConnected(r, revents);
  } else {
    return;
  }
  UpdatePoll(r);
}

}  // namespace

int StartHandshake(TSocketRecord& r) {
  r.Connected = false;
  r.Handshaking = true;
  if (!r.NonBlocking) return HandshakeBlocking(r);
  StepHandshake(r);
  UpdatePoll(r);
  return 0;
}

}  // namespace sockets_detail

using namespace sockets_detail;

namespace {

// The system's connect to a socket address of the socket's own family.
int ConnectTo(SOCKET Socket, const sockaddr* address, socklen_t size) {
  TSocketRecord* rec = Find(Socket);
  if (!rec) return Fail(WSAENOTSOCK);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (address->sa_family != r.Family) return Fail(WSAEAFNOSUPPORT);
  if (r.Connected) return Fail(WSAEISCONN);
  if (r.Connecting || r.Handshaking) return Fail(WSAEALREADY);
  if (r.Finished) return Fail(WSAEINVAL);
  if (::connect(r.Fd, address, size) == 0) {
    if (r.Transport->NeedsHandshake()) {
      const int error = StartHandshake(r);
      if (error) return Fail(error);
      return r.NonBlocking ? Fail(WSAEWOULDBLOCK) : 0;
    }
    r.Connected = true;
    Post(r, FD_CONNECT, 0);
    Post(r, FD_WRITE, 0);
    UpdatePoll(r);
    return 0;
  }
  const int e = errno;
  if (e == EINPROGRESS || e == EINTR) {
    if (!r.NonBlocking) {
      WaitFd(r.Fd, POLLOUT);
      if (const int error = SocketErrorOf(r.Fd)) {
        r.Finished = true;
        return Fail(ErrorFromErrno(error));
      }
      if (r.Transport->NeedsHandshake()) {
        const int failed = StartHandshake(r);
        return failed ? Fail(failed) : 0;
      }
      r.Connected = true;
      return 0;
    }
    r.Connecting = true;
    UpdatePoll(r);
    return Fail(WSAEWOULDBLOCK);
  }
  if (r.NonBlocking && e == ECONNREFUSED) {
    // A non-blocking connect reports its outcome as an event, however soon
    // the system knows it.
    r.Finished = true;
    r.Sticky = WSAECONNREFUSED;
    Post(r, FD_CONNECT, WSAECONNREFUSED);
    return Fail(WSAEWOULDBLOCK);
  }
  return Fail(ErrorFromErrno(e));
}

}  // namespace

int connect(SOCKET Socket, const TSockAddrIn& Address) {
  if (Address.Family != WS_AF_INET) return Fail(WSAEAFNOSUPPORT);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = Address.Port;
  in.sin_addr.s_addr = Address.Address;
  return ConnectTo(Socket, reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

int connect(SOCKET Socket, const TNetAddress& Address, uint16_t Port) {
  if (Address.Length == 4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = Port;
    std::memcpy(&in.sin_addr.s_addr, Address.Bytes.data(), 4);
    return ConnectTo(Socket, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  if (Address.Length == 16) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = Port;
    std::memcpy(&in6.sin6_addr, Address.Bytes.data(), 16);
    in6.sin6_scope_id = Address.Scope;
    return ConnectTo(Socket, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }
  return Fail(WSAEAFNOSUPPORT);
}

int WSAAsyncSelect(SOCKET Socket, HWND Window, uint32_t Msg, long Events) {
  TRecordPtr rec = FindShared(Socket);
  if (!rec) return Fail(WSAENOTSOCK);
  if (Events != 0 && !Window) return Fail(WSAEINVAL);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  const uint32_t me = GetCurrentThreadId();
  r.NonBlocking = true;
  r.Window = Window;
  r.Msg = Msg;
  r.Events = Events;
  if (r.WaitId && r.Owner == me && Events == 0) {
    RemoveWaitDescriptor(r.WaitId);
    r.WaitId = 0;
  }
  if (Events == 0) {
    r.WaitId = 0;
    return 0;
  }
  // A registration left on another thread notices that it is stale and
  // removes itself.
  if (r.WaitId && r.Owner != me) r.WaitId = 0;
  if (!r.WaitId) {
    auto id = std::make_shared<int>(0);
    std::weak_ptr<TSocketRecord> weak = rec;
    *id = AddWaitDescriptor(r.Fd, 0, [weak, id](int, short revents) {
      TRecordPtr owner = weak.lock();
      if (!owner) {
        RemoveWaitDescriptor(*id);
        return;
      }
      std::lock_guard<std::mutex> lock(owner->Mutex);
      if (owner->WaitId != *id) {
        RemoveWaitDescriptor(*id);
        return;
      }
      OnReady(*owner, revents);
    });
    r.WaitId = *id;
    r.Owner = me;
  }
  // A new selection reports the present state afresh.
  if (r.Connected && !r.Finished) {
    r.WriteArmed = true;
    r.ReadOutstanding = false;
  }
  UpdatePoll(r);
  return 0;
}

}  // namespace platform
