// What tools and tests of the window renderer reach on the window thread:
// the widget that shows a control, a sync on demand, and the pictures.
#pragma once
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QWidget>
#include <string_view>

namespace platform::forms {

class TControl;

// The widget showing the control; null when it has none (not on a form, or
// no window renderer runs).
QWidget* WidgetOf(const TControl& control);

// Brings every widget in step with the model now, memo lines included.
void SyncWidgets();

// The pictures a TImage or a form icon names: "netferry" (the program's
// icon), "fido" (47 x 49), "about" (106 x 134), "haltbox" (the tray tool's
// icon). A null pixmap for others.
QPixmap DrawPicture(std::string_view name);
QIcon ProgramIcon();

// The dialog button of a message-box answer (IDOK, IDYES, ...).
QMessageBox::StandardButton StandardButtonFor(int id);

}  // namespace platform::forms
