// The SMTP dialogue of the send task: the greeting step (SmtpGreeting), one mail per
// distinct waiting file with one recipient per destination, the bookkeeping
// of every accepted mail, the run's statistics and QUIT.
#include "netferry/sending/SendMail.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/sending/AfterSend.h"
#include "netferry/sending/ByteSource.h"
#include "netferry/sending/FlowBook.h"
#include "netferry/sending/HeaderTemplate.h"
#include "netferry/sending/MailLayout.h"
#include "netferry/sending/SendInternal.h"
#include "netferry/sending/SmtpGreeting.h"
#include "netferry/sending/TextConversion.h"
#include "platform/files/Files.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"

namespace files = platform::files;
using namespace sending;

namespace {

void Report(const std::string& line) { WriteActivity(TSide::Send, line); }

bool Accepted(std::string_view reply) { return !reply.empty() && reply[0] == '2'; }

// How a step of a mail's transaction ended. A refusal ends only its mail:
// the server answered and stays. A 421 announces the end of the connection,
// and no reply, a closed connection or a time-out is no answer: those end
// the run.
enum class TOutcome { Accepted, Refused, Failed };

TOutcome OutcomeOf(const TMailSession& s, std::string_view reply) {
  if (s.Aborted() || s.Closed()) return TOutcome::Failed;
  if (Accepted(reply)) return TOutcome::Accepted;
  const bool refusal = reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') && reply.substr(0, 3) != "421";
  return refusal ? TOutcome::Refused : TOutcome::Failed;
}

TOutcome Worse(TOutcome a, TOutcome b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

// A busy file of ours older than a mailer's age rule would be taken for
// one left by a crash: renewed well within a minute.
constexpr int64_t BusyTouchMs = 30000;
bool Begins250(std::string_view line) { return line.substr(0, 3) == "250"; }

int FirstWaiting(const TSendList& list) {
  for (int i = 1; i <= list.Count; ++i)
    if (list.Entries[i - 1].Status == ssWaiting) return i;
  return 0;
}

// Small bundles of today ("0000FFFE.MO0") wait until they have grown.
bool HeldBackAsDayBundle(const TSendEntry& entry) {
  if (Configuration.MinimumMail < 1 || entry.Kind != skListedFile) return false;
  const std::string name = Cut(files::ExtractFileName(entry.Path), 80);
  if (name.size() != 12) return false;
  for (const char* day : {".MO", ".TU", ".WE", ".TH", ".FR", ".SA", ".SU"}) {
    const std::size_t at = name.find(day);
    if (at == std::string::npos) continue;
    if (at != 8) return false;
    const int modified = files::FileModifiedDay(entry.File);
    if (modified == 0 || modified != platform::clock::Now().Day) return false;
    if (files::FileSize(entry.File) >= Configuration.MinimumMail) return false;
    Report(Cut("--   Minimum mail size found skipping (" + name, 119) + ")");
    return true;
  }
  return false;
}

class TMailRun {
 public:
  TMailRun(TMailSession& session, TSendList& list, TSendProgress& fields)
      : s_(session), list_(list), fields_(fields), progress_(list, fields) {}
  void Run();

 private:
  void Pass();
  // The recipients and DATA; Accepted when the server is ready for the content.
  TOutcome OpenTransaction(const std::vector<int>& mail);
  // The content after the header lines; false when its file could not be opened.
  bool SendMailContent(TSendEntry& entry, int64_t& fileSize);
  bool SendAttachmentContent(TSendEntry& entry, int64_t fileSize, const std::string& packetOf);
  // The acceptance wait: Accepted once a line beginning with "250" came.
  TOutcome WaitForAcceptance();
  // A mail that did not go: a refused one leaves the server ready for the
  // next mail, anything else ends the run.
  void Undelivered(TOutcome outcome, const TSendEntry& entry);
  void ForgetPacket(TSendEntry& entry, const std::string& message);
  // Renews the busy files of the mail under way when their time is old.
  void KeepBusy();

  TMailSession& s_;
  TSendList& list_;
  TSendProgress& fields_;
  TRunProgress progress_;
  // Every flow file of the run read once and compacted once.
  TFlowBook flows_;
  const TBusyFiles* busy_ = nullptr;  // those of the mail under way, during its pass
  int64_t touchedMs_ = 0;
  uint16_t boundary_ = 0;
};

void TMailRun::Run() {
  RemoveStaleBusyFiles();
  // A TLS or log-in step that failed ends the run as a failed connection
  // does: nothing is sent, nothing booked.
  if (!GreetServer(s_)) return;
  // Every wait of the run keeps the busy files of the mail under way young,
  // the wait for the server's acceptance of a mail too.
  s_.WhileWaiting([this] { KeepBusy(); });
  struct TQuiet {
    TMailSession& s;
    ~TQuiet() { s.WhileWaiting({}); }
  } quiet{s_};

  fields_.ShowTotalFileSize(std::to_string(list_.UniqueBytes));
  fields_.ShowTotalFiles(std::to_string(list_.Count));
  progress_.Run.Start();
  do {
    if (FirstWaiting(list_) == 0) break;
    Pass();
  } while (!s_.Aborted() && FirstWaiting(list_) != 0);

  Report("-- We were connected for " + std::to_string(progress_.Run.Seconds()) + " seconds");
  if (progress_.SpeedCount >= 1)
    Report("-- Total speed for " + std::to_string(progress_.SpeedCount) + " files was " +
           std::to_string(progress_.SpeedSum / progress_.SpeedCount) + " CPS");
  fields_.ShowTotalCPS("");
  fields_.ShowTotalSecondsLeft("");
  SendCommand(s_, "QUIT");
  ReadReply(s_);
  flows_.Finish();
}

void TMailRun::Pass() {
  fields_.ShowCurrentFilename("");
  fields_.ShowCurrentPercent("");
  fields_.ShowCurrentProgress("");
  fields_.ShowCurrentFileSize("");
  fields_.ShowSecondsLeftofFile("");
  fields_.ShowCurrentCPS("");
  progress_.CurrentFileSizeText.clear();

  busy_ = nullptr;
  const int current = FirstWaiting(list_);
  // Held for the whole pass: however it ends, the busy files go with it.
  std::optional<TBusyFiles> busy;
  // The pointer to them goes first, whatever way the pass ends: the waits
  // after the pass must not touch files that are gone.
  struct TForget {
    const TBusyFiles*& held;
    ~TForget() { held = nullptr; }
  } forget{busy_};
  if (!HeldBackAsDayBundle(list_.Entries[current - 1])) busy = TakeBusyFiles(list_, current);
  if (!busy) {
    list_.Entries[current - 1].Status = ssSkipped;
    return;
  }
  // Read afresh under the busy files: a mailer may have sent some of it
  // since the scan.
  bool undone = false;
  const std::vector<int> mail = EntriesStillWaiting(flows_, list_, current, undone);
  // What stays named but cannot go is work left undone, as an unopened
  // file is below.
  if (undone) s_.MarkIncomplete();
  if (mail.empty()) return;
  TSendEntry& entry = list_.Entries[mail.front() - 1];
  busy_ = &*busy;
  touchedMs_ = platform::clock::SteadyMs();

  if (const TOutcome opening = OpenTransaction(mail); opening != TOutcome::Accepted) {
    // Content in command mode would be read as commands, and a file booked
    // for a refused address would be lost for it: nothing is sent or booked.
    Undelivered(opening, entry);
    return;
  }

  boundary_ = DrawMessageBoundary();
  int64_t fileSize = std::max<int64_t>(files::FileSize(entry.File), 0);
  const std::string message = entry.Path;
  bool opened = false;
  {
    // The lines of the content's stretch are no record of the dialogue.
    TLogMute mute(TSide::Send);
    SendMailHeader(s_, Configuration.Redirects[entry.Redirect - 1], boundary_);
    opened = SendMailContent(entry, fileSize);
    SendMailEnd(s_, boundary_);
  }

  fields_.ShowCurrentPercent("100%");
  fields_.ShowCurrentProgress(progress_.CurrentFileSizeText);
  fields_.ShowSecondsLeftofFile("");

  KeepBusy();
  const TOutcome outcome = WaitForAcceptance();
  const bool accepted = outcome == TOutcome::Accepted;
  if (!opened) {
    Report("-- Unable to open " + Cut(entry.Path, 97));
    // The mail went without its file: an unattended run must not report
    // a send that did not deliver it as a success.
    s_.MarkIncomplete();
    ForgetPacket(entry, message);
  } else if (accepted) {
    Report("-- Message sent!");
    UpdateAfterSend(flows_, list_, mail);
    platform::Sleep(500);
  } else {
    ForgetPacket(entry, message);
    Undelivered(outcome, entry);
  }
}

void TMailRun::Undelivered(TOutcome outcome, const TSendEntry& entry) {
  // Its entries stay as they are, in the mail (not tried again this run):
  // files, lines and subjects untouched, its busy files released.
  SendCommand(s_, "RSET");
  ReadReply(s_);
  if (outcome == TOutcome::Refused && !s_.Aborted() && !s_.Closed()) {
    Report("-- Mail refused, going on without " + Cut(entry.Path, 90));
    s_.MarkIncomplete();
    return;
  }
  Report("-- Error sending aborting!");
  s_.Abort("mail not accepted");
}

void TMailRun::KeepBusy() {
  const int64_t now = platform::clock::SteadyMs();
  if (busy_ == nullptr || now - touchedMs_ < BusyTouchMs) return;
  busy_->Touch();
  touchedMs_ = now;
}

TOutcome TMailRun::OpenTransaction(const std::vector<int>& mail) {
  SendCommand(s_, "RSET");
  ReadReply(s_);
  platform::Sleep(100);
  SendCommand(s_, Cut("MAIL FROM:<" + Configuration.FromEmail, 139) + ">");
  TOutcome outcome = OutcomeOf(s_, ReadReply(s_));

  for (const int i : mail) {
    TSendEntry& entry = list_.Entries[i - 1];
    ++progress_.FilesSent;
    fields_.ShowFilesSent(std::to_string(progress_.FilesSent));
    entry.Status = ssInMail;
    SendCommand(s_, Cut("RCPT TO:<" + Configuration.Redirects[entry.Redirect - 1].Email, 137) + ">");
    outcome = Worse(outcome, OutcomeOf(s_, ReadReply(s_)));
  }
  // With a refused recipient DATA is not even asked for: a server that took
  // the other recipients would answer 354 and read what follows as content.
  if (outcome != TOutcome::Accepted) return outcome;
  SendCommand(s_, "DATA");
  const std::string reply = ReadReply(s_);
  if (reply.substr(0, 3) == "354" && !s_.Aborted()) return TOutcome::Accepted;
  // Only a 354 lets the content go; a "2" there is no answer to DATA.
  return Worse(TOutcome::Refused, OutcomeOf(s_, reply));
}

bool TMailRun::SendMailContent(TSendEntry& entry, int64_t& fileSize) {
  TTextMailHooks hooks;
  hooks.ReportProgress = [&] { progress_.TextMail(files::ExtractFileName(entry.Path), fileSize); };
  hooks.ClearCurrent = [&] { progress_.ClearCurrent(); };
  hooks.Boundary = boundary_;
  const TRedirect& redirect = Configuration.Redirects[entry.Redirect - 1];
  if (entry.Kind == skMessageText) return SendMessageAsText(s_, entry, fileSize, hooks);
  if (entry.Kind == skPacket && redirect.SendText) return SendPacketAsText(s_, entry, fileSize, hooks);

  std::string packetOf;
  if (entry.Kind == skMessagePacket) {
    packetOf = entry.Path;
    ConvertMessageToPacket(entry, fileSize, list_, fields_);
  }
  return SendAttachmentContent(entry, fileSize, packetOf);
}

bool TMailRun::SendAttachmentContent(TSendEntry& entry, int64_t fileSize, const std::string& packetOf) {
  const std::string name = files::ExtractFileName(entry.Path);
  SendTextPartOpening(s_, ExpandSubject(Configuration.Subject, name, fileSize), boundary_);
  SendHeaderTemplate(s_, entry, fileSize);
  files::TFile file;
  if (!OpenContent(file, entry.File)) return false;
  if (packetOf.empty())
    Report("-- Sending " + name + " " + std::to_string(fileSize) + "b");
  else
    Report("-- Sending " + files::ExtractFileName(packetOf) + " as " + name);
  progress_.Begin(name, fileSize);
  const int64_t bytes = SendAttachment(s_, file, entry, boundary_, [&](int64_t sent) {
    progress_.Step(sent);
    KeepBusy();
  });
  progress_.End(bytes);
  SendContent(s_, "");
  file.Close();
  return true;
}

TOutcome TMailRun::WaitForAcceptance() {
  // The end of the mail reaches the server before its answer is awaited.
  FlushGathered(s_);
  const int64_t started = platform::clock::SteadyMs();
  TOutcome outcome = TOutcome::Failed;
  while (!s_.Aborted()) {
    // Whole replies, so a "250-" line with more to follow leaves nothing
    // behind for the next command to take for its own answer.
    const std::string reply = ReadReply(s_);
    if (Begins250(reply)) {
      outcome = TOutcome::Accepted;
      break;
    }
    // A refusal is the answer, and a closed connection gives none: waiting
    // on would only hold the run.
    outcome = OutcomeOf(s_, reply);
    if (outcome != TOutcome::Accepted) break;
    outcome = TOutcome::Failed;
    // Over the whole wait, not per reply: a server that keeps talking
    // without accepting must not hold the run.
    const int64_t seconds = (platform::clock::SteadyMs() - started) / 1000;
    fields_.ShowTimeout(std::to_string(static_cast<int64_t>(Configuration.NetTimeout) - seconds));
    if (seconds > Configuration.NetTimeout) break;
  }
  fields_.ShowTimeout("");
  return outcome;
}

// A stored message that did not go keeps no temporary packet behind.
void TMailRun::ForgetPacket(TSendEntry& entry, const std::string& message) {
  if (entry.Kind != skMessagePacket || entry.Path == message) return;
  files::DeleteFile(entry.Path);
  entry.Path = entry.File = message;
}

}  // namespace

void SendMail(TMailSession& Session, TSendList& List, TSendProgress& Progress) {
  TMailRun(Session, List, Progress).Run();
}
