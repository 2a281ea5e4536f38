/*
 * Supplies the German wording behind the function that FormLoad and RunHaltbox call, with the
 * texts in the same order as the English module.
 */
#include "haltbox/Texts.h"

const THaltboxTexts& HaltboxTexts() {
  // Adjacent literals join without a blank, so a piece that breaks between words carries its own
  // final space, while "DOS-Eingabe" runs straight into "aufforderung" as one word. Within the
  // menu each & marks a different letter, so a changed caption needs one that is still free.
  static const THaltboxTexts texts{
      "Haltbox",
      "Hilfe",
      "Mit Haltbox wird der PC neu gestartet, heruntergefahren, Win95 neu gestartet oder der Benutzer "
      "abgemeldet. Klicken Sie mit der rechten Maustaste auf das Symbol im Systray und dann mit der linken "
      "Maustaste auf einen Menüpunkt. Soll das Programm automatisch starten, klicken Sie auf den Menüpunkt "
      "<Automatisch starten>.",
      "Kommandozeilen-Optionen",
      "Neu in dieser Version sind die Kommandozeilen-Optionen. Geben Sie dazu den vollen Pfad von Haltbox an "
      "(z.B. C:\\haltbox\\haltbox.exe /s). Die Optionen sind: /b (Computer neu starten); /d (DOS-Eingabe"
      "aufforderung); /l (von Win95 abmelden); /r (Win95 neu starten); /s (Win95 herunterfahren)",
      "Quelltext",
      "Der Quelltext von Haltbox liegt den Quellen von Netferry bei: die Ordner haltbox, setup und registry "
      "des Netferry-Projekts.",
      "OK",
      "Nichts",
      {"&Automatisch starten", "&Infos, Hilfe, Quelltext", "Haltbox &beenden", "-", "&DOS-Eingabeaufforderung",
       "Computer &neu starten", "Von Win95 ab&melden", "Win95 neu s&tarten", "Win95 &herunterfahren"},
      "Das Programm läuft bereits.",
  };
  return texts;
}
