// The notification area: tray icons in the control model, and the shell's
// call that adds, changes and deletes them from the system's 88-byte
// notification record. A renderer with a system tray shows each icon
// there; without one the icons live in the model only (said once on
// standard error). Mouse events on an icon reach the owning window as the
// record's callback message: with the mouse-move message (512) as the
// callback, as a mouse move over the window whose horizontal position in
// pixels is the mouse message that happened on the icon.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/forms/Controls.h"

namespace platform::forms {

constexpr uint32_t WM_MOUSEMOVE = 0x0200;      // 512
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;    // 513
constexpr uint32_t WM_LBUTTONUP = 0x0202;      // 514
constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;  // 515
constexpr uint32_t WM_RBUTTONDOWN = 0x0204;    // 516
constexpr uint32_t WM_RBUTTONUP = 0x0205;      // 517
constexpr uint32_t WM_MBUTTONDOWN = 0x0207;
constexpr uint32_t WM_MBUTTONUP = 0x0208;

constexpr uint32_t NIM_ADD = 0;
constexpr uint32_t NIM_MODIFY = 1;
constexpr uint32_t NIM_DELETE = 2;
constexpr uint32_t NIF_MESSAGE = 1;
constexpr uint32_t NIF_ICON = 2;
constexpr uint32_t NIF_TIP = 4;

// The 8-bit-character notification record, written and read field by
// field: size at 0, window 4, icon number 8, flags 12, callback message
// 16, icon 20, tip 24 (64 bytes, NUL-terminated).
constexpr std::size_t NotifyIconDataSize = 88;
constexpr std::size_t NotifyIconTipSize = 64;
struct TNotifyIconData {
  uint32_t Size = NotifyIconDataSize;
  uint32_t Window = 0;
  uint32_t Id = 0;
  uint32_t Flags = 0;
  uint32_t CallbackMessage = 0;
  uint32_t Icon = 0;
  std::string Tip;  // up to 63 characters are kept, then the NUL
};
std::array<uint8_t, NotifyIconDataSize> NotifyIconBytes(const TNotifyIconData& data);
// False when the record's size field is not 88.
bool ReadNotifyIconBytes(const uint8_t* bytes, TNotifyIconData& data);

// A number for a picture name (the form's icon), as an icon handle; the
// same name gives the same number. 0 for an empty name.
uint32_t IconHandle(std::string_view picture);
std::string IconPicture(uint32_t handle);

class TTrayIcon : public TControl {
 public:
  TTrayIcon(TForm& owner, uint32_t id);
  TForm& Owner() const { return owner_; }
  uint32_t Id() const { return id_; }
  // The tip is the caption; Visible is whether it is in the tray.
  std::string Picture() const;
  void SetPicture(std::string_view picture);
  uint32_t CallbackMessage() const;
  void SetCallbackMessage(uint32_t message);
  // A mouse message on the icon (WM_LBUTTONDBLCLK ...), from the renderer
  // on the window's thread or from a test: goes to the owner as described
  // above.
  void Notify(uint32_t mouseMessage);

 private:
  TForm& owner_;
  const uint32_t id_;
  std::string picture_;
  uint32_t callback_ = 0;
};

// The system's call: NIM_ADD, NIM_MODIFY or NIM_DELETE with a record of 88
// bytes; the window is found by its number. False when the record is
// malformed, the window unknown, an added icon exists already or a
// changed or deleted one does not.
bool Shell_NotifyIconA(uint32_t message, const uint8_t* record);

// The icon that window number and icon number name; null when none.
TTrayIcon* FindTrayIcon(uint32_t window, uint32_t id);

}  // namespace platform::forms
