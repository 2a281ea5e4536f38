// The building of the send list: the three scans in their order, then the
// summary of what they found and whether it is enough to send.
#pragma once

#include "netferry/outbound/SendList.h"

// Empties the list, runs the three scans into it, reports what was found
// and says whether there is enough to send. Returns false at once when
// another building is under way. An EConvertError from a redirect's
// address ends the building and reaches the caller.
bool BuildList(TSendList& list);
