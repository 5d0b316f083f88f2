// Where a hidden copy of a machine is set up from (an example, a set-up given in the call, or the
// machine's own workpiece as cut), taking and preparing such a copy, making a machine ready to
// run a program, and starting a program as a run after its check.
#pragma once

#include <cstdint>

struct ai_call;
struct jb_buf;

// A fixture to hold the blank in: its kind (empty: none), sides letter and protrusion.
struct osrc_hold {
    char fixture[16];
    char sides;
    double protrude;
};

// A setup source; zero-filled when made, freed (its snapshot file removed) with osrc_free.
struct osrc {
    char example[64];             // an example's id: when set nothing else is used
    char *spec;                   // the set-up as JSON text, or null
    char tool[80];
    char *tools;                  // the tool table as JSON text, or null
    uint8_t has_g54;
    double g54[3];                // machine mm
    char part[640];               // the design part: an STL path, or "example:<id>"
    char snapshot[700];           // a temporary file with the workpiece as cut; empty for none
    double removed_mm3, deepest_mm;
    char snapshot_machine[24];
    char snapshot_error[180];     // why the workpiece could not be read; empty when it could
    uint8_t fresh;                // a fresh blank was asked for
    // A later set-up of a job in several set-ups.
    uint8_t next;
    char prev_snapshot[700];      // the workpiece the set-up before left
    double prev_removed_mm3;
    osrc_hold hold_as_before;
    char turn;                    // 0, 'u' or 'v'
    osrc_hold new_fixture;
    char next_tool[80];
    char *next_tools;
    uint8_t has_zero;
    double next_zero[3];
};

osrc *osrc_new(void);        // zero-filled; null when out of memory
void osrc_free(osrc *s);     // removes the snapshot file; null allowed
// The call's setup source, or null with the call's error set; with missing_ok a machine that
// does not exist yet gives an empty source.
osrc *osrc_from_call_as(ai_call *c, bool missing_ok);
// Takes the hidden copy "~<base><n>" and prepares it from the call's setup source.
bool on_copy(ai_call *c, const char *base, int count);
// Makes the call's machine ready to run a program: reset, unlock, home; the steps go into did
// (null allowed) as JSON strings.
bool ready_did(ai_call *c, jb_buf *did);
bool start_program_as(ai_call *c, const char *text, const char *name);
