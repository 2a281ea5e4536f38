// The access token of a session that logs in with the token file: the
// stored one while it stays valid for another minute, else a new one from
// the refresh grant (RFC 6749 section 6), stored before it is used. One
// refresh at a time, under the token file's lock, so that two sides (or
// two runs) never lose a refresh token that the provider rotates.
#pragma once
#include <atomic>
#include <string>
#include <vector>

struct TSessionToken {
  bool Taken = false;
  bool Stopped = false;  // a stop request ended it: the task's end says so
  std::string Token;     // wiped by the holder
  // The side's activity lines: "-- Access token refreshed", or why there
  // is no token.
  std::vector<std::string> Lines;
};

TSessionToken TakeAccessToken(const std::atomic<bool>* Stop);
