// The material catalogue's rows and the names materials carry in other standards and trades.
#pragma once

#include "stock/stock.h"

struct material_t {
    char key[24];        // the code set-ups name the material by
    char name[128];
    char group[24];      // such as a VDI or ISO group
    stock_mat_t mat;
    float color[3];      // 0..1
    double vc[2];        // m/min, the cutting-speed range
    char note[96];
};

// The first alias whose normalised name equals the normalised name, counting every name of every
// row in table order; -1 when none.
int material_match(const char *name);
// The code of the row that holds the matching alias, or null.
const char *material_code(const char *name);
// Alias number index (as material_match counts) and its row's code; null beyond the last.
const char *material_alias_at(int index, const char **code);
bool material_alias_tag(int index, int *standard, bool *closest);
// The names of that code's row in table order, at most max; each array may be null.
int material_aliases(const char *code, const char **names, int *standards, bool *closest, int max);
// "GB", "GB_OLD", "EN", ... for 0..11; "?" otherwise.
const char *material_std_id(int index);
