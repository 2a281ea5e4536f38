// The list the send task works through: built when the task is prepared
// (and for the Check button's listing), owned here so that no other part
// of the program holds it.
#pragma once

#include "netferry/network/MailSession.h"
#include "netferry/outbound/SendList.h"

TSendList& SendTaskList();
// Reads the send side's settings; the list built under the last reading
// goes with it, so no entry outlives the settings it was found under.
bool ReadSendSettings();
// Builds the send task's list; BuildList's answer.
bool BuildSendTaskList();
// The send task's body: SendMail over the task's list, its progress in the
// main window.
void SendTaskBody(TMailSession& Session);
