// The body of the receive task: the POP3 dialogue that logs in, looks at
// the headers of every waiting mail, fetches and saves the selected ones,
// decodes their attachments and deletes them from the server.
#pragma once
#include "netferry/network/MailSession.h"
#include "netferry/retrieval/GetFields.h"

// Shows the mailbox and the current mail in Progress.
void GetMail(TMailSession& Session, TGetProgress& Progress);
