// The probe_cycle tool: an edge, corner, bore, boss or surface measured with the touch probe in
// the spindle, or the probe calibrated on a ring gauge; the work offset moved from what it found.
#pragma once

struct ai_call;

int t_probe_cycle(ai_call *c);
