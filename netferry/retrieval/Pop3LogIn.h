// The start of the POP3 dialogue, up to the mailbox: the greeting, STLS
// when POPTLS asks for it, then the log-in POPAUTH names: USER and PASS as
// the program always spoke, or AUTH (RFC 5034) with PLAIN, XOAUTH2 or
// OAUTHBEARER, side by side.
#pragma once
#include "netferry/network/MailSession.h"

// False when the get must end before STAT: the TLS step failed or an AUTH
// log-in was refused (Aborted set, one line says why). The replies to USER
// and PASS are not examined: a refused log-in shows as a refused STAT.
bool Pop3LogIn(TMailSession& Session);
