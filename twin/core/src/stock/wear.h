// Tool wear: for every tool the twin has cut with, its contact time, cut length and the share
// of its Taylor life used, with the flank wear and edge recession that follow. Reported only:
// wear does not change the cutting forces.
#pragma once

#include <cstdint>
#include <cstdio>

struct json_node;
struct jb_buf;

// A material's tool-life data ("life" in the archive's materials).
struct wear_life_t {
    double vc_ref;    // m/min
    double t_ref;     // min
    double n;         // Taylor exponent
    double vb_c;      // mm, critical flank wear
    char basis;       // 'v' the life stands for a wear land, 'l' for a cut length
    uint8_t valid;
};

struct wear_tool_t {
    char spec[64];
    double d;           // mm
    double contact_s;
    double cut_m;
    double u;           // used life share; 1 = the Taylor life is used up
    char basis;         // 0 until a valid life was applied, then 'v' or 'l'
    double vb_c;        // mm
};

enum { WEAR_TOOLS = 64 };

// Reads "cutting.wear"; with tracking off drops every record.
void wear_load(json_node *root);
void wear_life_parse(json_node *life, wear_life_t *out);
void wear_reset(void);

// A tool was mounted: the tool with that specification becomes current.
void wear_tool_in(const char *spec, double diameter);
// A new edge on every record of that specification.
void wear_new(const char *spec);
// One cut chunk of the current tool: its seconds, the angle (rad) the edge is in material per
// revolution and the cutting speed (m/min); life null or invalid books unlived seconds only.
void wear_note(const wear_life_t *life, double seconds, double angle, double vc);

int wear_count(void);
const wear_tool_t *wear_get(int i);
int wear_current(void);
double wear_unlived_s(int i);
uint8_t wear_tracking(void);
double wear_vb_mm(const wear_tool_t *t);
double wear_edge_um(const wear_tool_t *t);

// The stored form: a JSON array of the records; restoring drops all records first.
void wear_save(jb_buf *b);
void wear_restore(json_node *array);
// The run summary's member "wear".
void wear_json(FILE *f);
