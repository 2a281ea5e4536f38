/*
 * Carries progress texts from the tasks to the fields of the main window. The classes are thin
 * adapters that keep no pointer to the window: the session class tests the global Relaydesk on
 * each call, and the others name a field by a member pointer and leave the rest to ShowDeskField.
 * One static object per role, two for the sessions, is handed out by reference through the
 * functions at the end, so callers never own or delete one.
 */
#include "netferry/tasks/DeskProgress.h"

#include "netferry/ui/ZuriDed.h"

namespace {

// One class serves both sides; send_, fixed at construction, picks the field in each method.
class TDeskSessionProgress : public TSessionProgress {
 public:
  explicit TDeskSessionProgress(TSide side) : send_(side == TSide::Send) {}
  void ShowCountdown(std::string_view Text) override {
    // Relaydesk is null before the window is made, so the test has to come before either field is
    // touched; without a window the text is dropped.
    if (Relaydesk) (send_ ? Relaydesk->Timeout : Relaydesk->GetTimeout).SetText(Text);
  }
  bool WaitingShown() override {
    // With no window the && stops at the null pointer and the answer is false.
    return Relaydesk && (send_ ? Relaydesk->WaitingNetwork : Relaydesk->GetWaitingNetwork).Checked();
  }
  void ShowWaiting(bool Checked) override {
    if (Relaydesk) (send_ ? Relaydesk->WaitingNetwork : Relaydesk->GetWaitingNetwork).SetChecked(Checked);
  }

 private:
  bool send_;  // the send side's fields, else the receive side's
};

// A member pointer names a field without needing a window, so nothing here can refer to a field of
// a window that is gone.
class TDeskSendProgress : public TSendProgress {
 public:
  void ShowCurrentFilename(std::string_view Text) override { ShowDeskField(&TRelaydesk::CurrentFilename, Text); }
  void ShowCurrentFileSize(std::string_view Text) override { ShowDeskField(&TRelaydesk::CurrentFileSize, Text); }
  void ShowCurrentProgress(std::string_view Text) override { ShowDeskField(&TRelaydesk::CurrentProgress, Text); }
  void ShowCurrentPercent(std::string_view Text) override { ShowDeskField(&TRelaydesk::CurrentPercent, Text); }
  void ShowCurrentCPS(std::string_view Text) override { ShowDeskField(&TRelaydesk::CurrentCPS, Text); }
  void ShowSecondsLeftofFile(std::string_view Text) override {
    ShowDeskField(&TRelaydesk::SecondsLeftofFile, Text);
  }
  void ShowTotalFileSize(std::string_view Text) override { ShowDeskField(&TRelaydesk::TotalFileSize, Text); }
  void ShowTotalFiles(std::string_view Text) override { ShowDeskField(&TRelaydesk::TotalFiles, Text); }
  void ShowFilesSent(std::string_view Text) override { ShowDeskField(&TRelaydesk::FilesSent, Text); }
  void ShowTotalProgress(std::string_view Text) override { ShowDeskField(&TRelaydesk::TotalProgress, Text); }
  void ShowTotalPercent(std::string_view Text) override { ShowDeskField(&TRelaydesk::TotalPercent, Text); }
  void ShowTotalCPS(std::string_view Text) override { ShowDeskField(&TRelaydesk::TotalCPS, Text); }
  void ShowTotalSecondsLeft(std::string_view Text) override { ShowDeskField(&TRelaydesk::TotalSecondsLeft, Text); }
  // This is the same field that the send side's ShowCountdown writes, so the later text replaces
  // the earlier.
  void ShowTimeout(std::string_view Text) override { ShowDeskField(&TRelaydesk::Timeout, Text); }
};

class TDeskGetProgress : public TGetProgress {
 public:
  void ShowTotalMessages(std::string_view Text) override { ShowDeskField(&TRelaydesk::GetTotalMessages, Text); }
  void ShowTotalBytes(std::string_view Text) override { ShowDeskField(&TRelaydesk::GetTotalBytes, Text); }
  void ShowCurrentMsg(std::string_view Text) override { ShowDeskField(&TRelaydesk::GetCurrentMsg, Text); }
  void ShowFilename(std::string_view Text) override { ShowDeskField(&TRelaydesk::GetFilename, Text); }
  void ShowByteProgress(std::string_view Text) override { ShowDeskField(&TRelaydesk::GetByteProgress, Text); }
  void ShowCPS(std::string_view Text) override { ShowDeskField(&TRelaydesk::GetCPS, Text); }
};

class TDeskDialProgress : public TDialProgress {
 public:
  // The dial has no countdown field of its own: it shares GetTimeout with the receive side's
  // session.
  void ShowCountdown(std::string_view Text) override { ShowDeskField(&TRelaydesk::GetTimeout, Text); }
};

// These can exist before the window does and outlast it, since they hold no more than a side flag.
TDeskSessionProgress sendSessionProgress{TSide::Send};
TDeskSessionProgress getSessionProgress{TSide::Receive};
TDeskSendProgress sendProgress;
TDeskGetProgress getProgress;
TDeskDialProgress dialProgress;

}  // namespace

TSessionProgress& DeskSessionProgress(TSide Side) {
  return Side == TSide::Send ? sendSessionProgress : getSessionProgress;
}
TSendProgress& DeskSendProgress() { return sendProgress; }
TGetProgress& DeskGetProgress() { return getProgress; }
TDialProgress& DeskDialProgress() { return dialProgress; }
