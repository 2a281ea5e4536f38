/*
 * Builds the main window, keeps its position between runs and opens the settings, header, filter
 * and log files in an editor. The constructor places the controls at their designed coordinates
 * and lends the two memos to the activity log; from then on Resize shares the height between the
 * incoming and outgoing halves. SaveDef and LoadDef pass the bounds through a small byte record
 * whose layout the Store and Load functions must agree on. Other code reaches the window through a
 * global pointer, which the destructor clears.
 */
#include "netferry/ui/ZuriDed.h"

#include <initializer_list>
#include <string>

#include "netferry/core/Activity.h"
#include "platform/files/Files.h"
#include "platform/forms/Renderer.h"
#include "platform/shell/Shell.h"

using namespace platform::forms;
namespace files = platform::files;

TRelaydesk* Relaydesk = nullptr;

// Field is a pointer to a member, so one function serves every edit field of the window. The
// global is read once, so the test and the use see the same value; without a window the text is
// dropped.
void ShowDeskField(platform::forms::TEdit TRelaydesk::*Field, std::string_view Text) {
  if (TRelaydesk* desk = Relaydesk) (desk->*Field).SetText(Text);
}

namespace {

const char* const FontName = "Comic Sans MS";
constexpr int ButtonLeft = 4;
constexpr int ButtonWidth = 55;
constexpr int FieldHeight = 22;

// Buttons share their left edge and width, so the column is laid out by top and height alone: Get
// it starts at 33 and is 24 high, which puts its stop button at 57.
void SetButton(TButton& button, int top, int height, const char* caption, const char* hint) {
  button.SetBounds(ButtonLeft, top, ButtonWidth, height);
  button.SetCaption(caption);
  button.SetHint(hint);
  button.SetShowHint(true);
}

void SetLabel(TLabel& label, int left, int top, const char* caption) {
  // Captions are short: 90 pixels hold each at the panel's font.
  label.SetBounds(left, top, 90, 20);
  label.SetCaption(caption);
  label.SetFont(TFont{FontName, 13, clBlack});
}

// These fields only display values: they are read-only and left out of the tab order, so the Tab
// key does not stop at them.
void SetField(TEdit& field, int left, int top, int width, const char* hint) {
  field.SetBounds(left, top, width, FieldHeight);
  field.SetReadOnly(true);
  field.SetTabStop(false);
  field.SetColor(clMenu);
  field.SetFont(TFont{FontName, 10, clNavy});
  field.SetHint(hint);
  field.SetShowHint(true);
}

// The height of 159 makes the halves meet: the incoming memo runs from 51 to 210, where the
// outgoing panel begins, and the outgoing memo starts below that panel at 210 + 51 = 261.
void SetMemo(TMemo& memo, int top) {
  memo.SetBounds(63, top, 553, 159);
  memo.SetColor(clNavy);
  memo.SetFont(TFont{FontName, 13, clWhite});
  memo.SetScrollBars(ssVertical);
  memo.SetWordWrap(false);
  memo.SetTabStop(false);
  memo.SetReadOnly(true);
}

void SetWaitingRadio(TRadioButton& radio) {
  radio.SetBounds(521, 30, 17, 17);
  radio.SetHint("Waiting for network");
  radio.SetShowHint(true);
}

// Low byte first, whatever the machine's own byte order, so the file reads the same everywhere:
// 300 is 0x012C and is stored as 2C 01.
void StoreWord(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadWord(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

std::string PositionFileName() { return files::ChangeFileExt(files::ProgramFile(), ".POS"); }
// No separator is added here, so the folder has to come with its closing one.
std::string InProgramFolder(const char* name) { return files::ExtractFilePath(files::ProgramFile()) + name; }

// The editor is the system's: its result is not looked at.
void OpenInEditor(const std::string& path) { platform::shell::ShellExecute("open", "NOTEPAD", path, ""); }

}  // namespace

// The array reference makes the compiler refuse a buffer of another size. Order and offsets are
// the file's format, top before left; changing them would misread position files already written.
void StorePositionRecord(const TPositionRecord& record, uint8_t (&bytes)[PositionRecordSize]) {
  StoreWord(bytes + 0, record.Top);
  StoreWord(bytes + 2, record.Left);
  StoreWord(bytes + 4, record.Width);
  StoreWord(bytes + 6, record.Height);
  StoreWord(bytes + 8, record.ScreenWidth);
  StoreWord(bytes + 10, record.ScreenHeight);
}

void LoadPositionRecord(const uint8_t* bytes, std::size_t count, TPositionRecord& record) {
  uint16_t* fields[] = {&record.Top, &record.Left, &record.Width, &record.Height, &record.ScreenWidth,
                        &record.ScreenHeight};
  // A field is loaded only when both its bytes are there. With 5 bytes, top and left are taken (2
  // and 4 fit), but width would need 6, so it and the later fields keep the values the caller put
  // in.
  for (std::size_t i = 0; i < 6 && 2 * i + 2 <= count; ++i) *fields[i] = LoadWord(bytes + 2 * i);
}

TRelaydesk::TRelaydesk() : TForm("Relaydesk"), WinThread1(std::make_unique<TWinThread>()) {
  SetCaption("Netferry Mailer 2.00 WinSock/95");
  SetBorderStyle(bsSizeable);
  SetBorderIcons(biSystemMenu | biMinimize);
  SetPosition(poDesigned);
  SetFont(TFont{FontName, 13, clSilver});
  SetIcon("netferry");
  SetMinSize(MinimumWidth, MinimumHeight);

  ButtonPanel.SetAlign(alLeft);
  ButtonPanel.SetWidth(63);
  SetButton(RunButton, 7, 24, "&Run", "Dial/Get/Send Now");
  SetButton(GetButton, 33, 24, "&Get it", "Check and get new messages");
  SetButton(StopGetButton, 57, 20, "- S&top", "Stop the get messages process");
  SetButton(SendButton, 79, 24, "&Send it", "Check and send files");
  SetButton(StopSendButton, 104, 19, "- St&op", "Stop the send process");
  SetButton(CheckButton, 125, 20, "&Check", "Display the files waiting to be send");
  SetButton(ConnectButton, 147, 20, "C&onnect", "Dial and connect");
  SetButton(HangupButton, 167, 20, "&Hangup", "Hangup current connection or ALL connection");
  FidoImage.SetBounds(8, 189, 47, 49);
  FidoImage.SetPicture("fido");
  SetButton(SetupButton, 240, 24, "&Setup", "Edit configuration (NETFERRY.INI)");
  SetButton(HeaderButton, 264, 24, "Hea&der", "Edit header file (HEADER.TXT)");
  SetButton(FiltersButton, 288, 24, "&Filters", "Edit filters (NETFERRY.FLT)");
  SetButton(LogFilesButton, 312, 24, "&Logfiles", "View/edit logfiles (SEND.LOG / RECEIVE.LOG)");
  SetButton(AboutButton, 360, 24, "&About", "Who made NETFERRY");
  SetButton(ExitButton, 391, 24, "E&xit", "TERMINATE this program");
  for (TButton* button : {&SetupButton, &HeaderButton, &FiltersButton, &LogFilesButton})
    button->SetFont(TFont{FontName, 12, clSilver});
  // Only the buttons that open files are wired here; the task buttons are left to BindTaskControl.
  SetupButton.OnClick = [this](TButton&) { EditINIClick(); };
  HeaderButton.OnClick = [this](TButton&) { EditTxtClick(); };
  FiltersButton.OnClick = [this](TButton&) { FilterButtonClick(); };
  LogFilesButton.OnClick = [this](TButton&) { LogfileButtonClick(); };

  IncomingPanel.SetBounds(63, 0, 553, 51);
  SetLabel(IncomingLabel, 4, 2, "Incoming:");
  SetLabel(GetProgressLabel, 100, 4, "Progress");
  SetLabel(GetDecodeLabel, 100, 27, "Decoding");
  SetField(GetCurrentMsg, 197, 2, 60, "What message are we processing");
  SetField(GetTotalMessages, 257, 2, 71, "Total number of message to be checked");
  SetField(GetTotalBytes, 329, 2, 94, "Total number of bytes in mailbox");
  SetField(GetTimeout, 512, 2, 32, "Timeout in x seconds");
  SetField(GetFilename, 197, 26, 132, "Name of file being decoded");
  SetField(GetByteProgress, 329, 26, 94, "Bytes decoded");
  SetField(GetCPS, 423, 26, 41, "CPS Characters per second of current file");
  SetWaitingRadio(GetWaitingNetwork);
  SetMemo(GetActivity, 51);

  OutgoingPanel.SetBounds(63, 210, 553, 51);
  SetLabel(OutgoingLabel, 4, 2, "Outgoing:");
  SetLabel(TotalFilesLabel, 100, 4, "Total files");
  SetLabel(CurrentFileLabel, 100, 27, "Current file");
  SetField(FilesSent, 197, 2, 46, "Current file number");
  SetField(TotalFiles, 243, 2, 40, "Total files to send");
  SetField(TotalPercent, 283, 2, 33, "Percentage of total bytes to send");
  SetField(TotalProgress, 316, 2, 54, "Total bytes sent");
  SetField(TotalFileSize, 370, 2, 54, "Total bytes to send");
  SetField(TotalSecondsLeft, 424, 2, 31, "Seconds left of total transmission");
  SetField(TotalCPS, 455, 2, 41, "CPS Characters per second of total transmission");
  SetField(Timeout, 512, 2, 32, "Timeout in x seconds");
  SetField(CurrentFilename, 197, 26, 86, "Name of file being send");
  SetField(CurrentPercent, 283, 26, 33, "Percentage sent of file");
  SetField(CurrentProgress, 316, 26, 54, "Bytes send of file");
  SetField(CurrentFileSize, 370, 26, 54, "Size of current file being send");
  SetField(SecondsLeftofFile, 424, 26, 31, "Seconds left of current file");
  SetField(CurrentCPS, 455, 26, 41, "CPS Characters per second of current file");
  SetWaitingRadio(WaitingNetwork);
  SetMemo(SendActivity, 261);

  // Asks for the smallest stack; the platform gives its default.
  WinThread1->StackSize = 1;

  // In place before the first SetBounds, so a resize raised by that call is already handled.
  OnResize = [this](TForm&) { Resize(); };
  SetBounds(276, 126, MinimumWidth, MinimumHeight);
  BindActivityMemos(&SendActivity, &GetActivity);
}

TRelaydesk::~TRelaydesk() {
  // Without reports of their ends: the window is going.
  WinThread1.reset();
  // Must come before this body ends, because the memos are members and are destroyed right after
  // it; the activity log would otherwise keep pointers to dead controls.
  BindActivityMemos(nullptr, nullptr);
  // Cleared only if it still names this window, so destroying one window cannot hide another from
  // ShowDeskField.
  if (Relaydesk == this) Relaydesk = nullptr;
}

void TRelaydesk::Resize() {
  // The minimum is enforced before the sizes are read below, so the layout never works with a
  // smaller width.
  if (Width() < MinimumWidth) SetWidth(MinimumWidth);
  if (Height() < MinimumHeight) SetHeight(MinimumHeight);
  const int w = Width();
  // Each half gets a 51-pixel panel and a memo for the rest. A client height of 420 gives h = 210:
  // memos at 51 and 261, each 159 high, which are the designed places. An odd height leaves one
  // pixel row over at the bottom.
  const int h = ClientHeight() / 2;
  // 71 is the 63 pixels of the button column plus 8 left free at the right.
  IncomingPanel.SetWidth(w - 71);
  GetActivity.SetBounds(GetActivity.Left(), 51, w - 71, h - 51);
  OutgoingPanel.SetBounds(OutgoingPanel.Left(), h, w - 71, OutgoingPanel.Height());
  SendActivity.SetBounds(SendActivity.Left(), h + 51, w - 71, h - 51);
}

void TRelaydesk::LoadDef() {
  files::TFile file;
  // Without a position file, as on a first run, the designed bounds stay.
  if (!file.Open(PositionFileName(), files::TFile::fmRead)) {
    SetWindowState(wsNormal);
    return;
  }
  uint8_t bytes[PositionRecordSize] = {};
  std::size_t count = 0;
  // A short record keeps the designed values of the fields it lacks; a
  // failed read is not reported.
  while (count < PositionRecordSize) {
    // A read may deliver less than asked for, so the next one continues at the offset reached;
    // zero or less ends the loop.
    const int64_t got = file.Read(bytes + count, PositionRecordSize - count);
    if (got <= 0) break;
    count += static_cast<std::size_t>(got);
  }
  file.Close();

  TPositionRecord record;
  // The present bounds go in first: they are what a short record falls back on.
  record.Top = static_cast<uint16_t>(Top());
  record.Left = static_cast<uint16_t>(Left());
  record.Width = static_cast<uint16_t>(Width());
  record.Height = static_cast<uint16_t>(Height());
  LoadPositionRecord(bytes, count, record);

  int left = record.Left, top = record.Top, width = record.Width, height = record.Height;
  const TSize screen = ScreenSize();
  // Fitted to the screen of this run, which may differ from the one saved under. Left 1000 and
  // width 600 on a 1280-pixel screen reach 1600, so left becomes 0 and the width stays; a width of
  // 1400 is also cut to 1280. A left of -8 was saved as 65528, so it too ends at 0. Top and height
  // follow the same rule.
  if (left + width > screen.Width) left = 0;
  if (width > screen.Width) width = screen.Width;
  if (top + height > screen.Height) top = 0;
  if (height > screen.Height) height = screen.Height;
  SetBounds(left, top, width, height);
}

void TRelaydesk::SaveDef() {
  files::TFile file;
  // If the file cannot be created the position is simply not kept; closing goes on without a
  // message.
  if (!file.Open(PositionFileName(), files::TFile::fmCreate)) return;
  const TSize screen = ScreenSize();
  TPositionRecord record;
  record.Top = static_cast<uint16_t>(Top());
  record.Left = static_cast<uint16_t>(Left());
  record.Width = static_cast<uint16_t>(Width());
  record.Height = static_cast<uint16_t>(Height());
  record.ScreenWidth = static_cast<uint16_t>(screen.Width);
  record.ScreenHeight = static_cast<uint16_t>(screen.Height);
  uint8_t bytes[PositionRecordSize];
  StorePositionRecord(record, bytes);
  file.Write(bytes, sizeof bytes);
  file.Close();
}

void TRelaydesk::CleanText(TSide Side) {
  // The countdown fields stay: the polling task owns them.
  if (Side == TSide::Send) {
    for (TEdit* field : {&FilesSent, &TotalFiles, &TotalPercent, &TotalProgress, &TotalFileSize, &TotalCPS,
                         &TotalSecondsLeft, &CurrentFilename, &CurrentPercent, &CurrentProgress,
                         &CurrentFileSize, &SecondsLeftofFile, &CurrentCPS})
      field->SetText("");
  } else {
    for (TEdit* field :
         {&GetCurrentMsg, &GetTotalMessages, &GetTotalBytes, &GetFilename, &GetByteProgress, &GetCPS})
      field->SetText("");
  }
}

// The settings and filter files take the program file's own name with another extension, so they
// follow a renamed program; the header and log files have fixed names in the same folder.
void TRelaydesk::EditINIClick() { OpenInEditor(files::ChangeFileExt(files::ProgramFile(), ".INI")); }

void TRelaydesk::EditTxtClick() { OpenInEditor(InProgramFolder("HEADER.TXT")); }

void TRelaydesk::FilterButtonClick() { OpenInEditor(files::ChangeFileExt(files::ProgramFile(), ".FLT")); }

void TRelaydesk::LogfileButtonClick() {
  // One request for each log, as OpenInEditor takes a single path.
  OpenInEditor(InProgramFolder("SEND.LOG"));
  OpenInEditor(InProgramFolder("RECEIVE.LOG"));
}
