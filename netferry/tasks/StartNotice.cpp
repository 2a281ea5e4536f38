/*
 * Turns the parsed command line into one line of text, adding its parts in a fixed order: hang-up,
 * sends and gets at start, polling, and how the run ends.
 */
#include "netferry/tasks/StartNotice.h"

namespace {

// Whole minutes are told in minutes, the rest in seconds: 60 gives "every 1 minute", 1800 "every
// 30 minutes", 90 "every 90 seconds".
std::string Every(uint16_t seconds) {
  if (seconds % 60 == 0) {
    const int minutes = seconds / 60;
    return "every " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return "every " + std::to_string(seconds) + " seconds";
}

}  // namespace

std::string StartNotice(const TCommandLine& Line) {
  std::string notice = "Netferry Mailer 2.00 headless: ";
  if (Line.HangUp) notice += "hang up every dial-up connection; ";
  if (Line.Send && Line.Get)
    notice += "send and get once";
  else if (Line.Send)
    notice += "send once";
  else if (Line.Get)
    notice += "get once";
  else
    notice += "no send or get at start";
  std::string polling;
  if (Line.PutSeconds != 0) polling = "send polling " + Every(Line.PutSeconds);
  // The comma is needed only when send polling has already put text here.
  if (Line.CheckSeconds != 0) polling += (polling.empty() ? "" : ", ") + ("get polling " + Every(Line.CheckSeconds));
  notice += "; " + (polling.empty() ? std::string("no polling") : polling);
  // Started sends and gets are tested before polling, so with both the notice names the former.
  if (!Line.Shutdown)
    notice += "; no /SHUTDOWN: runs until closed";
  else if (Line.Send || Line.Get)
    notice += "; /SHUTDOWN: ends once the started sends and gets are done";
  else if (!polling.empty())
    notice += "; /SHUTDOWN: ends after the first polled send or get";
  else if (Line.HangUp)
    notice += "; /SHUTDOWN: ends after the hang-up";
  else
    notice += "; /SHUTDOWN: ends at once, as nothing is asked for";
  return notice + "; SIGTERM ends it";
}
