// What the FidoNet side learns once a mail was accepted: flow-file and
// list-file lines removed, attach subjects edited, Sent bits set, files
// deleted or truncated, as a mailer would have done.
#pragma once

// For every entry of the accepted mail (Status 1), which it sets to 2.
void UpdateAfterSend();
