// The body of the send task: the SMTP dialogue that delivers the send list
// one distinct file per mail and books each accepted mail.
#pragma once
#include "netferry/network/MailSession.h"

void SendMail(TMailSession& Session);
// Deletes the busy files of every packet and listed-file entry that names
// the same file as the entry with this 1-based index.
void RemoveBusyFiles(int Current);
