// The three scans of the FidoNet folders that fill the send list: the
// BinkleyTerm-style outbound, the netmail folder and the VFIDO folder. Each
// adds to the list it is given and reports to the send-side activity.
#pragma once

struct TSendList;

// Packets and flow-file lines of every redirected address.
void ScanOutbound(TSendList& list);
// Local, unsent stored messages for redirected addresses and their attaches.
void ScanNetmail(TSendList& list);
// Files named by list files, and packets that attach nothing.
void ScanVfido(TSendList& list);

#include <cstddef>
#include <string>
#include <string_view>

// Longest line read from a flow file and from a VFIDO list file.
constexpr std::size_t FlowLineLength = 255;
constexpr std::size_t ListLineLength = 80;
// The bound of a line of this flow file or (a name holding ".LST") VFIDO
// list file.
std::size_t ListedLineBound(std::string_view source);
// A VFIDO list file (its name holds ".LST") rather than a flow file.
bool IsListFile(std::string_view source);
// The name a flow-file or list-file line stands for, as the scans read it:
// the "^"/"#" prefix taken off, upper case, the FLOWREMAP replacement, kept
// within bound characters. Reports nothing, so the after-send rewrite can
// match lines against the send list exactly as the scan made them.
std::string FlowLineName(std::string_view line, std::size_t bound);

struct TSendEntry;
// The line, unless a mailer marked it sent ("~"), names the entry's file:
// its first bound characters, read as the scans read them, are the entry's
// Path, and their own spelling finds the entry's file.
bool FlowLineNames(std::string_view line, std::size_t bound, const TSendEntry& entry);
// The word of a file-attach subject that names the entry's file (npos: none).
std::size_t SubjectNamePosition(std::string_view subject, const TSendEntry& entry);
