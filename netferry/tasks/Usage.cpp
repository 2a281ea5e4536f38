/*
 * Composes the answers to the two informational switches and returns them as strings. InfoAnswer
 * walks the arguments and picks the text of the first match; with no match the caller gets no
 * value and goes on with the ordinary command line. Nothing is printed here, so where the text
 * goes is the caller's choice.
 */
#include "netferry/tasks/Usage.h"

#include "netferry/tasks/BuildVersion.h"

std::string UsageText() {
  // Line breaks and spaces inside the raw literal are printed as they stand, and the text starts
  // right after the opening parenthesis so that no blank line comes first. A closing parenthesis
  // followed directly by a double quote would end the literal. Exit codes 2 to 5 repeat the values
  // of TRunFailure by hand, so a change there has to be made here too.
  return R"(Usage: netferry [SWITCH]...
       netferry --help | --version
       netferry --authorize [/CFG:name]

Netferry Mailer, the gateway between a FidoNet node's folders and Internet
mail. Without a switch it shows its window and waits for its buttons.

Switches (any case; a switch counts wherever it occurs in an argument):
  /SEND         send once at start
  /GET          get once at start
  /AUTO         send and get once at start
  /PUT:n        send every n minutes (at most four digits; 0 = off)
  /CHECK:n      get every n minutes (at most four digits; 0 = off)
  /HANGUP       hang up every dial-up connection at once
  /SHUTDOWN     end once the started sends and gets are done, with an exit code
  /CFG:name     read the settings from that file instead of NETFERRY.INI
  --help        show this text and end
  --version     show the version and end
  --authorize   get the OAuth 2.0 tokens for SMTPAUTH or POPAUTH XOAUTH2 and
                OAUTHBEARER (the OAUTH keys): shows an address and a code to
                enter on any device, waits, stores the tokens (exit 0; 2 for a
                settings error, 4 when the grant was refused or expired)

Platform settings (environment variables; default in brackets):
  W32_PROGRAM_DIR     program folder: NETFERRY.INI, the logs (the program's)
  W32_DRIVE_<L>       folder that drive letter L maps to (/)
  W32_SERVICES        services file for the smtp and pop3 ports (/etc/services)
  W32_PHONEBOOK       the dial-up phone book (~/.config/netferry/phonebook)
  W32_DIALUP_LIBRARY  dial-up library (beside netferry, else the installed one)
  W32_EDITOR          program that opens NETFERRY.INI for editing (xdg-open)
  W32_TERMINAL        program for a terminal (x-terminal-emulator)
  W32_REGISTRY_DIR    registry files of haltbox and setup
                      (~/.local/share/netferry/registry)
  W32_POWER_LOG       record power actions in this file instead of doing them
  W32_HEADLESS        1: no window even with a display

Headless mode: without a display, or with W32_HEADLESS=1, no window is
shown; one line on standard error says what the run will do, each activity
line goes to standard output ("SendActivity ...", "GetActivity ..."),
messages go to standard error. SIGTERM, SIGINT and SIGHUP end the run as
the Exit button does. For cron and systemd timers:
  W32_HEADLESS=1 W32_PROGRAM_DIR=/srv/fido/netferry netferry /AUTO /SHUTDOWN

Exit codes (with /SHUTDOWN; otherwise 0):
  0  all went well, or there was nothing to do
  2  a settings error of a side that was asked for
  3  the dial before a task did not connect
  4  a send did not complete
  5  a get did not complete
  100, 101, 103, 203, 204  a run-time error ("Runtime error N at ADDR")
  128 + N  a second signal N ended the run at once

Settings guide: man netferry(1); SETTINGS.md and the examples in
share/doc/netferry/ of the installation (docs/ in the source tree).
)";
}

std::string VersionText(bool WindowBuilt) {
  // Starting from a std::string makes each + a concatenation. The parentheses around the choice
  // are needed because + binds tighter than the conditional operator.
  return std::string("Netferry Mailer 2.00\nbuild ") + NETFERRY_BUILD_VERSION +
         (WindowBuilt ? ", with the Qt 6 window\n" : ", without the Qt 6 window (headless only)\n");
}

std::optional<std::string> InfoAnswer(const std::vector<std::string>& Arguments, bool WindowBuilt) {
  for (const std::string& argument : Arguments) {
    // The match is exact and case-sensitive, unlike that of the slash switches: --HELP is passed
    // over. With "/SEND --version --help" the version text is returned, as it is met first.
    if (argument == "--help") return UsageText();
    if (argument == "--version") return VersionText(WindowBuilt);
  }
  return std::nullopt;
}
