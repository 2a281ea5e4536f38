/*
 * Lays out the About window once, in its constructor, from fixed pixel positions. The global
 * pointer is how the About task finds the window, and the destructor clears it.
 */
#include "netferry/ui/About.h"

using namespace platform::forms;

// Null while no such window exists; the About task tests it before showing the window.
TAboutForm* AboutForm = nullptr;

namespace {

void SetText(TLabel& label, int left, int top, int width, int height, const char* caption) {
  label.SetBounds(left, top, width, height);
  label.SetCaption(caption);
}

}  // namespace

TAboutForm::TAboutForm() : TForm("AboutForm") {
  SetCaption("About");
  SetBorderStyle(bsSingle);
  SetBorderIcons(biSystemMenu);
  SetStayOnTop(true);
  SetPosition(poScreenCenter);
  SetClientSize(610, 292);
  SetFont(TFont{"Arial", 13, clBlack});

  AboutImage.SetBounds(17, 25, 106, 134);
  AboutImage.SetPicture("about");
  SetText(AboutOverskrift, 144, 20, 440, 48, "Netferry Mailer ");
  AboutOverskrift.SetFont(TFont{"Comic Sans MS", 34, clBlack, true, true});
  SetText(MakerLabel, 144, 90, 440, 20, "Written by the Netferry developers");
  SetText(MakerLabel2, 144, 120, 440, 20, "A gateway between FidoNet and Internet mail");
  // The line spans 17 to 593 in a client width of 610, which leaves 17 pixels on either side.
  Bevel1.SetBounds(17, 181, 576, 2);
  Bevel1.SetShape(bsTopLine);
  SetText(ContactHeader, 17, 195, 200, 20, "Contact details:");
  SetText(wwwlabel, 144, 195, 440, 20, "http://www.example.org/netferry/");
  SetText(ftplabel, 144, 220, 440, 20, "ftp://ftp.example.org/pub/netferry/");
  SetText(emaillabel, 144, 245, 440, 20, "netferry@example.org");
}

TAboutForm::~TAboutForm() {
  // Cleared only when it points to this very window, so destroying another one does not lose it.
  if (AboutForm == this) AboutForm = nullptr;
}
