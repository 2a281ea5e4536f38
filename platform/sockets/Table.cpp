// The handle table: handles are never reused, and a closed handle finds
// nothing even in a thread's cached look-up.
#include "platform/sockets/Table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include "platform/sockets/Internal.h"

namespace platform {

namespace sockets_detail {

namespace {

// Mutex guards both Next and Sockets. Next starts at 1 and only counts up, so 0 is not handed out
// as a handle.
struct TTable {
  std::mutex Mutex;
  SOCKET Next = 1;
  std::unordered_map<SOCKET, TRecordPtr> Sockets;
};

// Allocated on first use and never freed, so the table can still be used while static objects are
// destroyed at exit.
TTable& Table() {
  static TTable* table = new TTable;
  return *table;
}

// Bumped by every close, so that a thread's cached look-up is redone.
std::atomic<uint64_t> closes{0};

}  // namespace

TRecordPtr FindShared(SOCKET s) {
  TTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Mutex);
  auto it = t.Sockets.find(s);
  return it == t.Sockets.end() ? nullptr : it->second;
}

// The raw pointer is kept alive by this thread's cache alone: a later Find that misses the cache
// replaces the record, so don't hold the pointer across a Find of another handle.
TSocketRecord* Find(SOCKET s) {
  struct TCache {
    SOCKET Handle = INVALID_SOCKET;
    // No close count has this value yet, so a first Find(INVALID_SOCKET) still goes to the table
    // although Handle matches.
    uint64_t Closes = ~uint64_t(0);
    TRecordPtr Record;
  };
  thread_local TCache cache;
  // Must be read before the look-up. If it reads 5 and a close then makes it 6, the entry is
  // stored under 5 and the next call looks again.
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

// When two threads close the same handle, one gets the record and the other null.
TRecordPtr RemoveRecord(SOCKET s) {
  TTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Mutex);
  auto it = t.Sockets.find(s);
  if (it == t.Sockets.end()) return nullptr;
  TRecordPtr rec = std::move(it->second);
  t.Sockets.erase(it);
  closes.fetch_add(1, std::memory_order_release);
  return rec;
}

}  // namespace sockets_detail

SOCKET socket(int Family, int Type, int Protocol) {
  using sockets_detail::Fail;
  if (!sockets_detail::Started()) {
    Fail(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  if (Family != WS_AF_INET && Family != WS_AF_INET6) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (Type != WS_SOCK_STREAM || (Protocol != 0 && Protocol != WS_IPPROTO_TCP)) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  // Non-blocking underneath always; blocking calls of the layer wait in poll().
  const int family = Family == WS_AF_INET ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(sockets_detail::ErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  auto rec = std::make_shared<sockets_detail::TSocketRecord>();
  rec->Fd = fd;
  rec->Family = family;
  rec->Transport = sockets_detail::MakePlainTransport(fd);
  sockets_detail::TTable& t = sockets_detail::Table();
  // The record is filled in before it enters the table, so other threads can't find it half built.
  std::lock_guard<std::mutex> lock(t.Mutex);
  rec->Handle = t.Next++;
  t.Sockets.emplace(rec->Handle, rec);
  return rec->Handle;
}

SOCKET SocketFor(const TNetAddress& Address) {
  // Length 0, meaning no address, is refused here too.
  if (Address.Length != 4 && Address.Length != 16) {
    sockets_detail::Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  return socket(Address.Length == 4 ? WS_AF_INET : WS_AF_INET6, WS_SOCK_STREAM, WS_IPPROTO_TCP);
}

}  // namespace platform
