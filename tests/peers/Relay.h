// A relay on loopback in front of a real server, for faults the server
// itself will not make: it passes every byte both ways, optionally slowed
// down (so that a kill lands inside a mail's text) or cut once the answer
// to the first DELE has gone back (a get that ends before its QUIT).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tests/peers/Peers.h"

namespace peers {

struct TRelayRules {
  // The server's bytes go on in pieces of at most this many, each
  // followed by a pause of PauseMs (0: at once, whole).
  std::size_t PieceBytes = 0;
  int PauseMs = 0;
  bool CutAfterFirstDele = false;
};

// Relays one accepted connection to the server on port until either side
// closes (or the rules cut it). A "DELE " the client sends sets DeleSeen
// when given.
void RelayConnection(TConnection& c, uint16_t port, const TRelayRules& rules, std::atomic<bool>* DeleSeen = nullptr);

}  // namespace peers
