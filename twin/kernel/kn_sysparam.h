// System parameters: the read-only numbered parameters above #5000 and the named ones that begin
// with '_', read from the kernel's state, and the "[PARAM:" line that answers "$#=".
#pragma once

#include "kn_kernel.h"

// Number 0 asks for the named parameter `name`; true when the parameter exists (*value set).
bool kn_param_system(const kn_kernel *k, uint32_t number, const char *name, float *value);
// Writes one "[PARAM:" line for the text after "$#=" to the channel; always 0.
uint32_t kn_param_report(kn_kernel *k, int ch, const char *text);
