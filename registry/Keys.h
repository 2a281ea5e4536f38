// The autostart entry that both programs read and write: this value of
// this key under HKEY_LOCAL_MACHINE.
#pragma once

inline constexpr const char* RunKey = "software\\microsoft\\windows\\currentversion\\run";
inline constexpr const char* RunValueName = "Haltbox";
