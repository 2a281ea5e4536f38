// The main window: a column of buttons, the receive side above (progress
// panel, GetActivity) and the send side below (progress panel,
// SendActivity), the worker-thread component, the saved window position and
// the buttons that open the program's text files in the editor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "netferry/core/Side.h"
#include "netferry/wthread/WThread.h"
#include "platform/forms/Controls.h"
#include "platform/forms/Memo.h"

class TRelaydesk : public platform::forms::TForm {
 public:
  static constexpr int MinimumWidth = 624;
  static constexpr int MinimumHeight = 459;

  // On the window's thread. Binds the two memos to the activity streams.
  TRelaydesk();
  // Waits for running workers (without reporting their ends) before the
  // controls go.
  ~TRelaydesk() override;

  // Keeps the minimum size and shares the height between the two sides.
  void Resize();
  // The position file: the program file's path with the extension POS.
  void LoadDef();
  void SaveDef();
  // Empties the send side's progress fields (not Timeout).
  void CleanText(TSide Side);

  void EditINIClick();
  void EditTxtClick();
  void FilterButtonClick();
  void LogfileButtonClick();

  platform::forms::TPanel ButtonPanel{this, "ButtonPanel"};
  platform::forms::TButton RunButton{&ButtonPanel, "RunButton"};
  platform::forms::TButton GetButton{&ButtonPanel, "GetButton"};
  platform::forms::TButton StopGetButton{&ButtonPanel, "StopGetButton"};
  platform::forms::TButton SendButton{&ButtonPanel, "SendButton"};
  platform::forms::TButton StopSendButton{&ButtonPanel, "StopSendButton"};
  platform::forms::TButton CheckButton{&ButtonPanel, "CheckButton"};
  platform::forms::TButton ConnectButton{&ButtonPanel, "ConnectButton"};
  platform::forms::TButton HangupButton{&ButtonPanel, "HangupButton"};
  platform::forms::TImage FidoImage{&ButtonPanel, "FidoImage"};
  platform::forms::TButton SetupButton{&ButtonPanel, "SetupButton"};
  platform::forms::TButton HeaderButton{&ButtonPanel, "HeaderButton"};
  platform::forms::TButton FiltersButton{&ButtonPanel, "FiltersButton"};
  platform::forms::TButton LogFilesButton{&ButtonPanel, "LogFilesButton"};
  platform::forms::TButton AboutButton{&ButtonPanel, "AboutButton"};
  platform::forms::TButton ExitButton{&ButtonPanel, "ExitButton"};

  platform::forms::TPanel IncomingPanel{this, "IncomingPanel"};
  platform::forms::TLabel IncomingLabel{&IncomingPanel, "IncomingLabel"};
  platform::forms::TLabel GetProgressLabel{&IncomingPanel, "GetProgressLabel"};
  platform::forms::TLabel GetDecodeLabel{&IncomingPanel, "GetDecodeLabel"};
  platform::forms::TEdit GetCurrentMsg{&IncomingPanel, "GetCurrentMsg"};
  platform::forms::TEdit GetTotalMessages{&IncomingPanel, "GetTotalMessages"};
  platform::forms::TEdit GetTotalBytes{&IncomingPanel, "GetTotalBytes"};
  platform::forms::TEdit GetTimeout{&IncomingPanel, "GetTimeout"};
  platform::forms::TEdit GetFilename{&IncomingPanel, "GetFilename"};
  platform::forms::TEdit GetByteProgress{&IncomingPanel, "GetByteProgress"};
  platform::forms::TEdit GetCPS{&IncomingPanel, "GetCPS"};
  platform::forms::TRadioButton GetWaitingNetwork{&IncomingPanel, "GetWaitingNetwork"};
  platform::forms::TMemo GetActivity{this, "GetActivity"};

  platform::forms::TPanel OutgoingPanel{this, "OutgoingPanel"};
  platform::forms::TLabel OutgoingLabel{&OutgoingPanel, "OutgoingLabel"};
  platform::forms::TLabel TotalFilesLabel{&OutgoingPanel, "TotalFilesLabel"};
  platform::forms::TLabel CurrentFileLabel{&OutgoingPanel, "CurrentFileLabel"};
  platform::forms::TEdit FilesSent{&OutgoingPanel, "FilesSent"};
  platform::forms::TEdit TotalFiles{&OutgoingPanel, "TotalFiles"};
  platform::forms::TEdit TotalPercent{&OutgoingPanel, "TotalPercent"};
  platform::forms::TEdit TotalProgress{&OutgoingPanel, "TotalProgress"};
  platform::forms::TEdit TotalFileSize{&OutgoingPanel, "TotalFileSize"};
  platform::forms::TEdit TotalSecondsLeft{&OutgoingPanel, "TotalSecondsLeft"};
  platform::forms::TEdit TotalCPS{&OutgoingPanel, "TotalCPS"};
  platform::forms::TEdit Timeout{&OutgoingPanel, "Timeout"};
  platform::forms::TEdit CurrentFilename{&OutgoingPanel, "CurrentFilename"};
  platform::forms::TEdit CurrentPercent{&OutgoingPanel, "CurrentPercent"};
  platform::forms::TEdit CurrentProgress{&OutgoingPanel, "CurrentProgress"};
  platform::forms::TEdit CurrentFileSize{&OutgoingPanel, "CurrentFileSize"};
  platform::forms::TEdit SecondsLeftofFile{&OutgoingPanel, "SecondsLeftofFile"};
  platform::forms::TEdit CurrentCPS{&OutgoingPanel, "CurrentCPS"};
  platform::forms::TRadioButton WaitingNetwork{&OutgoingPanel, "WaitingNetwork"};
  platform::forms::TMemo SendActivity{this, "SendActivity"};

  // Created with the window, so its threads report to the window's thread.
  // Destroyed first: workers that still run may write to the controls.
  std::unique_ptr<TWinThread> WinThread1;
};

// The main window while it exists.
extern TRelaydesk* Relaydesk;

// A progress field of the main window, written by the tasks' workers while
// the window exists (the model's setters are thread-safe); an empty text
// empties it.
void ShowDeskField(platform::forms::TEdit TRelaydesk::*Field, std::string_view Text);

// The 12-byte position record: six unsigned 16-bit little-endian numbers.
struct TPositionRecord {
  uint16_t Top = 0, Left = 0, Width = 0, Height = 0, ScreenWidth = 0, ScreenHeight = 0;
};
constexpr std::size_t PositionRecordSize = 12;
void StorePositionRecord(const TPositionRecord& record, uint8_t (&bytes)[PositionRecordSize]);
// Takes the fields that the count bytes hold completely; the others keep
// the values record had.
void LoadPositionRecord(const uint8_t* bytes, std::size_t count, TPositionRecord& record);
