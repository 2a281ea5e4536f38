// TLS peers for tests: a private certificate authority made with the
// openssl command in a temporary folder (server certificates for
// 127.0.0.1, for other.example only, from a second authority, and an
// expired one), and a small Python TLS server started on a port-0 loopback
// listener. Every wait is bounded as in Peers.h.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/Peers.h"

namespace peers {

// The certificates a test server can present; all share one key.
enum class TServerCert {
  Loopback,   // subjectAltName IP:127.0.0.1 and IP:::1, from the authority
  OtherName,  // subjectAltName DNS:other.example only, from the authority
  OtherCa,    // IP:127.0.0.1, from a second authority nobody trusts
  Expired,    // IP:127.0.0.1, from the authority, expired in 2020
  SelfSigned, // IP:127.0.0.1, signed by its own key
  CnOnly,     // subject CN=cn-only.example and no subjectAltName, from the authority
  RsaLoopback,  // IP:127.0.0.1 with an RSA key of its own (KeyFile(RsaLoopback))
};

// Made once per test process and kept until it ends.
class TTestCa {
 public:
  static const TTestCa& Get();
  // False when the openssl command failed; Log() says why.
  bool Ready() const { return ready_; }
  const std::string& Log() const { return log_; }
  // The authority's certificate (PEM): what a client trusts.
  std::string CaFile() const { return dir_ / "ca.pem"; }
  std::string CertFile(TServerCert cert) const;
  std::string KeyFile(TServerCert cert = TServerCert::Loopback) const {
    return dir_ / (cert == TServerCert::RsaLoopback ? "rsa.key" : "server.key");
  }
  // The certificate and key in one PEM file (Dovecot, s_server -cert).
  std::string CombinedFile(TServerCert cert) const;

 private:
  TTestCa();
  bool Run(const std::vector<std::string>& argv);
  TTempDir dir_;
  bool ready_ = false;
  std::string log_;
};

// A TLS server (Python's ssl), each connection served on its own thread.
//  Echo: implicit TLS, sends back every byte it receives.
//  StartTls: "220 ready" in plain text, "STARTTLS" answered with
//    "220 go ahead" and, in the same write, a line "250 injected" that no
//    client may take as protected; then TLS, each line answered "got LINE".
//  Records: implicit TLS; sends one record of 16000 bytes ('a'); once the
//    client sent "next\n", half of a record of 1000 bytes ('b'), prints
//    "HALF", and sends the other half once the client sent "more\n"; then
//    close_notify.
//  CloseInHandshake: reads the ClientHello and closes.
//  Alert: refuses every handshake with an access-denied alert.
//  Pop3Alert: implicit TLS, "+OK ready", every line answered "+OK" until
//    STAT, which gets a fatal alert (bad record MAC, made by feeding the
//    server's TLS a record no key made); prints "ALERT" and keeps the TCP
//    connection open, so only the alert can end the client's wait.
class TTlsServer {
 public:
  enum class TMode { Echo, StartTls, Records, CloseInHandshake, Alert, Pop3Alert };
  // The versions it speaks: any its OpenSSL offers, up to TLS 1.2, or
  // TLS 1.1 only.
  enum class TVersion { Any, UpTo12, Only11 };
  // ciphers: the TLS 1.2 suites it takes, in OpenSSL's notation (empty:
  // its defaults).
  TTlsServer(TMode mode, TServerCert cert = TServerCert::Loopback, TVersion version = TVersion::Any,
             const std::string& ciphers = {});
  bool Running() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  // The server's next line of output (after the port), within the bound.
  std::optional<std::string> ReadLine() { return process_->ReadLine(); }
  const TChildProcess& Process() const { return *process_; }

 private:
  TTempDir dir_;
  std::unique_ptr<TChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace peers
