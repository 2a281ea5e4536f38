// The end of a run: the automatic shutdown after the last task of an
// unattended run, and the stop of workers that will not end by themselves.
#pragma once

// Saves the position, stops what still runs and closes the main window.
void AutomaticShutdown();
// Stops every worker of WinThread1 that still runs.
void KillWorkers();
// Exit or the automatic shutdown could not stop every worker: the program
// must end without waiting for them.
bool WorkersLeftRunning();
