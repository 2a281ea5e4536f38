// The three scans of the FidoNet folders that fill the send list: the
// BinkleyTerm-style outbound, the netmail folder and the VFIDO folder. Each
// adds to SendList and TotalBytes and reports to the send-side activity.
#pragma once

// Packets and flow-file lines of every redirected address.
void ScanOutbound();
// Local, unsent stored messages for redirected addresses and their attaches.
void ScanNetmail();
// Files named by list files, and packets that attach nothing.
void ScanVfido();
