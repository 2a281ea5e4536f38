/*
 * Supplies the English wording through the same function the German module defines, so one program
 * can link only one of them.
 */
#include "haltbox/Texts.h"

const THaltboxTexts& HaltboxTexts() {
  // Values are matched to THaltboxTexts by position, so an added or moved text must keep the
  // struct's order. Menu entry 0 has to stay the autostart one, because FormLoad ticks item 0.
  static const THaltboxTexts texts{
      "Haltbox",
      "Help",
      "Haltbox is used for rebooting the PC, to exit, restart Win95 and to logoff. Click with your right "
      "mouse-button on the symbol in the systray and click with the left mouse-button on a menu item. If you "
      "want the program to be start automatically, click on the menu item <Start automatically>.",
      "CommandLine Options",
      "New in this version are the command-line options. You have to type in the full path of Haltbox to make "
      "them work (e.g. C:\\haltbox\\haltbox.exe /s). The command-line options are: /b (reboot the computer); "
      "/d (DOS-Prompt); /l (log off from Win95); /r (restart Win95); /s (shutdown Win95)",
      "SourceCode",
      "The source code of Haltbox comes with the Netferry sources: the folders haltbox, setup and registry "
      "of the Netferry project.",
      "OK",
      "Nothing",
      {"Start &automatically", "&Infos, Help, Source", "&Exit Haltbox", "-", "&DOS-Prompt", "Re&boot Computer",
       "&Logoff from Win95", "&Restart Win95", "&Shutdown Win95"},
      "The program is already running.",
  };
  return texts;
}
