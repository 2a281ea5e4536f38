// Names for attachments that arrive under a name the inbound folder already
// holds.
#pragma once
#include <string>
#include <vector>

// The names an attachment may take in the inbound folder, in order: its
// own, then its last character replaced by 1..9, then A..Z (a replacement
// that is the last character itself is left out).
std::vector<std::string> NameCandidates(const std::string& FileName);
// Makes FileName unique in the inbound folder: the first candidate not in
// use. False when every candidate exists (the name is then left as it was).
bool MakeUniqueName(std::string& FileName);
