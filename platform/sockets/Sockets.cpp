// Sockets: one record per handle with a receive buffer (so that line reads
// take bytes from memory, not one system call per byte), the gathered sends,
// and the one-shot event state that the owning thread's pump polls.
#include "platform/sockets/Sockets.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/sockets/Internal.h"
#include "platform/threads/Wait.h"

namespace platform {

namespace {

using sockets_detail::ErrorFromErrno;
using sockets_detail::Fail;

constexpr std::size_t ReceiveBlock = 4096;

struct TSocketRecord {
  std::mutex Mutex;
  SOCKET Handle = INVALID_SOCKET;
  int Fd = -1;
  bool NonBlocking = false;
  bool Connecting = false;
  bool Connected = false;
  // Closed or failed: no longer polled. Bytes received before still read.
  bool Finished = false;
  int Sticky = 0;  // the error the connection died with

  HWND Window = nullptr;
  uint32_t Msg = 0;
  long Events = 0;
  int WaitId = 0;
  uint32_t Owner = 0;
  bool ReadOutstanding = false;
  bool WriteArmed = false;
  bool ClosePosted = false;
  // The peer closed while bytes were still unread: FD_CLOSE follows once
  // they are.
  bool CloseDeferred = false;

  std::vector<char> In;
  std::size_t InPos = 0;
  // Gathered sends: bytes OutPos..OutSize of a buffer of SendGatherLimit.
  std::unique_ptr<char[]> Out;
  std::size_t OutSize = 0;
  std::size_t OutPos = 0;
};

using TRecordPtr = std::shared_ptr<TSocketRecord>;

struct TTable {
  std::mutex Mutex;
  SOCKET Next = 1;
  std::unordered_map<SOCKET, TRecordPtr> Sockets;
};

TTable& Table() {
  static TTable* table = new TTable;
  return *table;
}

TRecordPtr FindShared(SOCKET s) {
  TTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Mutex);
  auto it = t.Sockets.find(s);
  return it == t.Sockets.end() ? nullptr : it->second;
}

// Bumped by every close, so that a thread's cached look-up is redone.
std::atomic<uint64_t> closes{0};

// The record of a handle, or null. A thread keeps its last look-up: a
// gathered send per line then costs no table lock. The cached share keeps
// the record alive for the call even if another thread closes it meanwhile.
TSocketRecord* Find(SOCKET s) {
  struct TCache {
    SOCKET Handle = INVALID_SOCKET;
    uint64_t Closes = ~uint64_t(0);
    TRecordPtr Record;
  };
  thread_local TCache cache;
  const uint64_t now = closes.load(std::memory_order_acquire);
  if (cache.Handle == s && cache.Closes == now) return cache.Record.get();
  TTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Mutex);
  auto it = t.Sockets.find(s);
  cache.Handle = s;
  cache.Closes = now;
  cache.Record = it == t.Sockets.end() ? nullptr : it->second;
  return cache.Record.get();
}

int SocketErrorOf(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

bool KernelHasData(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

bool HasData(const TSocketRecord& r) { return r.InPos < r.In.size() || KernelHasData(r.Fd); }

void WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// The callers below hold the record's mutex.

bool Post(TSocketRecord& r, long event, int error) {
  if (!r.Window || !(r.Events & event)) return false;
  return PostMessage(r.Window, r.Msg, static_cast<WPARAM>(r.Handle),
                     WSAMakeReply(static_cast<uint16_t>(event), static_cast<uint16_t>(error)));
}

// Polls exactly what may still produce an event, so a ready descriptor is
// always consumed and a dead one costs nothing.
void UpdatePoll(TSocketRecord& r) {
  if (!r.WaitId || r.Owner != GetCurrentThreadId()) return;
  short events = 0;
  if (!r.Finished && r.Fd >= 0) {
    if (r.Connecting) {
      events = POLLOUT;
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

// After a receive: FD_READ again at once when bytes are left over, else
// once the system has new ones; a deferred FD_CLOSE once none are left.
void RearmRead(TSocketRecord& r) {
  r.ReadOutstanding = false;
  const bool left = r.InPos < r.In.size() || (r.Finished && KernelHasData(r.Fd));
  if ((r.Events & FD_READ) && left) r.ReadOutstanding = Post(r, FD_READ, 0);
  if (r.CloseDeferred && !left) PostClose(r, 0);
  UpdatePoll(r);
}

void OnReady(TSocketRecord& r, short revents) {
  if (r.Finished || r.Fd < 0) {
    UpdatePoll(r);
    return;
  }
  if (r.Connecting) {
    const int error = SocketErrorOf(r.Fd);
    if (error == 0 && (revents & POLLOUT)) {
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
    UpdatePoll(r);
    return;
  }
  if (!r.Connected) return;
  bool ended = (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  int error = 0;
  if (revents & (POLLERR | POLLHUP)) {
    if (const int e = SocketErrorOf(r.Fd)) error = ErrorFromErrno(e);
  }
  if (ended && !error) error = r.Sticky;
  const bool data = HasData(r);
  // Readable without bytes is the end of the stream.
  if ((revents & POLLIN) && !data) ended = true;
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
  UpdatePoll(r);
}

// 0 when nothing gathered is left, WSAEWOULDBLOCK when some is, or the
// error that ended the connection (what was held back is then dropped).
int FlushLocked(TSocketRecord& r) {
  while (r.OutPos < r.OutSize) {
    const ssize_t n = ::send(r.Fd, r.Out.get() + r.OutPos, r.OutSize - r.OutPos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      r.OutPos += static_cast<std::size_t>(n);
      continue;
    }
    const int e = n < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!r.NonBlocking) {
        WaitFd(r.Fd, POLLOUT);
        continue;
      }
      r.WriteArmed = true;
      UpdatePoll(r);
      return WSAEWOULDBLOCK;
    }
    r.OutSize = 0;
    r.OutPos = 0;
    r.Sticky = ErrorFromErrno(e);
    return r.Sticky;
  }
  r.OutSize = 0;
  r.OutPos = 0;
  return 0;
}

int Receive(SOCKET s, char* buffer, int length, bool line) {
  TSocketRecord* rec = Find(s);
  if (!rec) return Fail(WSAENOTSOCK);
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (r.OutPos < r.OutSize) {
    const int flushed = FlushLocked(r);
    if (flushed != 0 && flushed != WSAEWOULDBLOCK) return Fail(flushed);
  }
  const std::size_t wanted = static_cast<std::size_t>(length);
  for (;;) {
    if (r.InPos < r.In.size()) {
      std::size_t count = std::min(wanted, r.In.size() - r.InPos);
      if (line) {
        const char* from = r.In.data() + r.InPos;
        if (const void* lf = std::memchr(from, '\n', count))
          count = static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1;
      }
      std::memcpy(buffer, r.In.data() + r.InPos, count);
      r.InPos += count;
      if (r.InPos == r.In.size()) {
        r.In.clear();
        r.InPos = 0;
      }
      RearmRead(r);
      return static_cast<int>(count);
    }
    if (wanted == 0) return 0;
    ssize_t n;
    const bool direct = !line && wanted >= ReceiveBlock;
    if (direct) {
      n = ::recv(r.Fd, buffer, wanted, MSG_DONTWAIT);
    } else {
      r.In.resize(ReceiveBlock);
      n = ::recv(r.Fd, r.In.data(), ReceiveBlock, MSG_DONTWAIT);
      r.In.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (n > 0) {
      if (!direct) continue;
      RearmRead(r);
      return static_cast<int>(n);
    }
    if (n == 0) {
      if (r.Sticky) return Fail(r.Sticky);
      r.ReadOutstanding = false;
      if (r.CloseDeferred) PostClose(r, 0);
      return 0;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!r.NonBlocking) {
        WaitFd(r.Fd, POLLIN);
        continue;
      }
      RearmRead(r);
      return Fail(WSAEWOULDBLOCK);
    }
    const int error = ErrorFromErrno(e);
    if (e == ECONNRESET) r.Sticky = error;
    return Fail(error);
  }
}

}  // namespace

SOCKET socket(int Family, int Type, int Protocol) {
  if (!sockets_detail::Started()) {
    Fail(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  if (Family != WS_AF_INET) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (Type != WS_SOCK_STREAM || (Protocol != 0 && Protocol != WS_IPPROTO_TCP)) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  // Non-blocking underneath always; blocking calls of the layer wait in poll().
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(ErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  auto rec = std::make_shared<TSocketRecord>();
  rec->Fd = fd;
  TTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Mutex);
  rec->Handle = t.Next++;
  t.Sockets.emplace(rec->Handle, rec);
  return rec->Handle;
}

int connect(SOCKET Socket, const TSockAddrIn& Address) {
  TSocketRecord* rec = Find(Socket);
  if (!rec) return Fail(WSAENOTSOCK);
  if (Address.Family != WS_AF_INET) return Fail(WSAEAFNOSUPPORT);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (r.Connected) return Fail(WSAEISCONN);
  if (r.Connecting) return Fail(WSAEALREADY);
  if (r.Finished) return Fail(WSAEINVAL);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = Address.Port;
  in.sin_addr.s_addr = Address.Address;
  if (::connect(r.Fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) {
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

namespace {

// Appends as much of the bytes as the gathering takes, writing out full
// buffers on the way. The count taken, or -error.
int64_t GatherLocked(TSocketRecord& r, const char* data, std::size_t length) {
  if (!r.Out) r.Out = std::make_unique<char[]>(SendGatherLimit);
  std::size_t taken = 0;
  while (taken < length) {
    if (r.OutPos > 0 && r.OutSize + (length - taken) > SendGatherLimit) {
      std::memmove(r.Out.get(), r.Out.get() + r.OutPos, r.OutSize - r.OutPos);
      r.OutSize -= r.OutPos;
      r.OutPos = 0;
    }
    const std::size_t chunk = std::min(SendGatherLimit - r.OutSize, length - taken);
    std::memcpy(r.Out.get() + r.OutSize, data + taken, chunk);
    r.OutSize += chunk;
    taken += chunk;
    if (r.OutSize - r.OutPos >= SendGatherLimit) {
      const int flushed = FlushLocked(r);
      if (flushed == WSAEWOULDBLOCK) {
        if (r.OutSize - r.OutPos >= SendGatherLimit) break;
        continue;
      }
      if (flushed != 0) return -flushed;
    }
  }
  return static_cast<int64_t>(taken);
}

}  // namespace

int send(SOCKET Socket, const char* Buffer, int Length, int Flags) {
  const TSendBuffer buffer{Buffer, Length};
  return SendBuffers(Socket, &buffer, 1, Flags);
}

int SendBuffers(SOCKET Socket, const TSendBuffer* Buffers, int Count, int Flags) {
  TSocketRecord* rec = Find(Socket);
  if (!rec) return Fail(WSAENOTSOCK);
  if (Count < 0 || (!Buffers && Count > 0)) return Fail(WSAEFAULT);
  std::size_t length = 0;
  for (int i = 0; i < Count; ++i) {
    if (Buffers[i].Length < 0 || (!Buffers[i].Data && Buffers[i].Length > 0)) return Fail(WSAEFAULT);
    length += static_cast<std::size_t>(Buffers[i].Length);
  }
  if (length > static_cast<std::size_t>(INT32_MAX)) return Fail(WSAEMSGSIZE);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (r.Sticky) return Fail(r.Sticky);
  if (Flags & MSG_GATHER) {
    if (!r.Connected) return Fail(WSAENOTCONN);
    std::size_t taken = 0;
    for (int i = 0; i < Count; ++i) {
      const std::size_t size = static_cast<std::size_t>(Buffers[i].Length);
      const int64_t n = GatherLocked(r, Buffers[i].Data, size);
      if (n < 0) return Fail(static_cast<int>(-n));
      taken += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < size) break;
    }
    if (taken == 0 && length > 0) return Fail(WSAEWOULDBLOCK);
    return static_cast<int>(taken);
  }
  if (r.OutPos < r.OutSize) {
    const int flushed = FlushLocked(r);
    if (flushed != 0) return Fail(flushed);
  }
  std::vector<iovec> pieces;
  for (int i = 0; i < Count; ++i)
    if (Buffers[i].Length > 0)
      pieces.push_back({const_cast<char*>(Buffers[i].Data), static_cast<std::size_t>(Buffers[i].Length)});
  std::size_t sent = 0;
  std::size_t first = 0;  // the piece the next write starts in
  while (sent < length) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = pieces.size() - first;
    const ssize_t n = ::sendmsg(r.Fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      for (std::size_t left = static_cast<std::size_t>(n); left > 0 && first < pieces.size();) {
        const std::size_t part = std::min(left, pieces[first].iov_len);
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + part;
        pieces[first].iov_len -= part;
        left -= part;
        if (pieces[first].iov_len == 0) ++first;
      }
      // A blocking socket sends everything, as a blocking call would.
      if (r.NonBlocking) break;
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!r.NonBlocking) {
        WaitFd(r.Fd, POLLOUT);
        continue;
      }
      if (sent > 0) break;
      r.WriteArmed = true;
      UpdatePoll(r);
      return Fail(WSAEWOULDBLOCK);
    }
    const int error = ErrorFromErrno(e);
    if (e == ECONNRESET || e == EPIPE) r.Sticky = error;
    return Fail(error);
  }
  return static_cast<int>(sent);
}

int FlushSocket(SOCKET Socket) {
  TSocketRecord* rec = Find(Socket);
  if (!rec) return Fail(WSAENOTSOCK);
  std::lock_guard<std::mutex> lock(rec->Mutex);
  const int flushed = FlushLocked(*rec);
  return flushed == 0 ? 0 : Fail(flushed);
}

std::size_t PendingSendBytes(SOCKET Socket) {
  TSocketRecord* rec = Find(Socket);
  if (!rec) return 0;
  std::lock_guard<std::mutex> lock(rec->Mutex);
  return rec->OutSize - rec->OutPos;
}

int recv(SOCKET Socket, char* Buffer, int Length, int) { return Receive(Socket, Buffer, Length, false); }

int RecvLine(SOCKET Socket, char* Buffer, int Length) { return Receive(Socket, Buffer, Length, true); }

int closesocket(SOCKET Socket) {
  TRecordPtr rec;
  {
    TTable& t = Table();
    std::lock_guard<std::mutex> lock(t.Mutex);
    auto it = t.Sockets.find(Socket);
    if (it == t.Sockets.end()) return Fail(WSAENOTSOCK);
    rec = std::move(it->second);
    t.Sockets.erase(it);
    closes.fetch_add(1, std::memory_order_release);
  }
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (r.OutPos < r.OutSize && !r.Sticky) {
    // As far as the socket takes it now: a close never waits.
    r.NonBlocking = true;
    FlushLocked(r);
  }
  if (r.WaitId && r.Owner == GetCurrentThreadId()) {
    RemoveWaitDescriptor(r.WaitId);
  } else if (r.WaitId && r.Window && (r.Events & FD_CLOSE)) {
    // The owner may be waiting for this socket's news, which would never
    // come: it hears of the close as a close with an error. Handles are
    // never reused, so the notice cannot be taken for another socket's; its
    // stale registration removes itself at its next poll.
    PostMessage(r.Window, r.Msg, static_cast<WPARAM>(Socket), WSAMakeReply(FD_CLOSE, WSAENOTSOCK));
  }
  r.WaitId = 0;
  r.Window = nullptr;
  r.Finished = true;
  ::close(r.Fd);
  r.Fd = -1;
  return 0;
}

}  // namespace platform

namespace platform {

// TLS arrives in its own transport; until then no socket can start it.
int WSASetTlsOnConnect(SOCKET s, const TTlsSettings&) {
  return sockets_detail::Fail(sockets_detail::Started() && s != INVALID_SOCKET ? WSAEPROTONOSUPPORT : WSAENOTSOCK);
}
int WSAStartTls(SOCKET s, const TTlsSettings& Tls) { return WSASetTlsOnConnect(s, Tls); }
std::string WSATlsDescription(SOCKET) { return {}; }

}  // namespace platform
