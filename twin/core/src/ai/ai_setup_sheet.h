// The setup-sheet tool: the printable sheet of a job program_generate made, for the operator at
// the machine, written into the reports folder and audited.
#pragma once

struct ai_call;

// The tool rows' schemas.
#define SETUP_SHEET_INPUT \
    "{\"type\":\"object\",\"properties\":{\"program\":{\"type\":\"string\",\"description\":\"the name program_gen" \
    "erate was given (its job is kept with it; a job in setups: each setup's program)\"},\"version\":{\"type\":\"" \
    "integer\",\"description\":\"the job's version (default the last)\"},\"paper\":{\"type\":\"string\",\"enum\":" \
    "[\"a4\",\"letter\"],\"description\":\"the paper size (default the region's)\"},\"machine\":{\"type\":\"strin" \
    "g\"}},\"required\":[\"program\"],\"additionalProperties\":false}"

int t_setup_sheet(ai_call *c);
