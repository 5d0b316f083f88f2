// The CAM self-test's maths checks. The CAM computes its sines, logarithms and number texts with
// kernels of its own so that every program is the same on every machine; these checks hold those
// kernels to the platform's libm and to exact decimal reading. A failing check's detail says what
// each failing case gave and what was wanted.
#include "cam_cli/selftest_math.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam_cli/selftest.h"
#include "foundation/cam_math.h"

namespace {

// What went wrong, one clause a failure; cut to what fits.
struct sgm_bad_t {
    char text[480];
    size_t len;
    bool empty() const { return len == 0; }
    const char *c_str() const { return text; }
};

// Appends one clause (" what gave G want W;") to the detail.
void sgm_clause(sgm_bad_t *bad, const char *what, const char *gave, const char *want)
{
    if (bad->len + 1 >= sizeof bad->text) return;
    int n = snprintf(bad->text + bad->len, sizeof bad->text - bad->len, " %s gave %s want %s;", what, gave, want);
    if (n > 0) bad->len = bad->len + (size_t)n < sizeof bad->text ? bad->len + (size_t)n : sizeof bad->text - 1;
}

void sgm_largest(double *e, double err)
{
    if (!(err <= *e)) *e = err;   // a not-a-number error is the largest of all
}

void sgm_libm(void)
{
    double e = 0;
    for (int i = -2000; i <= 2000; i++) {
        double a = i * 0.0137;
        double s = sin(a), c = cos(a);
        sgm_largest(&e, fabs(cam_sin(a) - s));
        sgm_largest(&e, fabs(cam_cos(a) - c));
        sgm_largest(&e, fabs(cam_atan2(s, 1.3 * c) - atan2(s, 1.3 * c)));
        double x = exp(a / 300);
        sgm_largest(&e, fabs(cam_exp(a / 300) - x) / x);
        if (a > 0) sgm_largest(&e, fabs(cam_log(a) - log(a)) / fmax(fabs(log(a)), 1));
    }
    bool held = e < 1e-14;
    check("math: sin cos atan2 exp log", held, "largest error %.3g%s", e, held ? "" : " want under 1e-14");
}

void sgm_written(void)
{
    struct {
        double x;
        int decimals;
        const char *want;
    } const cases[] = {
        {-0.0004, 3, "0"},
        {12.3456, 3, "12.346"},
        {-1.5, 3, "-1.5"},
        {1e-9, 9, "0.000000001"},
    };
    char text[40] = "";
    sgm_bad_t bad = {};
    for (const auto &c : cases) {
        cam_fmt(text, sizeof text, c.decimals, c.x);
        if (strcmp(text, c.want)) {
            char what[64];
            snprintf(what, sizeof what, "%g with %d decimals", c.x, c.decimals);
            sgm_clause(&bad, what, text, c.want);
        }
    }
    check("math: numbers written", bad.empty(), "%s%s%s", text, bad.empty() ? "" : " -", bad.c_str());
}

void sgm_far_out(void)
{
    char digits[402];
    digits[0] = '1';
    memset(digits + 1, '0', 400);
    digits[401] = 0;
    const char *end = nullptr;
    double big = cam_strtod("1e999999", nullptr);
    double neg = cam_strtod("-1e400", nullptr);
    double tiny = cam_strtod("1e-999999", nullptr);
    double many = cam_strtod(digits, &end);
    double fine = cam_strtod("1e308", nullptr);
    sgm_bad_t bad = {};
    char gave[64];
    if (!(std::isinf(big) && big > 0)) snprintf(gave, sizeof gave, "%g", big), sgm_clause(&bad, "1e999999", gave, "inf");
    if (!(std::isinf(neg) && neg < 0)) snprintf(gave, sizeof gave, "%g", neg), sgm_clause(&bad, "-1e400", gave, "-inf");
    if (tiny != 0) snprintf(gave, sizeof gave, "%g", tiny), sgm_clause(&bad, "1e-999999", gave, "0");
    if (!(std::isinf(many) && many > 0)) snprintf(gave, sizeof gave, "%g", many), sgm_clause(&bad, "400 digits", gave, "inf");
    if (end != digits + 401) {
        snprintf(gave, sizeof gave, "%ld", end ? (long)(end - digits) : -1L);
        sgm_clause(&bad, "400 digits read", gave, "401");
    }
    if (!std::isfinite(fine)) snprintf(gave, sizeof gave, "%g", fine), sgm_clause(&bad, "1e308", gave, "finite");
    check("math: numbers far out - 1e999999, -1e400, 1e-999999, 400 digits", bad.empty(), "%g %g %g %g%s%s", big, neg,
          tiny, many, bad.empty() ? "" : " -", bad.c_str());
}

// Each text read as the exact double wanted, ending `end` characters in.
void sgm_read(void)
{
    struct {
        const char *text;
        double want;
        int end;   // -1: no end position
    } const cases[] = {
        {"1.25e2x", 125, 6}, {"-.5", -0.5, 3}, {"123.456", 123.456, 7}, {"0.1", 0.1, 3}, {"x", 0, -1},
    };
    sgm_bad_t bad = {};
    for (const auto &c : cases) {
        const char *end = c.text;
        double got = cam_strtod(c.text, &end);
        long at = end ? (long)(end - c.text) : -1L;
        if (memcmp(&got, &c.want, sizeof got) || at != c.end) {
            char gave[80], want[80];
            snprintf(gave, sizeof gave, "%.17g ending at %ld", got, at);
            snprintf(want, sizeof want, "%.17g ending at %d", c.want, c.end);
            sgm_clause(&bad, c.text, gave, want);
        }
    }
    check("math: numbers read", bad.empty(), "%s", bad.empty() ? "" : bad.c_str() + 1);
}

}   // namespace

void math_test(void)
{
    sgm_libm();
    sgm_written();
    sgm_far_out();
    sgm_read();
}
