// Private to platform/sockets: the handle table. One record per handle with
// its transport, a receive buffer (so that line reads take bytes from
// memory, not one system call per byte), the gathered sends, and the
// one-shot event state that the owning thread's pump polls.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"
#include "platform/sockets/Transport.h"

namespace platform::sockets_detail {

struct TSocketRecord {
  std::mutex Mutex;
  SOCKET Handle = INVALID_SOCKET;
  int Fd = -1;
  int Family = 0;  // the system's AF_INET or AF_INET6
  std::unique_ptr<TTransport> Transport;
  bool NonBlocking = false;
  bool Connecting = false;
  // The transport's handshake runs: at connect for implicit TLS, or after
  // WSAStartTls. Connected again once it is done.
  bool Handshaking = false;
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

// The record of a handle, or null. Find keeps the calling thread's last
// look-up (a gathered send per line then costs no table lock) and the
// record alive for the call even if another thread closes it meanwhile.
TRecordPtr FindShared(SOCKET s);
TSocketRecord* Find(SOCKET s);
// Takes the record out of the table: its handle is dead from now on.
TRecordPtr RemoveRecord(SOCKET s);

}  // namespace platform::sockets_detail
