/*
 * Keeps a table of tray icon controls, keyed by window number and icon number, and changes it
 * according to packed notification records. Shell_NotifyIconA decodes a record, finds the form
 * that owns the window, then adds, updates or removes the entry. Pictures travel through a record
 * as numbers: IconHandle numbers a name, and IconPicture turns the number back into the name when
 * the record is applied. That lookup takes picturesMutex while tableMutex is held, so code that
 * holds picturesMutex must not take tableMutex.
 */
#include "platform/forms/Tray.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/forms/Headless.h"
#include "platform/forms/Renderer.h"

namespace platform::forms {

namespace {

// Writes the low byte first whatever the host's byte order, so 0x0200 is stored as 00 02 00 00.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

std::mutex tableMutex;
std::mutex picturesMutex;
// Callers hold picturesMutex. A handle is a position in this list plus one, so names may be
// appended but not removed or reordered.
std::vector<std::string>& Pictures() {
  static auto* pictures = new std::vector<std::string>;
  return *pictures;
}
// Icons stay until deleted; a program that ends without deleting its icon
// leaves it to the process's end.
std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<TTrayIcon>>& Icons() {
  static auto* icons = new std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<TTrayIcon>>;
  return *icons;
}

TForm* FormWithHandle(uint32_t handle) {
  for (TForm* form : Forms())
    if (form->WindowHandle() == handle) return form;
  return nullptr;
}

// Touches only the fields whose flag is set: a change with NIF_TIP alone keeps the picture and the
// callback. With NIF_ICON, a number that has no picture sets an empty picture name.
void Apply(TTrayIcon& icon, const TNotifyIconData& data) {
  if (data.Flags & NIF_MESSAGE) icon.SetCallbackMessage(data.CallbackMessage);
  if (data.Flags & NIF_ICON) icon.SetPicture(IconPicture(data.Icon));
  if (data.Flags & NIF_TIP) icon.SetCaption(data.Tip);
}

void SayNoTrayOnce() {
  static std::atomic<bool> said{false};
  // exchange returns the earlier value, so one caller alone sees false and writes the line, even
  // when several threads arrive together.
  if (said.exchange(true)) return;
  const std::string line = HeadlessLine(Application().Title(), ": ",
                                        "no system tray here; the tray icon exists in the program only");
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

std::array<uint8_t, NotifyIconDataSize> NotifyIconBytes(const TNotifyIconData& data) {
  std::array<uint8_t, NotifyIconDataSize> bytes{};
  Put32(&bytes[0], data.Size);
  Put32(&bytes[4], data.Window);
  Put32(&bytes[8], data.Id);
  Put32(&bytes[12], data.Flags);
  Put32(&bytes[16], data.CallbackMessage);
  Put32(&bytes[20], data.Icon);
  // Copies at most 63 bytes. The array starts zeroed, so the byte after the tip is already its
  // NUL.
  const std::size_t length = std::min(data.Tip.size(), NotifyIconTipSize - 1);
  for (std::size_t i = 0; i < length; ++i) bytes[24 + i] = static_cast<uint8_t>(data.Tip[i]);
  return bytes;
}

// The caller must supply 88 readable bytes, since the size is itself read from the record. On
// failure data is left untouched.
bool ReadNotifyIconBytes(const uint8_t* bytes, TNotifyIconData& data) {
  if (!bytes || Get32(bytes) != NotifyIconDataSize) return false;
  data.Size = NotifyIconDataSize;
  data.Window = Get32(bytes + 4);
  data.Id = Get32(bytes + 8);
  data.Flags = Get32(bytes + 12);
  data.CallbackMessage = Get32(bytes + 16);
  data.Icon = Get32(bytes + 20);
  data.Tip.clear();
  // The count also ends the loop, so a tip that fills all 64 bytes without a NUL stops at the
  // record's last byte, 87.
  for (std::size_t i = 0; i < NotifyIconTipSize && bytes[24 + i]; ++i) data.Tip += static_cast<char>(bytes[24 + i]);
  return true;
}

uint32_t IconHandle(std::string_view picture) {
  if (picture.empty()) return 0;
  std::lock_guard<std::mutex> lock(picturesMutex);
  auto& pictures = Pictures();
  // The first name gets 1 and the second 2, which leaves 0 free to mean no picture.
  for (std::size_t i = 0; i < pictures.size(); ++i)
    if (pictures[i] == picture) return static_cast<uint32_t>(i + 1);
  pictures.emplace_back(picture);
  return static_cast<uint32_t>(pictures.size());
}

std::string IconPicture(uint32_t handle) {
  std::lock_guard<std::mutex> lock(picturesMutex);
  const auto& pictures = Pictures();
  return handle >= 1 && handle <= pictures.size() ? pictures[handle - 1] : std::string();
}

TTrayIcon::TTrayIcon(TForm& owner, uint32_t id) : TControl(&owner, ckTrayIcon, owner.Name() + ".TrayIcon"), owner_(owner), id_(id) {
  SetTabStop(false);
}

std::string TTrayIcon::Picture() const {
  return Read([&] { return picture_; });
}
void TTrayIcon::SetPicture(std::string_view picture) {
  Update(chStyle, [&] {
    if (picture_ == picture) return false;
    picture_ = picture;
    return true;
  });
}
uint32_t TTrayIcon::CallbackMessage() const {
  return Read([&] { return callback_; });
}
void TTrayIcon::SetCallbackMessage(uint32_t message) {
  Update(0, [&] {
    callback_ = message;
    return false;  // nothing to show
  });
}

void TTrayIcon::Notify(uint32_t mouseMessage) {
  // The only route to a window's code this layer has for a callback is the
  // mouse-move event; any other callback number reaches nobody.
  if (CallbackMessage() != WM_MOUSEMOVE) return;
  // The position is passed in twips, so the message is scaled up first; a double click arrives as
  // 515 pixels.
  owner_.MouseMove(static_cast<int>(mouseMessage) * TForm::TwipsPerPixel, 0);
}

bool Shell_NotifyIconA(uint32_t message, const uint8_t* record) {
  TNotifyIconData data;
  if (!ReadNotifyIconBytes(record, data)) return false;
  TForm* form = FormWithHandle(data.Window);
  if (!form) return false;
  const auto key = std::make_pair(data.Window, data.Id);
  std::unique_ptr<TTrayIcon> gone;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto& icons = Icons();
    const auto it = icons.find(key);
    switch (message) {
      case NIM_ADD: {
        if (it != icons.end()) return false;
        // The icon is filled in before it enters the table, so FindTrayIcon cannot return one with
        // its first record half applied.
        auto icon = std::make_unique<TTrayIcon>(*form, data.Id);
        Apply(*icon, data);
        icons.emplace(key, std::move(icon));
        break;
      }
      case NIM_MODIFY:
        if (it == icons.end()) return false;
        Apply(*it->second, data);
        break;
      case NIM_DELETE:
        if (it == icons.end()) return false;
        // The icon is moved out before the erase, which would otherwise destroy it while the lock
        // is held.
        gone = std::move(it->second);
        icons.erase(it);
        break;
      default:
        return false;
    }
  }
  // Destroyed outside the table's lock: the renderer hears of it.
  gone.reset();
  if (message == NIM_ADD && !Renderer().TrayAvailable()) SayNoTrayOnce();
  return true;
}

// The table keeps ownership and the lock covers the lookup alone, so the pointer must not be used
// after a NIM_DELETE for the same key.
TTrayIcon* FindTrayIcon(uint32_t window, uint32_t id) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto& icons = Icons();
  const auto it = icons.find({window, id});
  return it == icons.end() ? nullptr : it->second.get();
}

}  // namespace platform::forms
