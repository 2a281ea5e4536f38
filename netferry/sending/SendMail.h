// The body of the send task: the SMTP dialogue that delivers the send list
// one distinct file per mail and books each accepted mail.
#pragma once
#include "netferry/network/MailSession.h"

void SendMail(TMailSession& Session);
// Deletes the busy files taken for the mail of the entry with this 1-based
// index (those of every packet and listed-file entry naming the same file),
// and only those: a busy file this run did not make is a mailer's lock.
void RemoveBusyFiles(int Current);
