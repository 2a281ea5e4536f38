// The main window's side of the progress seams: the connection, the send
// task, the receive task and the dial show their progress in its fields
// through these, looked up at each use (the window may come and go around
// the tasks).
#pragma once

#include "netferry/network/DialUp.h"
#include "netferry/network/MailSession.h"
#include "netferry/retrieval/GetFields.h"
#include "netferry/sending/SendFields.h"

// A side's countdown field and waiting-for-network radio button.
TSessionProgress& DeskSessionProgress(TSide Side);
TSendProgress& DeskSendProgress();
TGetProgress& DeskGetProgress();
TDialProgress& DeskDialProgress();
