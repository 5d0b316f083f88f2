// DXF drawings: reads the text of an ASCII DXF (group-code and value line pairs) into paths with
// bulge arcs in millimetres, joins open pieces whose ends meet, and notes what it left out.
#pragma once

#include <cstddef>

#include "cam/cam_path.h"

struct cam_dxf_opts_t {
    double tolerance;     // mm the sampled curves keep to; 0.005 when not above 0
    double join;          // mm within which open ends are joined; 0.01 when not above 0
    double unit;          // mm per drawing unit when the header says none; 1 when not above 0
    const char *layers;   // comma-separated layer names to read; null or empty: every layer on
};

// Appends the drawing's paths to set; on failure set is as it was and err holds one sentence.
// mm_per_unit receives the header's millimetres per unit (0 when it says none); notes the notes
// joined by "; ". opts, mm_per_unit and notes may be null.
bool cam_dxf_doc(const char *text, const cam_dxf_opts_t *opts, cam_paths_t *set, double *mm_per_unit,
                 char *notes, size_t notesn, char *err, size_t errn);
