// The tool in the spindle: a surface of revolution from the parsed tool with helical flutes, an
// optional translucent blur shell, and the curves that turn spindle speed into drawn spin and blur.
// Built in metres in the Z slide's frame around the scene's tool centre.
#pragma once

#include <cstdint>

struct scene_t;
struct stock_tool_t;
struct vmesh_t;

// What the fluted surface needs to cut its grooves.
struct tool_flute_t {
    int32_t flutes;
    double twist;       // radians a mm of height
    double floor;       // gully floor, a fraction of the radius
    double land_end;    // fractions of a flute pitch
    double relief_end;
    double flute_end;   // mm above the tip
    double run_out;     // mm over which the flutes fade out below the flute end
    double gully;       // mm; 0 scales the radius instead
};

// The last build's numbers, for the close-up and for checks.
struct tool_build_t {
    int32_t columns;    // around the axis
    double top;         // mm above the tip
    int32_t strips;
    bool fluted;        // a flute record was used (every kind but the probe)
    tool_flute_t flute;
};

// Rebuilds the tool mesh (and the blur shell when `blur` is given) for the tool; `extra` (mm)
// lengthens the tool downward. Both meshes end with version and generation bumped.
void scene_tool_mesh(vmesh_t *tool_mesh, vmesh_t *blur, const scene_t *s, const stock_tool_t *tool, double extra);
const tool_build_t *scene_tool_last(void);

// Revolutions a second of the drawn tool at that spindle speed.
double scene_spin_rev_s(double rpm);
// Opacity of the blur shell at that spindle speed.
float scene_spin_blur(double rpm);
