// TLS with OpenSSL. OpenSSL reads the socket itself; what it writes goes
// into memory and from there to the socket, so a write never has to be
// repeated with the same bytes, and what still waits for the system is
// counted (PendingSendBytes, flushes) and bounded.
#include "platform/sockets/TlsTransport.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace platform::sockets_detail {

namespace {

// Plaintext taken while this much ciphertext still waits for the system
// would only grow memory.
constexpr std::size_t UnsentLimit = 64 * 1024;
// One TLS record's worth per SSL_write.
constexpr std::size_t WriteChunk = 16 * 1024;

// Names come from the settings and end up in log lines.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 255));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// OpenSSL's reason for the oldest error queued, then the queue emptied.
std::string QueuedReason() {
  const unsigned long e = ERR_peek_error();
  std::string text;
  if (const char* reason = e ? ERR_reason_error_string(e) : nullptr) {
    text = reason;
  } else if (e) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text.empty() ? "TLS failure" : text;
}

// TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3's own suites are
// all of that kind and stay as OpenSSL offers them.
constexpr const char* Tls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";
// Contexts kept for extra CA files, besides the one of the system's store.
constexpr std::size_t MaxCaContexts = 4;

std::atomic<int> storeLoads{0};

// What every TLS client of the process asks: the least version, the peer
// check and the suites. False when OpenSSL refuses the suites.
bool ApplyRules(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return SSL_CTX_set_cipher_list(ctx, Tls12Suites) == 1;
}

bool UsableName(const std::string& name) { return !name.empty() && name.find('\0') == std::string::npos; }

// The name the certificate must hold. A name counts only where a
// certificate of today puts it: in a subjectAltName entry, never in the
// subject's CN; an address of either family only in an IP entry. Address
// tells which of the two it was.
bool SetVerifyName(X509_VERIFY_PARAM* param, const std::string& name, bool& address) {
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  TNetAddress parsed;
  address = ParseAddress(name, parsed);
  return address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1;
}

// A context as every socket of the process uses it: the least version, the
// suites, the peer check and the system's store (plus a CA file). Null
// with the reason when it cannot be made.
SSL_CTX* MakeContext(const std::string& caFile, std::string& failure) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    failure = QueuedReason();
    return nullptr;
  }
  if (!ApplyRules(ctx)) {
    failure = QueuedReason();
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    failure = QueuedReason();
  } else if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    failure = "CA file not read (" + QueuedReason() + ")";
  } else {
    ++storeLoads;
    return ctx;
  }
  SSL_CTX_free(ctx);
  return nullptr;
}

// What a CA file is now: an edited file makes its context again.
struct TFileState {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t ModifiedNs = 0;
  bool operator==(const TFileState&) const = default;
};

TFileState StateOf(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

struct TCaContext {
  std::string File;
  TFileState State;
  SSL_CTX* Ctx = nullptr;
};

struct TContexts {
  std::mutex Mutex;
  SSL_CTX* System = nullptr;
  std::deque<TCaContext> Ca;  // the most recently used first
};

TContexts& Contexts() {
  static TContexts* contexts = new TContexts;  // sockets may outlive main
  return *contexts;
}

// The shared context for a CA setting, with a reference of the caller's
// own (SSL_CTX_free ends it); null with the reason when none can be made.
SSL_CTX* SharedContext(const std::string& caFile, std::string& failure) {
  TContexts& c = Contexts();
  std::lock_guard<std::mutex> lock(c.Mutex);
  SSL_CTX* ctx = nullptr;
  if (caFile.empty()) {
    if (!c.System) c.System = MakeContext(caFile, failure);
    ctx = c.System;
  } else {
    const TFileState state = StateOf(caFile);
    auto it = std::find_if(c.Ca.begin(), c.Ca.end(), [&](const TCaContext& k) { return k.File == caFile; });
    if (it != c.Ca.end() && !(it->State == state)) {
      SSL_CTX_free(it->Ctx);
      c.Ca.erase(it);
      it = c.Ca.end();
    }
    if (it == c.Ca.end()) {
      SSL_CTX* made = MakeContext(caFile, failure);
      if (!made) return nullptr;
      c.Ca.push_front({caFile, state, made});
      if (c.Ca.size() > MaxCaContexts) {
        SSL_CTX_free(c.Ca.back().Ctx);
        c.Ca.pop_back();
      }
    } else if (it != c.Ca.begin()) {
      std::rotate(c.Ca.begin(), it, it + 1);
    }
    ctx = c.Ca.front().Ctx;
  }
  if (ctx) SSL_CTX_up_ref(ctx);
  return ctx;
}

class TTlsTransport final : public TTransport {
 public:
  TTlsTransport(int fd, const TTlsSettings& settings) : TTransport(fd), name_(Printable(settings.VerifyName)) {
    Prepare(settings);
  }

  ~TTlsTransport() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool NeedsHandshake() const override { return state_ == TState::Idle || state_ == TState::Broken; }

  THandshake Handshake() override {
    if (state_ == TState::Broken) return Failed(failure_);
    if (state_ == TState::Open) return THandshake::Done;
    if (state_ != TState::Idle && state_ != TState::Handshaking) return THandshake::Failed;
    state_ = TState::Handshaking;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_do_handshake(ssl_);
    const int saved = errno;
    const int code = n == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    std::string reason;
    if (code == SSL_ERROR_SSL) reason = FailureReason();
    // What OpenSSL wrote goes out even on a failure: its alert tells the
    // server why.
    TakeOutput();
    const int flushed = Flush();
    if (code == SSL_ERROR_SSL) return Failed(reason);
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && saved == 0))
      return Failed("connection closed during the handshake");
    if (code == SSL_ERROR_SYSCALL) return Failed(LostText(saved));
    if (flushed != 0 && flushed != EAGAIN) return Failed(LostText(flushed));
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      wantRead_ = code == SSL_ERROR_WANT_READ;
      return THandshake::Pending;
    }
    if (code != SSL_ERROR_NONE) return Failed(QueuedReason());
    // The handshake verified the chain and the name; a server without a
    // certificate would have nothing to verify.
    if (!SSL_get0_peer_certificate(ssl_) || SSL_get_verify_result(ssl_) != X509_V_OK)
      return Failed("the server's certificate was not verified");
    state_ = TState::Open;
    std::string version = SSL_get_version(ssl_);
    if (version.rfind("TLSv", 0) == 0) version = "TLS " + version.substr(4);
    text_ = version + " (" + SSL_get_cipher_name(ssl_) + "), certificate of " + name_ + " verified";
    return THandshake::Done;
  }

  short HandshakeEvents() const override {
    short events = Unsent() ? POLLOUT : 0;
    if (wantRead_ || !events) events |= POLLIN;
    return events;
  }

  std::string Description() const override {
    if (state_ == TState::Idle || state_ == TState::Handshaking) return "TLS handshake not finished";
    return text_;
  }

  ssize_t Receive(char* buffer, std::size_t length, int& error) override {
    if (state_ != TState::Open) return Closed(error);
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    if (n > 0) {
      Settled();
      return n;
    }
    return Settle(n, error);
  }

  TProbe Probe(bool) override {
    TProbe probe;
    if (state_ == TState::Open) {
      if (SSL_pending(ssl_) > 0) {
        probe.Data = true;
        return probe;
      }
      // Peeking lets OpenSSL take what the system holds: a whole record is
      // data, half a record is nothing yet.
      char c;
      ERR_clear_error();
      errno = 0;
      const int n = SSL_peek(ssl_, &c, 1);
      if (n > 0) {
        Settled();
        probe.Data = true;
        return probe;
      }
      int error = 0;
      if (Settle(n, error) == 0) probe.Ended = true;
      if (error != EAGAIN) probe.Error = error;
      return probe;
    }
    if (state_ == TState::Ended) probe.Ended = true;
    if (state_ == TState::Failed) probe.Error = failError_;
    return probe;
  }

  bool Buffered() override { return state_ == TState::Open && SSL_pending(ssl_) > 0; }

  ssize_t Send(const iovec* pieces, std::size_t count, int& error) override {
    if (state_ != TState::Open) {
      error = state_ == TState::Idle || state_ == TState::Handshaking ? ENOTCONN
              : state_ == TState::Failed                               ? failError_
                                                                       : EPIPE;
      return -1;
    }
    if (const int flushed = Flush(); flushed != 0 && flushed != EAGAIN) {
      error = flushed;
      return -1;
    }
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count && Unsent() < UnsentLimit; ++i) {
      const char* data = static_cast<const char*>(pieces[i].iov_base);
      std::size_t done = 0;
      while (done < pieces[i].iov_len && Unsent() < UnsentLimit) {
        const int chunk = static_cast<int>(std::min(pieces[i].iov_len - done, WriteChunk));
        ERR_clear_error();
        // Into memory: it takes everything at once.
        const int n = SSL_write(ssl_, data + done, chunk);
        if (n <= 0) {
          Fail(QueuedReason(), ECONNABORTED);
          error = ECONNABORTED;
          return taken ? static_cast<ssize_t>(taken) : -1;
        }
        done += static_cast<std::size_t>(n);
        taken += static_cast<std::size_t>(n);
        TakeOutput();
      }
      if (done < pieces[i].iov_len) break;
    }
    const int flushed = Flush();
    if (taken == 0) {
      error = flushed ? flushed : EAGAIN;
      return -1;
    }
    return static_cast<ssize_t>(taken);
  }

  std::size_t Unsent() const override { return pending_.size() - sent_; }

  int Flush() override {
    while (sent_ < pending_.size()) {
      const ssize_t n = ::send(fd_, pending_.data() + sent_, pending_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent_ += static_cast<std::size_t>(n);
        continue;
      }
      const int e = n < 0 ? errno : EPIPE;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return EAGAIN;
      pending_.clear();
      sent_ = 0;
      return e;
    }
    pending_.clear();
    sent_ = 0;
    return 0;
  }

  void Close() override {
    if (state_ == TState::Open) {
      // close_notify as far as the socket takes it now: a close never waits.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      TakeOutput();
      Flush();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  enum class TState { Idle, Handshaking, Open, Ended, Failed, Broken };

  // The session over the process's context; a setting that cannot work
  // leaves the transport Broken with the reason.
  void Prepare(const TTlsSettings& settings) {
    std::string failure;
    ctx_ = SharedContext(settings.CaFile, failure);
    if (!ctx_) return Broken(failure);
    if (!UsableName(settings.VerifyName)) return Broken("no name to verify the server's certificate against");
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Broken(QueuedReason());
    bool address = false;
    // Only a host name goes out as the server name (SNI).
    const bool named = SetVerifyName(SSL_get0_param(ssl_), settings.VerifyName, address) &&
                       (address || SSL_set_tlsext_host_name(ssl_, settings.VerifyName.c_str()) == 1);
    if (!named) return Broken("the name to verify is not usable (" + QueuedReason() + ")");
    BIO* in = BIO_new_socket(fd_, BIO_NOCLOSE);
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      return Broken(QueuedReason());
    }
    SSL_set_bio(ssl_, in, out);
    out_ = out;
    SSL_set_connect_state(ssl_);
  }


  void Broken(std::string reason) {
    ERR_clear_error();
    state_ = TState::Broken;
    failure_ = std::move(reason);
  }

  THandshake Failed(std::string reason) {
    Fail(std::move(reason), ECONNABORTED);
    return THandshake::Failed;
  }

  void Fail(std::string reason, int error) {
    state_ = TState::Failed;
    failError_ = error;
    text_ = std::move(reason);
  }

  // The reason of a failed handshake step, before anything else touches
  // the error queue.
  std::string FailureReason() {
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return "connection closed during the handshake";
    }
    std::string reason = QueuedReason();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    return reason;
  }

  // Why the stream failed: in the handshake, or once it stood.
  std::string LostText(int error) const {
    const char* when = state_ == TState::Open ? "" : " during the handshake";
    if (error == ECONNRESET) return std::string("connection reset") + when;
    return std::string("connection lost") + when + " (" + std::generic_category().message(error) + ")";
  }

  // Moves what OpenSSL wrote into the queue for the socket.
  void TakeOutput() {
    const std::size_t size = out_ ? BIO_ctrl_pending(out_) : 0;
    if (!size) return;
    if (sent_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent_));
      sent_ = 0;
    }
    const std::size_t at = pending_.size();
    pending_.resize(at + size);
    const int n = BIO_read(out_, pending_.data() + at, static_cast<int>(size));
    pending_.resize(at + static_cast<std::size_t>(std::max(n, 0)));
  }

  // After a read that worked: what it wrote (a key update's answer) goes
  // out as far as the socket takes it.
  void Settled() {
    TakeOutput();
    if (Unsent()) Flush();
  }

  // A read that brought nothing: -1 with EAGAIN while a record is still
  // arriving, 0 at the end of the stream, -1 with the error that ended it.
  ssize_t Settle(int n, int& error) {
    const int saved = errno;
    const int code = SSL_get_error(ssl_, n);
    const unsigned long e = ERR_peek_error();
    Settled();
    switch (code) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        error = EAGAIN;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        state_ = TState::Ended;
        return 0;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (saved == 0 || saved == EAGAIN) {
          // The peer closed without close_notify: the mail protocols end
          // their own data, so this is an end like any other.
          state_ = TState::Ended;
          return 0;
        }
        Fail(LostText(saved), saved);
        error = saved;
        return -1;
      default:
        if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          state_ = TState::Ended;
          return 0;
        }
        Fail(QueuedReason(), ECONNABORTED);
        error = ECONNABORTED;
        return -1;
    }
  }

  ssize_t Closed(int& error) {
    switch (state_) {
      case TState::Ended: return 0;
      case TState::Failed: error = failError_; return -1;
      default: error = EAGAIN; return -1;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* out_ = nullptr;  // owned by ssl_
  TState state_ = TState::Idle;
  std::string name_;
  std::string failure_;  // why a Broken transport cannot start
  std::string text_;
  int failError_ = 0;
  bool wantRead_ = false;
  std::vector<char> pending_;  // ciphertext for the socket
  std::size_t sent_ = 0;
};

}  // namespace

std::unique_ptr<TTransport> MakeTlsTransport(int fd, const TTlsSettings& settings) {
  return std::make_unique<TTlsTransport>(fd, settings);
}

void ReleaseTlsThreadState() { OPENSSL_thread_stop(); }

}  // namespace platform::sockets_detail

namespace platform {

bool ShapeTlsContext(void* SslContext, const TTlsSettings& Tls, std::string& Failure) {
  using namespace sockets_detail;
  SSL_CTX* ctx = static_cast<SSL_CTX*>(SslContext);
  if (!UsableName(Tls.VerifyName)) {
    Failure = "no name to verify the server's certificate against";
    return false;
  }
  SSL_CTX* shared = SharedContext(Tls.CaFile, Failure);
  if (!shared) return false;
  // The process's one store (the system's, plus the CA file), shared, not
  // loaded again.
  SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(shared));
  SSL_CTX_free(shared);
  bool address = false;
  const bool shaped = ApplyRules(ctx) && SetVerifyName(SSL_CTX_get0_param(ctx), Tls.VerifyName, address);
  if (!shaped) Failure = QueuedReason();
  return shaped;
}

}  // namespace platform

namespace platform::testing {

int TlsStoreLoads() { return sockets_detail::storeLoads.load(); }

}  // namespace platform::sockets_detail
