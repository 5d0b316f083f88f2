// Tool wear: the wear books of the tools the twin has used.
#pragma once

#include <cstdio>

// A tool was mounted: the tool with that specification becomes current in the wear table.
void wear_tool_in(const char *spec, double diameter);
// A cut's time (s), engagement (rad) and cutting speed (m/min) for the mounted tool's wear;
// nothing is booked until the wear model is built.
void wear_note(double dt, double engagement, double vc);
// The run summary's "wear" member (key and object).
void wear_json(FILE *f);

// One tool's wear record.
struct wear_tool_t {
    char spec[64];
    double diameter;      // mm
    double contact_s;
    double cut_m;
    double u;             // share of the tool life used up
    char basis;           // 0 until a life applies, then 'v' (flank wear) or 'l' (length)
    double vb_c;          // critical flank wear, mm
};

int wear_current(void);                  // the record of the tool in the spindle, -1 when none
const wear_tool_t *wear_get(int i);      // null when there is no such record
double wear_vb_mm(const wear_tool_t *w);
double wear_edge_um(const wear_tool_t *w);
