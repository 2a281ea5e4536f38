// What several whole-program tests share: the one mail of a mailbox they
// fetch, and the look for a text in a run's output or a file.
#pragma once
#include <string>

inline const std::string UplinkMail = "From: uplink@example.org\r\nSubject: hello\r\n\r\nbody\r\n";

inline bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
