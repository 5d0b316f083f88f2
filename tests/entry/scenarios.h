// The shipped scenarios that the run tests give kr5sim.
#pragma once

#include <string>

inline const std::string SETTINGS = std::string(KR5_SCENARIOS) + "/kr5-settings.nc";
inline const std::string MOVES = std::string(KR5_SCENARIOS) + "/move.nc";
