/*
 * Defines the program-wide configuration and the configuration file's initial name.
 */
#include "netferry/config/Configuration.h"

TConfiguration Configuration;
std::string ConfigFileName = "NETFERRY.INI";
