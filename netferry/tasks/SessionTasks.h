// The send and get tasks carried out by real mail-server sessions.
#pragma once

// Makes the send and get tasks create, run and free sessions that show
// their progress in the main window's fields.
void InstallSessionTasks();
