// The body of the send task: the SMTP dialogue that delivers the send list
// one distinct file per mail and books each accepted mail.
#pragma once
#include "netferry/network/MailSession.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/SendFields.h"

// Works through List, setting its entries' Status, and shows its progress
// in Progress.
void SendMail(TMailSession& Session, TSendList& List, TSendProgress& Progress);
