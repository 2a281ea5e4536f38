// A scripted POP3 server for the faults Dovecot will not make: a mailbox
// of messages answered as RFC 1939 says (byte-stuffed, ended by "."),
// with hooks that replace the answer to STAT, LIST, TOP or RETR. Every command
// that arrives is recorded.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/Peers.h"

struct TPop3Script {
  // Each message as its lines, CR LF ended.
  std::vector<std::string> Messages;
  std::string Stat;  // the STAT answer line; empty: "+OK count size"
  // Replace the answer to TOP or RETR of message n; false ends the script.
  std::function<bool(peers::TConnection& c, int n)> Top, Retr;
  // Replace the answer line to LIST n (without CR LF).
  std::function<std::string(int n)> List;
  // The UIDL of each message; none: UIDL is answered "-ERR".
  std::vector<std::string> Uidls;
  // A DELE takes effect at QUIT, as on a real server: the message and its
  // UIDL leave the mailbox. Without it the mailbox never changes.
  bool Deletes = false;
  // The first connection is closed right after the answer to this command
  // (a cut connection); empty: never.
  std::string CutAfter;

  // The commands received so far, without CR LF.
  std::vector<std::string> Commands() const;
  bool Received(const std::string& command) const;
  peers::TScriptedServer::TScript Script();

  // The text of a multi-line answer: leading dots doubled, then the end line.
  static std::string Stuffed(const std::string& text);
  // The first lines of a message up to its blank line, and one line more.
  static std::string TopOf(const std::string& text);

 private:
  void Record(const std::string& command);
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};
