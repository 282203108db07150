// The OEM counter: one bit per channel through which the product was
// installed, OR-ed into HKLM <product key> "OemCounter".
#pragma once

#include <cstdint>
#include <map>
#include <string>

// "bcc" 1, "wyr" 2, "larkspur" 4, "chirpgame" 8.
const std::map<std::string, uint64_t>& OemChannelFlags();

// Records `channel`'s bit once per process: later calls do nothing,
// whatever their channel. An unknown channel, or a bit already present,
// writes nothing. Failures are ignored.
void AddOemCounter(const std::string& channel);
