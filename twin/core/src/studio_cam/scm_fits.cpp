// Fits typed on the sizes of bores and slots: their reading and the fit rows of the form.
#include "cam/fits.h"
#include "studio_cam/scm_internal.h"

// Until fits are read here, no text counts as holding one: the caller reads it as a plain length.
bool fit_read(const char *, double *size, char fit[40], fits_t *, bool *has_fit, char msg[600]) {
    if (size) *size = 0;
    if (fit) fit[0] = 0;
    if (has_fit) *has_fit = false;
    if (msg) msg[0] = 0;
    return false;
}

// The fit rows are not shown yet.
void fit_fields(const scm_op_t *, int, bool, double) {}
