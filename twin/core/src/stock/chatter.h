// Chatter stability: the maps of the regenerative stability limit over the spindle speed.
#pragma once

// Sets the maps' lowest speed: the speed itself, at most 30,000, when it is finite and above
// 1,000, else 1,000; returns the speed given, clamped to 30,000 when it was above 1,000.
double chatter_set_rpm_floor(double rpm);
double chatter_rpm_floor(void);
