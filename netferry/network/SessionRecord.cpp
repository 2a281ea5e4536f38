// The session record: its side, its abort with the first reason, and what
// it tells of its connection.
#include "netferry/network/SessionRecord.h"

#include "netferry/core/Helpers.h"
#include "netferry/network/SessionInternal.h"

using namespace session_detail;

namespace {

struct TSideService {
  const char* ServiceName;
  uint16_t DefaultPort;
};
constexpr TSideService SendSideInfo{"smtp", 25};
constexpr TSideService ReceiveSideInfo{"pop3", 110};

}  // namespace

// Here, with the record: the steps, the TLS check and a log-in all name the
// server by it.
std::string HostPart(std::string_view Name) {
  if (!Name.empty() && Name.front() == '[') {
    const std::size_t close = Name.find(']');
    if (close != std::string_view::npos) return std::string(Name.substr(1, close - 1));
  }
  platform::TNetAddress address;
  if (platform::ParseAddress(Name, address)) return std::string(Name);
  return std::string(Name.substr(0, Name.find(':')));
}

TMailSession::TMailSession(TSide Side, TSessionProgress* Progress)
    : side_(Side), connection_(std::make_unique<TSessionConnection>()) {
  const TSideService& side = Side == TSide::Send ? SendSideInfo : ReceiveSideInfo;
  connection_->ServiceName = side.ServiceName;
  connection_->DefaultPort = side.DefaultPort;
  connection_->Progress = Progress;
}

TMailSession::~TMailSession() = default;

void TMailSession::Abort(std::string_view Reason) {
  {
    platform::TLockGuard lock(reasonMutex_);
    if (reason_.empty()) reason_ = Reason.empty() ? std::string("aborted") : std::string(Reason);
  }
  aborted_ = true;
}

std::string TMailSession::AbortReason() const {
  platform::TLockGuard lock(reasonMutex_);
  return aborted_ ? reason_ : std::string();
}

const std::string& TMailSession::LocalHost() const { return connection_->LocalHost; }

bool TMailSession::Closed() const {
  const TSessionConnection& c = *connection_;
  return (c.Closed || c.Reader.ServerClosed()) && c.Reader.Available() == 0;
}

TSessionReader& TMailSession::Reader() { return connection_->Reader; }

std::string TMailSession::ServerHost() const { return HostPart(connection_->ServerName); }

uint16_t TMailSession::ServerPort() const { return connection_->Port; }

const std::string& TMailSession::Secret() const { return connection_->Secret; }

namespace session_detail {

void LoseConnection(TMailSession& s, int error) {
  TSessionConnection& c = Conn(s);
  s.Abort("connection lost");
  if (c.Lost) return;
  c.Lost = true;
  // TLS knows why it gave up (the alert it got); the system's reason else.
  std::string reason = c.Tls == TTlsState::Verified && error == platform::WSAECONNABORTED
                           ? platform::WSATlsDescription(c.Socket)
                           : platform::WSAErrorText(error);
  Log(s, Cut("-- Connection lost (" + reason + ")", 255));
}

}  // namespace session_detail
