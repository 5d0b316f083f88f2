// The set-up's geometry: where the blank sits, its mass, the fixture's parts as simple solids,
// what the fixture holds and a sentence for the user; or one sentence that refuses the set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stock/setup_spec.h"

enum { SETUP_MAX_PARTS = 32 };
// Part kinds.
enum { SETUP_PART_VISE_BODY, SETUP_PART_JAW, SETUP_PART_PLATE, SETUP_PART_STRAP, SETUP_PART_STUD,
       SETUP_PART_HEEL, SETUP_PART_VBLOCK };

// One fixture part: an upright box or a vertical cylinder; plan from the table origin, heights
// above the table.
struct setup_prim_t {
    char name[20];
    uint8_t box;
    double c[2];
    double half[2];   // along the part's own axes; 0 for a cylinder
    double angle;     // rad, of its first axis from machine X
    double r;         // a cylinder's radius
    double h[2];
    int32_t part;
    uint8_t cuttable;   // the tool may cut into it (the sacrificial plate)
};

struct setup_geom_t {
    uint8_t built;
    char refusal[512];
    char warning[400];
    setup_prim_t parts[SETUP_MAX_PARTS];
    int32_t n_parts;
    double at[2];          // machine X, Y of the blank's centre
    double angle;          // rad
    double bottom, top;    // machine Z
    double mass;           // g
    double hold[3];        // N along u, v and upward; +inf where it cannot slip
    double clamp;          // N
    char description[400];
};

// What the caller tells the build; it may be absent.
struct setup_build_ctx_t {
    uint8_t check_spindle;   // refuse when the spindle stands where the set-up would go
    double tool[3];          // machine X, Y, Z of the spindle's tool-tip reference
    double tip_offset;       // mm the mounted tool's tip lies below the reference tip
    uint8_t skip_checks;     // stop after the fixture: no placement checks, no warnings
};

// Builds the set-up; false with the translated refusal in geom->refusal. Changes nothing.
bool setup_build(const setup_spec_t *spec, const setup_build_ctx_t *ctx, setup_geom_t *geom);
