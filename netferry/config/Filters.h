// The filter file NETFERRY.FLT (named after the program file) and the four
// header-field lists plus @ALL that choose the mails to retrieve.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// The filter file's name: the program file's path with the extension FLT.
std::string FilterFileName();

// Empties the lists and reads the filter file into Configuration.
void ReadFilters();

// Every key of the filter file.
std::vector<std::string_view> FilterKeys();
