// Checks over the view's meshes that more than one test needs.
#pragma once

#include <cmath>

#include "view/vmesh.h"

// Triangles of area (cross product longer than min_len) wound against their vertex normals:
// each should be counter-clockwise seen from the side its normals face.
inline int wound_against_normals(const vmesh_t &m, double min_len = 1e-14)
{
    int against = 0;
    for (int t = 0; t + 2 < m.n_indices; t += 3) {
        const float *p[3];
        for (int k = 0; k < 3; k++) p[k] = m.vertices + VMESH_FLOATS * m.indices[t + k];
        double a[3], b[3];
        for (int k = 0; k < 3; k++) a[k] = p[1][k] - p[0][k], b[k] = p[2][k] - p[0][k];
        double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len < min_len) continue;
        double dot = 0;
        for (int k = 0; k < 3; k++) dot += n[k] / len * (p[0][3 + k] + p[1][3 + k] + p[2][3 + k]);
        if (dot <= 0) against++;
    }
    return against;
}
