/*
 * Plays the server side of a POP3 session from a mailbox held in memory. Script() returns a loop
 * that reads one command per line, logs it through Record() and answers it from Messages and Uidls
 * or from a hook. Only the log is under the mutex, so it can be read during a session. The loop
 * holds a pointer to its object, which must outlive it.
 */
#include "tests/retrieval/Pop3Script.h"

#include <algorithm>

std::vector<std::string> TPop3Script::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

bool TPop3Script::Received(const std::string& command) const {
  const std::vector<std::string> all = Commands();
  return std::find(all.begin(), all.end(), command) != all.end();
}

void TPop3Script::Record(const std::string& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(command);
}

std::string TPop3Script::Stuffed(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    // Text ".a" CR LF goes out as "..a" CR LF, so no line of the message can pass for the end
    // line.
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + ".\r\n";
}

std::string TPop3Script::TopOf(const std::string& text) {
  const std::size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return text;
  const std::size_t bodyStart = blank + 4;
  const std::size_t lineEnd = text.find("\r\n", bodyStart);
  // The + 2 keeps the line's CR LF, which Stuffed() needs to put its dot on a line of its own.
  return text.substr(0, lineEnd == std::string::npos ? text.size() : lineEnd + 2);
}

peers::TScriptedServer::TScript TPop3Script::Script() {
  return [this](peers::TConnection& c) {
    c.Send("+OK scripted POP3 ready\r\n");
    // The marks belong to one connection: one that ends without QUIT deletes nothing.
    std::vector<bool> deleted(Messages.size(), false);
    while (std::optional<std::string> got = c.ReadLine()) {
      std::string command = *got;
      while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
      Record(command);
      const std::string verb = command.substr(0, command.find(' '));
      // "RETR 2" gives 2; a bare verb gives 0, which is never a known message.
      const int n = verb.size() < command.size() ? std::atoi(command.c_str() + verb.size() + 1) : 0;
      const bool known = n >= 1 && n <= static_cast<int>(Messages.size());
      const std::string text = known ? Messages[n - 1] : std::string();
      if (verb == "STAT") {
        std::size_t size = 0;
        for (const std::string& m : Messages) size += m.size();
        c.Send((Stat.empty() ? "+OK " + std::to_string(Messages.size()) + " " + std::to_string(size) : Stat) + "\r\n");
      } else if (verb == "LIST" && List) {
        c.Send(List(n) + "\r\n");
      } else if (verb == "LIST") {
        c.Send(known ? "+OK " + std::to_string(n) + " " + std::to_string(text.size()) + "\r\n" : "-ERR no such message\r\n");
      } else if (verb == "TOP") {
        if (Top) {
          if (!Top(c, n)) return;
        } else {
          c.Send("+OK top of message follows\r\n" + Stuffed(TopOf(text)));
        }
      } else if (verb == "RETR") {
        if (Retr) {
          if (!Retr(c, n)) return;
        } else {
          c.Send("+OK " + std::to_string(text.size()) + " octets\r\n" + Stuffed(text));
        }
      } else if (verb == "UIDL" && Uidls.empty()) {
        c.Send("-ERR no UIDL here\r\n");
      } else if (verb == "UIDL") {
        std::string list = "+OK\r\n";
        for (std::size_t k = 0; k < Uidls.size(); ++k) list += std::to_string(k + 1) + " " + Uidls[k] + "\r\n";
        c.Send(list + ".\r\n");
      } else if (verb == "DELE" && known) {
        deleted[static_cast<std::size_t>(n - 1)] = true;
        c.Send("+OK\r\n");
      } else if (verb == "QUIT") {
        // Erasing from the highest index down keeps the lower marks valid: with messages 1 and 3
        // marked, index 2 goes first and index 0 stays put.
        if (Deletes)
          for (std::size_t k = deleted.size(); k-- > 0;)
            if (deleted[k]) {
              Messages.erase(Messages.begin() + static_cast<std::ptrdiff_t>(k));
              if (k < Uidls.size()) Uidls.erase(Uidls.begin() + static_cast<std::ptrdiff_t>(k));
            }
        c.Send("+OK bye\r\n");
        return;
      } else {
        c.Send("+OK\r\n");
      }
      // The whole command must match, "RETR 1" rather than "RETR". Clearing it lets the next
      // connection run uncut.
      if (!CutAfter.empty() && command == CutAfter) {
        CutAfter.clear();
        return;
      }
    }
  };
}
