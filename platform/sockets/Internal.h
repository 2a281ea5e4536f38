// Private to platform/sockets: what its files share.
#pragma once
#include <atomic>

namespace platform::sockets_detail {

// The WinSock number for a system error number.
int ErrorFromErrno(int error);
// Sets the calling thread's last error and returns SOCKET_ERROR.
int Fail(int error);
// Start-ups not yet cleaned up.
bool Started();

}  // namespace platform::sockets_detail
