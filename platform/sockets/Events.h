// Private to platform/sockets: the socket events and their notifications.
// The callers hold the record's mutex.
#pragma once
#include "platform/sockets/Table.h"

namespace platform::sockets_detail {

// Posts event to the selecting window if it asked for it; true when posted.
bool Post(TSocketRecord& r, long event, int error);
// Polls exactly what may still produce an event, so a ready descriptor is
// always consumed and a dead one costs nothing.
void UpdatePoll(TSocketRecord& r);
void PostClose(TSocketRecord& r, int error);
// After a receive: FD_READ again at once when bytes are left over, else
// once the system has new ones; a deferred FD_CLOSE once none are left.
void RearmRead(TSocketRecord& r);
// A send hit would-block: FD_WRITE once the socket can send again.
void ArmWrite(TSocketRecord& r);
// Starts the transport's handshake on a socket whose TCP connection stands.
// A blocking socket finishes it here: 0 or the error. A non-blocking one
// reports the outcome as FD_CONNECT; 0.
int StartHandshake(TSocketRecord& r);
// At close: no more polling, and an owner on another thread hears of it.
void StopEvents(TSocketRecord& r);

}  // namespace platform::sockets_detail
