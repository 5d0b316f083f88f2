// Set-up placement checks and tool clearance: plan-view zones, the checks that end every set-up
// build, and the clearance record the state and the run summary publish.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stock/setup_build.h"

// A plan-view zone: a rectangle at an angle or a circle, with a height range above the table.
struct setup_zone_t {
    uint8_t box;
    double c[2];
    double half[2];
    double cos, sin;
    double r;
    double h[2];
};

// The zone's extent from its centre along the direction (dx, dy).
double reach(const setup_zone_t *z, double dx, double dy);
// Overlap in plan by more than 0.01 mm; heights are not compared.
bool plan_overlap2(const setup_zone_t *a, const setup_zone_t *b);
// Whether the zone lies on the table; else the edge (0 right, 1 left, 2 back, 3 front) and by how much.
bool on_table(const setup_zone_t *z, int *edge, double *over);

// The checks that end a build, on a geometry whose fixture is built; false with the refusal in
// geom->refusal. Warnings go to geom->warning.
bool setup_checks(const setup_spec_t *spec, const setup_build_ctx_t *ctx, setup_geom_t *geom, double hx, double hy,
                  double h);

// The warnings that end the checks (they never refuse), into geom->warning.
void setup_warnings(const setup_build_ctx_t *ctx, setup_geom_t *geom);

// Brings the clearance record up to date with the set-up, the mounted tool and the tool table;
// raises a notice when a tool change leaves the tool unable to pass.
void zb_refresh(void);
// The record's member "z":{...} (the buffer holds 1600 bytes); its length.
int zb_json(char *buf, size_t size);
