// The handlers of the task buttons, which the user, the command line and
// the polling task all go through: each reads the settings of its side,
// dials when asked and starts, stops or closes what its button says.
#pragma once

void RunButtonClick();
void GetOnlyClick();
void SendButtonClick();
void CheckButtonClick();
void ConnectButtonClick();
void StopGetButtonClick();
void StopSendButtonClick();
void HangupButtonClick();
void ExitButtonClick();
void AboutButtonClick();
