// The CAM self-test's inspection bench: made-up parts that exist only as height functions, a
// simulated touch probe that finds where its ball meets them, and a simulated twin of 0.05 mm
// cells; and the inspection checks built on it.
#pragma once

#include <cstdint>

struct inspect_plan_t;
struct json_node;
struct probe_prb_t;

// Where a made-up part lies (the machine coordinates of program X0 Y0 and the blank's top) and
// its top's height at part coordinates (0 at the top, -infinity off the part); ip_top without one.
struct ip_part_t {
    double x, y, z;
    double (*h)(const ip_part_t *part, double x, double y);
};

// The made-up part: a 120 x 70 block with a pocket 0.03 wider than drawn, a round pocket, a slot,
// two holes (the second 0.2 off its drawn centre), a faced step and chamfers.
double ip_top(double x, double y);
// The twin's view: the height at the middle of the 0.05 mm cell round x, y, its centre into
// centre when given. context is an ip_part_t; the plan's top-height callback.
double ip_grid_top(void *context, double *centre, double x, double y);
// Where a 2 mm ball moving from `from` along the unit direction `dir` triggers (its lowest point,
// machine coordinates) within the travel; false when it meets nothing.
bool ip_trigger(const ip_part_t *part, const double from[3], const double dir[3], double out[3], double travel);
// Preset as the command line's frame would set it for the part: origin, top, safe height, blank,
// height, a 2 mm ball and the 6 mm cutter.
void ip_preset(inspect_plan_t *plan, const ip_part_t *part);
// Every planned cycle's touches run on the part into results (at most `most`); their count, or
// -1 with " cycle %d: ..." in err (300 bytes).
int ip_probe_all(const inspect_plan_t *plan, const ip_part_t *part, probe_prb_t *results, int most, char *err);
// The planner's cycles, the probing program and the report of the job's inspection on the part,
// as one FNV-1a 64; 0 with the sentence. report, when given, gets the report's tree.
uint64_t ip_fingerprint(const ip_part_t *part, const char *job, const char *frame, json_node **report, char *err,
                        double lobing);

// Row 25: the made-up part inspected with the probe against the design and the twin.
void inspect_part_test(void);
