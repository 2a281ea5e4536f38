// What the FidoNet side learns once a mail was accepted: flow-file and
// list-file lines removed, attach subjects edited, Sent bits set, files
// deleted or truncated, as a mailer would have done.
#pragma once
#include <vector>

struct TSendList;
namespace sending {
class TFlowBook;
}

// For the entries of the accepted mail (1-based indexes into List, in
// index order; entries of an earlier undelivered mail are not among them),
// which it books (ssBooked). The flow-file lines are marked sent in Book;
// they leave their files at Book's Finish.
void UpdateAfterSend(sending::TFlowBook& Book, TSendList& List, const std::vector<int>& Mail);
// The same for one mail on its own: its flow files are compacted at once.
void UpdateAfterSend(TSendList& List, const std::vector<int>& Mail);
