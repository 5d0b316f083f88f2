// libFuzzer target for thread designations: any text is read into a thread or refused with a
// sentence, never past its end, and a thread it reads has a positive diameter and pitch.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 200) return 0;
    // A heap copy of exactly the text, so that a read past its end is caught.
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    double d, pitch, angle, taper, k;
    char label[64], err[600] = "";
    int ok = thread_of(text, &d, &pitch, &angle, &taper, &k, label, err, sizeof err);
    if (!ok && !err[0]) abort();
    if (ok && !(d > 0 && pitch > 0 && std::isfinite(d) && std::isfinite(pitch) && memchr(label, 0, sizeof label)))
        abort();
    free(text);
    return 0;
}
