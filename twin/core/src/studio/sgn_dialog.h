// The Generate-program dialog's record, which the tool runner and the generation requests read
// and write; the dialog's own functions come with the support windows.
#pragma once

#include <cstdint>

#include "foundation/bridge.h"

struct sgn_dialog_t {
    bridge_state_t state;       // the snapshot taken when the dialog opened, zeros when none
    int32_t rev;
    uint8_t open;
    char info[1400];
    const char *features_view;  // the text the view shows
    int32_t features_rev;
    char name[96];
    uint8_t verify;
    uint8_t verify_possible;
    char reason[800];
    char *features;             // owned
    int32_t info_serial;        // the language serial when the info line was filled
    int32_t generated;
    char generating[96];        // the program whose generation runs, empty when none
};
extern sgn_dialog_t sgn_dlg;
