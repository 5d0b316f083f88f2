// libFuzzer target for formulas: any text parses or fails with one sentence, a parsed formula
// evaluates anywhere, and a curve from two lines either gives a path of two or more vertices or
// fails with an empty path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 400) return 0;   // long formulas only repeat the short ones, more slowly
    std::string text((const char *)data, size);
    char err[400] = "";
    cam_expr_t *ex = cam_expr_parse(text.c_str(), err, sizeof err);
    if (!ex && !err[0]) abort();
    for (double t : {0.0, -1.5, 1e300, -0.0}) cam_expr_eval(ex, t);
    cam_expr_free(ex);

    // Short formulas for the curve: a curve that jumps about evaluates both 600,000 times.
    size_t nl = text.find('\n');
    std::string x = text.substr(0, nl).substr(0, 48), y = nl == std::string::npos ? "t" : text.substr(nl + 1, 48);
    cam_path_t p;
    bool ok = cam_expr_curve(x.c_str(), y.c_str(), size % 2 == 0, &p, err, sizeof err, -2, 3, 0.01);
    if (ok ? p.n < 2 : (p.n != 0 || !err[0])) abort();
    cam_path_free(&p);
    return 0;
}
