// The CAM self-test's inspection-planning checks: what the planner measures, where the probe
// comes down, and why it leaves a feature unmeasured.
#pragma once

// Row 26: a pocket's floor left unmeasured where the probe's body would meet the material.
void probe_body_test(void);
// Row 27: touches let down in the kerf round an inside contour's core, and outside contours.
void inspect_core_test(void);
// Row 28: a small hole and slot planned with a 2 mm ball, then with a 1 mm one.
void inspect_small_ball_test(void);
