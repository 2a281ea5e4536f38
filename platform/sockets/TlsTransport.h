// Private to platform/sockets: TLS over a connected (or connecting) socket's
// descriptor, as a transport. The server's certificate is always verified.
#pragma once
#include <memory>

#include "platform/sockets/Sockets.h"
#include "platform/sockets/Transport.h"

namespace platform::sockets_detail {

// The handshake starts at the transport's first Handshake step. A setting
// that cannot work (no name, an unreadable CA file) makes that step fail
// with the reason.
std::unique_ptr<TTransport> MakeTlsTransport(int fd, const TTlsSettings& settings);

// Frees what OpenSSL keeps for the calling thread (its error queue, its
// random generators). OpenSSL would do so at the thread's very end, after
// the thread's handle is signalled, so a program ending just then would
// leave it behind; WSACleanup does it at once. Made again if needed.
void ReleaseTlsThreadState();

}  // namespace platform::sockets_detail
