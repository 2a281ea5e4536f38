// The About window: the program's title, its makers and where to reach
// them. Created hidden at start, shown by the About task, hidden again by
// its close box.
#pragma once
#include "platform/forms/Controls.h"

class TAboutForm : public platform::forms::TForm {
 public:
  TAboutForm();
  ~TAboutForm() override;

  platform::forms::TImage AboutImage{this, "AboutImage"};
  platform::forms::TLabel AboutOverskrift{this, "AboutOverskrift"};
  platform::forms::TLabel MakerLabel{this, "MakerLabel"};
  platform::forms::TLabel MakerLabel2{this, "MakerLabel2"};
  platform::forms::TBevel Bevel1{this, "Bevel1"};
  platform::forms::TLabel ContactHeader{this, "ContactHeader"};
  platform::forms::TLabel wwwlabel{this, "wwwlabel"};
  platform::forms::TLabel ftplabel{this, "ftplabel"};
  platform::forms::TLabel emaillabel{this, "emaillabel"};
};

extern TAboutForm* AboutForm;
