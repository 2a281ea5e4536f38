/*
 * Holds the one send list: reading the settings empties it, building fills it, and the send body
 * works through it.
 */
#include "netferry/tasks/SendTask.h"

#include "netferry/config/Configuration.h"
#include "netferry/outbound/BuildList.h"
#include "netferry/sending/SendMail.h"
#include "netferry/tasks/DeskProgress.h"

namespace {

TSendList sendTaskList;

}  // namespace

TSendList& SendTaskList() { return sendTaskList; }

bool ReadSendSettings() {
  // Emptied first, so a failed reading leaves no old entries either.
  sendTaskList.Clear();
  return ReadConfiguration(TSide::Send);
}

bool BuildSendTaskList() { return BuildList(sendTaskList); }

void SendTaskBody(TMailSession& Session) { SendMail(Session, sendTaskList, DeskSendProgress()); }
