// The line a headless run begins with, so that a polling run that stays
// quiet for half an hour does not look hung.
#pragma once
#include <string>

#include "netferry/tasks/CommandLine.h"

// What a run with this command line will do: which sides once, which
// polling and how often, whether /SHUTDOWN ends it, and that SIGTERM does.
std::string StartNotice(const TCommandLine& Line);
