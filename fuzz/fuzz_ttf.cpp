// libFuzzer target for outline text over mutated font files: each input is written as a font file
// in a fonts folder of the target's own and laid out; a font that cannot be read is refused with
// one sentence, never read out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cam/cam_ttf.h"

static std::string fz_font;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz_ttf_XXXXXX";
    if (!mkdtemp(dir)) abort();
    setenv("HOME", dir, 1);
    std::string fonts = std::string(dir) + "/.fonts";
    if (mkdir(fonts.c_str(), 0700) != 0) abort();
    fz_font = fonts + "/fuzz.ttf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(fz_font.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    cam_shape_t shape;
    cam_shape_init(&shape);
    char err[600] = "";
    bool ok = cam_ttf_text("HO\nOH", fz_font.c_str(), 1, &shape, err, sizeof err, 10, 0.5, 1.6, 0.01);
    if (!ok && !err[0]) abort();
    for (int i = 0; ok && i < shape.paths.n; i++)
        if (!shape.paths.p[i].closed || shape.paths.p[i].n < 2) abort();
    cam_shape_free(&shape);
    return 0;
}
