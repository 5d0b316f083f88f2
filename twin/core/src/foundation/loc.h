// Quantities and typed numbers in the user's locale. Values are held in base units per kind of
// quantity (0 len mm, 1 fine um, 2 feed mm/min, 3 speed rpm, 4 vc m/min, 5 fz mm, 6 force N,
// 7 torque N.m, 8 power W, 9 temp C, 10 mass kg, 11 vol mm3, 12 mrr mm3/s, 13 accel mm/s2) and
// converted only for display and typed input. Texts lie in a per-thread ring of 16 buffers.
//
// Stand-in until the locale module lands: every user gets the metric system, numbers read as
// in an English region.
#pragma once

const char *Q(unsigned int kind, int decimals, double value);    // "12.50 mm"
const char *Qn(unsigned int kind, int decimals, double value);   // "12.50"
const char *Qg(unsigned int kind, double value);                 // "12.5 mm"
const char *Qgn(unsigned int kind, double value);                // "12.5"

// True and the value when the text is one number, optionally followed by the unit symbol (may
// be null or empty); with the unit "in" it also reads fractions (3/8, 1 3/8, 1-3/8) and the inch
// marks.
bool loc_number(const char *text, const char *unit, double *value);
