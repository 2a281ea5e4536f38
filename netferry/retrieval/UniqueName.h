// Names for attachments that arrive under a name the inbound folder already
// holds.
#pragma once
#include <string>

// Makes FileName unique in the inbound folder by replacing its last
// character with 1..9, then A..Z. False when every candidate exists (the
// name is then left as it was).
bool MakeUniqueName(std::string& FileName);
