// FMI view: the twin as an FMI 2.0 co-simulation slave over the lockstep API, a fixed table of
// scalar variables read from the twin's state, inputs set through the twin's own inputs, and the
// model description a master reads. Simulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum { FMI_REAL = 0, FMI_INTEGER = 1, FMI_BOOLEAN = 2, FMI_STRING = 3 };
enum { FMI_OUTPUT = 0, FMI_INPUT = 1, FMI_PARAMETER = 2 };
enum { FMI_CONTINUOUS = 0, FMI_DISCRETE = 1, FMI_TUNABLE = 2 };

struct fmi_var_t {
    uint32_t vr;
    const char *name;
    int32_t type, causality, variability;
    const char *unit;   // "" for none
    const char *description;
};

struct fmi_value_t {
    double number;   // Integer and Boolean values too
    char text[1100];
};

const char *fmi_type_name(int type);
const char *fmi_causality_name(int causality);
const char *fmi_variability_name(int variability);

int fmi_var_count(void);
const fmi_var_t *fmi_var(int index);    // null beyond the table
const fmi_var_t *fmi_find(uint32_t vr);
void fmi_snapshot(void);                // the twin's state for the next reads
// False for a reference not in the table (the value then 0 and "").
bool fmi_get(uint32_t vr, fmi_value_t *out);
// Sets an input or parameter; false with the reason.
bool fmi_set(uint32_t vr, const char *text, char *msg, size_t size, double number);
void fmi_guid(char out[40]);
void fmi_write_model_description(FILE *f);
// "--fmi-model-description": to the path ("-": standard output); the exit status.
int fmi_model_description_cli(const char *path);
void fmi_forget_time(void);             // the lockstep client moved time itself
