// The main window wired to task control.
#pragma once

class TRelaydesk;

// Wires the task buttons, the close request and WinThread1's events of the
// main window to task control, and the polling task to the same handlers
// as the buttons.
void BindTaskControl(TRelaydesk& Desk);
