// The transfer calls: receives through the socket's receive buffer, sends
// gathered into writes of up to SendGatherLimit, and the close; the bytes
// move through the socket's transport.
#include "platform/sockets/Sockets.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/sockets/Events.h"
#include "platform/sockets/Internal.h"

namespace platform {

using namespace sockets_detail;

namespace {

// Once r.In is empty, a plain read of at least this size goes straight into the caller's buffer.
// Smaller reads and line reads fill r.In in blocks of this size, so a run of short calls costs one
// transport read.
constexpr std::size_t ReceiveBlock = 4096;

// 0 when nothing gathered is left, WSAEWOULDBLOCK when some is, or the
// error that ended the connection (what was held back is then dropped).
int FlushLocked(TSocketRecord& r) {
  for (;;) {
    // EPIPE stands unless the transport overwrites it, so a Send that takes nothing and reports no
    // error ends the connection instead of looping here.
    int e = EPIPE;
    if (r.OutPos < r.OutSize) {
      const iovec piece{r.Out.get() + r.OutPos, r.OutSize - r.OutPos};
      const ssize_t n = r.Transport->Send(&piece, 1, e);
      if (n > 0) {
        r.OutPos += static_cast<std::size_t>(n);
        continue;
      }
    } else {
      // What the transport itself still holds (TLS records) counts as gathered.
      e = r.Transport->Flush();
      if (e == 0) break;
    }
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!r.NonBlocking) {
        WaitFd(r.Fd, POLLOUT);
        continue;
      }
      ArmWrite(r);
      return WSAEWOULDBLOCK;
    }
    // Sticky keeps the error for later sends, which fail with it before they touch the transport,
    // and for a receive that meets the end of the stream.
    r.OutSize = 0;
    r.OutPos = 0;
    r.Sticky = ErrorFromErrno(e);
    return r.Sticky;
  }
  r.OutSize = 0;
  r.OutPos = 0;
  return 0;
}

bool Unflushed(TSocketRecord& r) { return r.OutPos < r.OutSize || r.Transport->Unsent() > 0; }

// Serves recv and RecvLine: pushes out gathered sends, hands over bytes already in r.In, and asks
// the transport only when r.In is empty. With line set the count stops after the first LF. A line
// longer than the buffer, or one whose LF has not arrived yet, comes back in parts, so the caller
// has to look for the LF itself.
int Receive(SOCKET s, char* buffer, int length, bool line) {
  TSocketRecord* rec = Find(s);
  if (!rec) return Fail(WSAENOTSOCK);
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  // The peer may need the gathered bytes before it answers, so they go first. If the socket has no
  // room for them now, the read still proceeds.
  if (Unflushed(r)) {
    const int flushed = FlushLocked(r);
    if (flushed != 0 && flushed != WSAEWOULDBLOCK) return Fail(flushed);
  }
  const std::size_t wanted = static_cast<std::size_t>(length);
  for (;;) {
    if (r.InPos < r.In.size()) {
      std::size_t count = std::min(wanted, r.In.size() - r.InPos);
      if (line) {
        // With "ab", LF, "cd" in r.In and a 10-byte buffer, the LF is at offset 2, so count
        // becomes 3 and "cd" stays for the next call.
        const char* from = r.In.data() + r.InPos;
        if (const void* lf = std::memchr(from, '\n', count))
          count = static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1;
      }
      std::memcpy(buffer, r.In.data() + r.InPos, count);
      r.InPos += count;
      // Once read out, the buffer goes back to empty with InPos 0; the refill below writes r.In
      // from its start and relies on that.
      if (r.InPos == r.In.size()) {
        r.In.clear();
        r.InPos = 0;
      }
      RearmRead(r);
      return static_cast<int>(count);
    }
    if (wanted == 0) return 0;
    ssize_t n;
    int e = 0;
    const bool direct = !line && wanted >= ReceiveBlock;
    if (direct) {
      n = r.Transport->Receive(buffer, wanted, e);
    } else {
      r.In.resize(ReceiveBlock);
      n = r.Transport->Receive(r.In.data(), ReceiveBlock, e);
      // Shrinks to what arrived, so a failed read or the end of the stream leaves r.In empty, not
      // full of zeros that would pass for data.
      r.In.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (n > 0) {
      if (!direct) continue;
      RearmRead(r);
      return static_cast<int>(n);
    }
    if (n == 0) {
      // After a recorded failure the end of the stream is reported as that error, not as an
      // orderly close.
      if (r.Sticky) return Fail(r.Sticky);
      r.ReadOutstanding = false;
      if (r.CloseDeferred) PostClose(r, 0);
      return 0;
    }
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
    if (e == ECONNRESET || e == ECONNABORTED) r.Sticky = error;
    return Fail(error);
  }
}

}  // namespace

namespace {

// Appends as much of the bytes as the gathering takes, writing out full
// buffers on the way. The count taken, or -error.
int64_t GatherLocked(TSocketRecord& r, const char* data, std::size_t length) {
  if (!r.Out) r.Out = std::make_unique<char[]>(SendGatherLimit);
  std::size_t taken = 0;
  while (taken < length) {
    // Bytes already written are dropped from the front only when the rest would not fit behind
    // them, which saves needless moves. With a limit of 100, OutPos 60, OutSize 90 and 20 bytes to
    // add, 110 is over, so the 30 unsent bytes move to the front and the 20 follow them.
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
        // Still full means nothing was written, so gathering stops with a short count. If some
        // bytes went out, the loop goes on into the room they left.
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
      // A short take means the gathering is full; going on with the next piece would leave a hole
      // in the stream.
      if (static_cast<std::size_t>(n) < size) break;
    }
    if (taken == 0 && length > 0) return Fail(WSAEWOULDBLOCK);
    return static_cast<int>(taken);
  }
  // Gathered bytes come from earlier calls, so they must leave before these. If they cannot,
  // nothing of this call is taken and the caller can repeat it whole.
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
    int e = 0;
    const ssize_t n = r.Transport->Send(pieces.data() + first, pieces.size() - first, e);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      // Moves past what was taken. With pieces of 5 and 8 bytes and 7 taken, the first is used up,
      // first becomes 1, and the second starts 2 bytes in with 6 left.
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
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!r.NonBlocking) {
        WaitFd(r.Fd, POLLOUT);
        continue;
      }
      if (sent > 0) break;
      ArmWrite(r);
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
  return rec->OutSize - rec->OutPos + rec->Transport->Unsent();
}

int recv(SOCKET Socket, char* Buffer, int Length, int) { return Receive(Socket, Buffer, Length, false); }

int RecvLine(SOCKET Socket, char* Buffer, int Length) { return Receive(Socket, Buffer, Length, true); }

int closesocket(SOCKET Socket) {
  TRecordPtr rec = RemoveRecord(Socket);
  if (!rec) return Fail(WSAENOTSOCK);
  TSocketRecord& r = *rec;
  // Declared after rec, so the mutex is released before this share of the record that contains it
  // is given up.
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (Unflushed(r) && !r.Sticky) {
    // As far as the socket takes it now: a close never waits.
    r.NonBlocking = true;
    // With NonBlocking set, a full socket makes this return instead of wait. The result is
    // ignored, since the close goes on whether or not everything went out.
    FlushLocked(r);
  }
  StopEvents(r);
  r.Finished = true;
  r.Transport->Close();
  // The session's state goes now, not with the record's last share (a
  // thread's cached look-up may hold one until the thread ends).
  r.Transport = MakePlainTransport(-1);
  r.Fd = -1;
  return 0;
}

}  // namespace platform
