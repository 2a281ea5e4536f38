// A private Postfix instance on loopback that relays every mail it accepts
// to another SMTP server (the test's own), as a sysop's smart-host relay
// does for a provider. Root only: Postfix runs its daemons as postfix.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "tests/peers/Peers.h"

namespace peers {

class TPostfixRelay {
 public:
  // Listens on a locked loopback port and relays to 127.0.0.1:relayPort.
  explicit TPostfixRelay(uint16_t relayPort);
  ~TPostfixRelay();
  TPostfixRelay(const TPostfixRelay&) = delete;
  TPostfixRelay& operator=(const TPostfixRelay&) = delete;
  // Why it cannot run here (not root, no Postfix); empty otherwise.
  const std::string& Unavailable() const { return unavailable_; }
  // Why it did not start although it could; empty when it runs.
  const std::string& Failed() const { return failed_; }
  uint16_t Port() const { return port_ ? port_->Port() : 0; }
  std::string Log() const;

 private:
  TTempDir dir_;
  std::unique_ptr<TPortLock> port_;
  std::unique_ptr<TChildProcess> process_;
  std::string unavailable_;
  std::string failed_;
  bool started_ = false;
};

}  // namespace peers
