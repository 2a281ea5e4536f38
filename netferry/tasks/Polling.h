// The polling task: sends and gets again at fixed intervals, with the
// countdowns shown in the Timeout and GetTimeout fields.
#pragma once

void RunPolling();
