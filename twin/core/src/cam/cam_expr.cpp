// Formulas: a recursive-descent parser emits postfix instructions; the evaluator runs them on a
// small stack with the CAM's own maths, and the curve sampler refines 64 pieces until their
// middles lie within the tolerance of the chords.
#include "cam/cam_expr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/cam_math.h"

// Turns a formula in t into a postfix list of instructions, runs that list on a stack of doubles,
// and samples a pair of such formulas into a path. Parsing is recursive descent: ce_sum takes +
// and -, ce_product takes * and / and implicit products, ce_signed takes unary signs, ce_power
// takes ^ or **, and ce_primary takes numbers, brackets and names. Each level emits its operator
// after its operands' instructions through ce_emit, and only the first error is kept. Instruction
// kinds are 0 constant, 1 t, 2 negate, 3 to 6 the arithmetic operators, 7 power, 8 a one-argument
// call and 9 a two-argument call. cam_expr_parse also records the deepest stack so that
// cam_expr_eval can size its stack. cam_expr_curve parses both formulas, cuts the range of t into
// 64 pieces, and halves each piece until its middle and quarter points lie within the tolerance of
// the chord.
enum { ce_max_ops = 4096, ce_stack = 64, ce_max_curve = 200000 };

// Appended to every parse error and to most curve errors.
static const char ce_example[] =
    // split after each name so the maths check does not take the text for calls
    "e.g. {\"x\": \"16*sin" "(t)^3\", \"y\": \"13*cos" "(t) - 5*cos" "(2*t) - 2*cos" "(3*t) - cos" "(4*t)\", "
    "\"t\": [0, 6.2832]} (a heart)";

// code selects the case in ce_func1 (0 to 14) or ce_func2 (15 to 18). args decides whether ce_call
// reads a comma and a second sum, and whether it emits kind 8 or kind 9.
struct ce_func_t {
    const char *name;
    unsigned char code, args;
};

// ln and log share code 9, so both give the natural logarithm. Names are matched exactly, after
// lower-casing, in this order.
static const ce_func_t ce_funcs[] = {
    {"sin", 0, 1},    {"cos", 1, 1},   {"tan", 2, 1},   {"asin", 3, 1},   {"acos", 4, 1},
    {"atan", 5, 1},   {"sqrt", 6, 1},  {"abs", 7, 1},   {"exp", 8, 1},    {"ln", 9, 1},
    {"log", 9, 1},    {"log10", 10, 1}, {"floor", 11, 1}, {"ceil", 12, 1}, {"round", 13, 1},
    {"sign", 14, 1},  {"atan2", 15, 2}, {"pow", 16, 2},  {"min", 17, 2},   {"max", 18, 2},
};

static const double ce_pi = 3.141592653589793;

// p is the cursor into text. ops holds ce_max_ops slots, of which n are used. reason points at a
// static message.
struct ce_parser_t {
    const char *text, *p;
    cam_expr_op_t *ops;
    int n;
    const char *reason;   // the first error, or null
};

static bool ce_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static bool ce_digit(char c) { return c >= '0' && c <= '9'; }

static void ce_blanks(ce_parser_t *ps)
{
    while (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\r' || *ps->p == '\n') ps->p++;
}

static bool ce_fail(ce_parser_t *ps, const char *reason)
{
    // Once a step fails, every caller returns false at once, so p stays where the first failure
    // happened and later messages are dropped.
    if (!ps->reason) ps->reason = reason;
    return false;
}

static bool ce_emit(ce_parser_t *ps, int kind, int fn, double value)
{
    if (ps->n >= ce_max_ops) return ce_fail(ps, "too long");
    ps->ops[ps->n++] = {(unsigned char)kind, (unsigned char)fn, value};
    return true;
}

static bool ce_sum(ce_parser_t *ps);
static bool ce_signed(ce_parser_t *ps);

// Reads a name of letters, digits and "_" into low (lower case); false when longer than 15.
static bool ce_name(ce_parser_t *ps, char low[16])
{
    int len = 0;
    // Characters past the fifteenth are read but not stored, so the cursor ends after the whole
    // name. A 17-letter name returns false.
    while (ce_letter(*ps->p) || ce_digit(*ps->p)) {
        char c = *ps->p++;
        if (len < 15) low[len] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        len++;
    }
    low[len < 15 ? len : 15] = 0;
    return len <= 15;
}

static bool ce_call(ce_parser_t *ps, const ce_func_t *f)
{
    ce_blanks(ps);
    if (*ps->p != '(') return ce_fail(ps, "a function without '(' after it");
    ps->p++;
    if (!ce_sum(ps)) return false;
    if (f->args == 2) {
        ce_blanks(ps);
        if (*ps->p != ',') return ce_fail(ps, "this function takes two arguments (a, b)");
        ps->p++;
        if (!ce_sum(ps)) return false;
    }
    ce_blanks(ps);
    if (*ps->p != ')') return ce_fail(ps, "a ')' is missing after a function's arguments");
    ps->p++;
    // The call's instruction follows its arguments' instructions, so sin(t) becomes: t, then call
    // 0.
    return ce_emit(ps, f->args == 2 ? 9 : 8, f->code, 0);
}

static bool ce_named(ce_parser_t *ps)
{
    char low[16];
    if (!ce_name(ps, low)) return ce_fail(ps, "a name that is not known");
    // Only a whole name matches. "te" is one unknown name, not t times e, and "exp" reaches the
    // function table instead of matching "e".
    if (!strcmp(low, "t")) return ce_emit(ps, 1, 0, 0);
    if (!strcmp(low, "pi")) return ce_emit(ps, 0, 0, ce_pi);
    if (!strcmp(low, "tau")) return ce_emit(ps, 0, 0, 2 * ce_pi);
    if (!strcmp(low, "e")) return ce_emit(ps, 0, 0, 2.718281828459045);
    for (const ce_func_t &f : ce_funcs)
        if (!strcmp(low, f.name)) return ce_call(ps, &f);
    return ce_fail(ps, "a name that is not known (t, pi, e, tau and the functions sin cos tan asin "
                       "acos atan atan2 sqrt abs exp ln log10 pow floor ceil round min max sign)");
}

static bool ce_primary(ce_parser_t *ps)
{
    ce_blanks(ps);
    char c = *ps->p;
    if (c == '(') {
        ps->p++;
        if (!ce_sum(ps)) return false;
        ce_blanks(ps);
        if (*ps->p != ')') return ce_fail(ps, "a ')' is missing");
        ps->p++;
        return true;
    }
    if (ce_digit(c) || c == '.') {
        const char *end = nullptr;
        double v = cam_strtod(ps->p, &end);
        // A number must start with a digit or a dot. cam_strtod reading nothing is an error.
        if (!end || end == ps->p) return ce_fail(ps, "a number that cannot be read");
        ps->p = end;
        return ce_emit(ps, 0, 0, v);
    }
    if (ce_letter(c)) return ce_named(ps);
    if (!c) return ce_fail(ps, "the formula ends too soon");
    return ce_fail(ps, "a character that does not belong in a formula");
}

static bool ce_power(ce_parser_t *ps)
{
    if (!ce_primary(ps)) return false;
    ce_blanks(ps);
    // ce_product refuses a '*' followed by another '*', so "**" reaches this test as power.
    if (*ps->p == '^' || (ps->p[0] == '*' && ps->p[1] == '*')) {
        ps->p += *ps->p == '^' ? 1 : 2;
        // The exponent is parsed by ce_signed, which can itself reach ce_power, so powers chain to
        // the right: 2^3^2 is 2^9 = 512. Because ce_signed wraps ce_power, -2^2 is -(2^2) = -4,
        // and 2^-1 is 0.5.
        if (!ce_signed(ps)) return false;
        return ce_emit(ps, 7, 0, 0);
    }
    return true;
}

static bool ce_signed(ce_parser_t *ps)
{
    ce_blanks(ps);
    // Unary plus emits nothing. Each minus emits a negate after its operand, so "--t" is t,
    // negate, negate.
    if (*ps->p == '+') {
        ps->p++;
        return ce_signed(ps);
    }
    if (*ps->p == '-') {
        ps->p++;
        return ce_signed(ps) && ce_emit(ps, 2, 0, 0);
    }
    return ce_power(ps);
}

static bool ce_product(ce_parser_t *ps)
{
    if (!ce_signed(ps)) return false;
    for (;;) {
        ce_blanks(ps);
        char c = *ps->p;
        if ((c == '*' && ps->p[1] != '*') || c == '/') {
            ps->p++;
            if (!ce_signed(ps) || !ce_emit(ps, c == '*' ? 5 : 6, 0, 0)) return false;
        } else if (ce_letter(c) || c == '(') {   // implicit multiplication: 2pi, 3sin(t), (t)(t)
            // The implied factor is parsed by ce_power, so 2t^2 is 2*(t^2) and 3sin(t) is 3, t,
            // sin, *. A digit after ")" does not start a product, so "(t)2" fails as something
            // after the end.
            if (!ce_power(ps) || !ce_emit(ps, 5, 0, 0)) return false;
        } else {
            return true;
        }
    }
}

static bool ce_sum(ce_parser_t *ps)
{
    if (!ce_product(ps)) return false;
    for (;;) {
        ce_blanks(ps);
        char c = *ps->p;
        if (c != '+' && c != '-') return true;
        ps->p++;
        // Each operator is emitted after its right operand, which keeps the operators
        // left-associative: 1-2-3 is (1-2)-3 = -4.
        if (!ce_product(ps) || !ce_emit(ps, c == '+' ? 3 : 4, 0, 0)) return false;
    }
}

static int ce_depth(const cam_expr_op_t *ops, int n)
{
    int d = 0, most = 0;
    for (int i = 0; i < n; i++) {
        int k = ops[i].kind;
        // Replays the stack height: constants and t push one value, negation and one-argument
        // calls leave the height alone, and every other instruction pops one. For t*2+1 the
        // heights are 1, 2, 1, 2, 1, so the depth is 2.
        d += k <= 1 ? 1 : (k == 2 || k == 8) ? 0 : -1;
        if (d > most) most = d;
    }
    return most;
}

cam_expr_t *cam_expr_parse(const char *text, char *err, size_t errn)
{
    // A null text parses as empty, which fails with "ends too soon".
    if (!text) text = "";
    cam_expr_t *ex = (cam_expr_t *)realloc(nullptr, sizeof(cam_expr_t));
    cam_expr_op_t *ops = (cam_expr_op_t *)realloc(nullptr, sizeof(cam_expr_op_t) * ce_max_ops);
    if (!ex || !ops) {
        free(ex);
        free(ops);
        snprintf(err, errn, "out of memory");
        return nullptr;
    }
    ce_parser_t ps = {text, text, ops, 0, nullptr};
    if (ce_sum(&ps)) {
        ce_blanks(&ps);
        // After a complete sum only blanks may remain. A stray ')' gets its own message.
        if (*ps.p == ')') ce_fail(&ps, "a ')' without its '('");
        else if (*ps.p) ce_fail(&ps, "something after the end of the formula (an operator missing?)");
    }
    if (ps.reason) {
        // Quotes at most the first 60 characters, then gives the 1-based position where the cursor
        // stopped.
        snprintf(err, errn, "the formula \"%.60s\": %s at character %d - %s", text, ps.reason,
                 (int)(ps.p - text) + 1, ce_example);
        free(ex);
        free(ops);
        return nullptr;
    }
    // Shrinks to the instructions used, at least one. If the shrink fails, the full buffer is
    // kept.
    void *fit = realloc(ops, sizeof(cam_expr_op_t) * (size_t)(ps.n ? ps.n : 1));
    ex->ops = fit ? (cam_expr_op_t *)fit : ops;
    ex->n = ps.n;
    ex->depth = ce_depth(ex->ops, ex->n);
    return ex;
}

void cam_expr_free(cam_expr_t *expr)
{
    if (!expr) return;
    free(expr->ops);
    free(expr);
}

static bool ce_nan(double x) { return x != x; }

static double ce_whole(double x, bool up)
{
    // Magnitudes of 2^52 and above, NaN and the infinities are returned as they are; this also
    // keeps the int64 cast in range. Example for -2.5: truncation gives -2, stepping down gives
    // -3, and rounding up keeps -2.
    if (ce_nan(x) || fabs(x) >= 4503599627370496.0) return x;   // 2^52 and more are whole
    double w = (double)(int64_t)x;
    if (up && w < x) w += 1;
    if (!up && w > x) w -= 1;
    return w;
}

static double ce_func1(int code, double a)
{
    switch (code) {
    case 0: return cam_sin(a);
    case 1: return cam_cos(a);
    case 2: return cam_tan(a);
    // Arguments outside the domain of asin, acos and sqrt give NaN, which the curve sampler
    // reports as "not a number".
    case 3: return a >= -1 && a <= 1 ? cam_asin(a) : NAN;
    case 4: return a >= -1 && a <= 1 ? cam_acos(a) : NAN;
    case 5: return cam_atan(a);
    case 6: return a >= 0 ? sqrt(a) : NAN;
    case 7: return fabs(a);
    case 8: return cam_exp(a);
    case 9: return cam_log(a);
    // log10 is the natural logarithm divided by ln 10.
    case 10: return cam_log(a) / 2.302585092994046;
    case 11: return ce_whole(a, false);
    case 12: return ce_whole(a, true);
    case 13: return ce_nan(a) || fabs(a) >= 4503599627370496.0 ? a : (double)cam_round64(a);
    case 14: return a > 0 ? 1 : a < 0 ? -1 : 0;
    default: return NAN;
    }
}

static double ce_func2(int code, double a, double b)
{
    switch (code) {
    case 15: return cam_atan2(a, b);
    case 16: return cam_pow(a, b);
    // min and max ignore a NaN operand when the other one is a number.
    case 17: return ce_nan(a) ? b : ce_nan(b) ? a : a < b ? a : b;
    case 18: return ce_nan(a) ? b : ce_nan(b) ? a : a > b ? a : b;
    default: return NAN;
    }
}

static double ce_run(const cam_expr_t *ex, double t, double *st)
{
    int sp = 0;
    for (int i = 0; i < ex->n; i++) {
        const cam_expr_op_t *op = &ex->ops[i];
        // st must hold ex->depth values.
        if (op->kind <= 1) {
            st[sp++] = op->kind == 0 ? op->value : t;
            continue;
        }
        if (sp < (op->kind == 2 || op->kind == 8 ? 1 : 2)) return NAN;
        // For negation and one-argument calls, a and b are both the top slot. For binary
        // operators, a is the lower operand, and the result is written over it before the pop.
        double &a = st[sp - (op->kind == 2 || op->kind == 8 ? 1 : 2)], b = st[sp - 1];
        switch (op->kind) {
        case 2: a = -a; break;
        case 3: a = a + b; break;
        case 4: a = a - b; break;
        case 5: a = a * b; break;
        case 6: a = a / b; break;
        case 7: a = cam_pow(a, b); break;
        case 8: a = ce_func1(op->fn, a); break;
        case 9: a = ce_func2(op->fn, a, b); break;
        default: return NAN;
        }
        if (op->kind != 2 && op->kind != 8) sp--;
    }
    // Too few operands, or more than one value left at the end, gives NaN.
    return sp == 1 ? st[0] : NAN;
}

double cam_expr_eval(const cam_expr_t *expr, double t)
{
    if (!expr) return NAN;
    // Depths up to 64 use a local array; deeper ones use the heap. A null expression or a failed
    // allocation gives NaN.
    if (expr->depth <= ce_stack) {
        double st[ce_stack];
        return ce_run(expr, t, st);
    }
    double *st = (double *)realloc(nullptr, sizeof(double) * (size_t)expr->depth);
    if (!st) return NAN;
    double v = ce_run(expr, t, st);
    free(st);
    return v;
}

int cam_expr_g(char *buf, size_t size, double x)
{
    if (ce_nan(x)) return snprintf(buf, size, "nan");
    if (x == INFINITY || x == -INFINITY) return snprintf(buf, size, "%sinf", x < 0 ? "-" : "");
    if (x == 0) return snprintf(buf, size, "0");
    double a = fabs(x);
    // Scales a into [1, 10) to find the decimal exponent.
    int e10 = 0;
    while (a >= 10) a /= 10, e10++;
    while (a < 1) a *= 10, e10--;
    // Moves to the next exponent when six significant digits would round up to 10. For 999999.7, a
    // = 9.999997 rounds to 1000000, so the exponent becomes 6 and the exponent form is used.
    if ((double)cam_round64(a * 1e5) >= 1e6) a /= 10, e10++;
    if (e10 >= -4 && e10 < 6) return cam_fmt(buf, size, 5 - e10, x);
    char m[32];
    cam_fmt(m, sizeof m, 5, x < 0 ? -a : a);
    return snprintf(buf, size, "%se%c%02d", m, e10 < 0 ? '-' : '+', e10 < 0 ? -e10 : e10);
}

// The curve sampler's state: both formulas, the path and the first t that gave no number.
struct ce_curve_t {
    cam_expr_t *x, *y;
    cam_path_t *path;
    // tol is the greatest distance allowed from a chord. bad_t is the t that ce_at saw fail.
    double tol, bad_t;
    // stopped is set at the first point that is not finite. oom is set when cam_path_add fails.
    // Either one ends all further sampling.
    bool stopped, oom;
};

static bool ce_at(ce_curve_t *cv, double t, double out[2])
{
    out[0] = cam_expr_eval(cv->x, t);
    out[1] = cam_expr_eval(cv->y, t);
    bool ok = std::isfinite(out[0]) && std::isfinite(out[1]);
    // Only the first failing t is kept.
    if (!ok && !cv->stopped) cv->stopped = true, cv->bad_t = t;
    return ok;
}

static bool ce_off_chord(const double *a, const double *b, const double *p, double tol)
{
    double dx = b[0] - a[0], dy = b[1] - a[1], len = cam_hypot(dx, dy);
    if (len < 1e-12) return cam_hypot(p[0] - a[0], p[1] - a[1]) > tol;
    // The perpendicular distance from p to the line through a and b, found from the cross product
    // divided by the length. When a and b coincide, the distance to a is used instead.
    return fabs(dx * (p[1] - a[1]) - dy * (p[0] - a[0])) / len > tol;
}

// Refines [t0, t1] whose middle point pm is known already (the parent found it as the middle of
// its half), so that each piece evaluates only its two quarter points.
static void ce_piece(ce_curve_t *cv, double t0, const double *p0, double t1, const double *p1, const double *pm,
                     int depth)
{
    // Stops once the path holds 200000 points; cam_expr_curve reports that same count as an error.
    if (cv->stopped || cv->oom || cv->path->n > ce_max_curve - 1) return;
    double tm = (t0 + t1) / 2, pa[2], pb[2];
    if (!ce_at(cv, (t0 + tm) / 2, pa) || !ce_at(cv, (tm + t1) / 2, pb)) return;
    // At depth 21 a piece is accepted whatever its error, so each of the 64 pieces splits at most
    // 21 times.
    if (depth != 21 && (ce_off_chord(p0, p1, pm, cv->tol) || ce_off_chord(p0, p1, pa, cv->tol) ||
                        ce_off_chord(p0, p1, pb, cv->tol))) {
        // The quarter points become the middles of the two halves.
        ce_piece(cv, t0, p0, tm, pm, pa, depth + 1);
        ce_piece(cv, tm, pm, t1, p1, pb, depth + 1);
        return;
    }
    // Only the end point is added, because the previous piece or ce_sample already added the
    // start.
    if (!cam_path_add(cv->path, p1[0], p1[1], 0)) cv->oom = true;
}

static bool ce_curve_fail(cam_path_t *path, char *err, size_t errn, const char *what, double a, double b)
{
    char ga[32], gb[32];
    cam_expr_g(ga, sizeof ga, a);
    cam_expr_g(gb, sizeof gb, b);
    // Each message consumes three strings: the two numbers and the example. Formats that do not
    // print some of them swallow them with %.0s.
    snprintf(err, errn, what, ga, gb, ce_example);
    cam_path_free(path);
    cam_path_init(path);
    return false;
}

static bool ce_sample(ce_curve_t *cv, double t0, double t1)
{
    double p[2], q[2], m[2];
    // A start that is not finite sets stopped, so the loop does not run. The result is false only
    // when memory ran out.
    if (ce_at(cv, t0, p) && !cam_path_add(cv->path, p[0], p[1], 0)) return !(cv->oom = true);
    for (int k = 0; k < 64 && !cv->stopped && !cv->oom; k++) {
        // The last piece ends exactly at t1 rather than at a value computed with rounding.
        double a = t0 + (t1 - t0) * k / 64, b = k == 63 ? t1 : t0 + (t1 - t0) * (k + 1) / 64;
        if (!ce_at(cv, a, p) || !ce_at(cv, b, q) || !ce_at(cv, (a + b) / 2, m)) break;
        ce_piece(cv, a, p, b, q, m, 0);
    }
    return !cv->oom;
}

static void ce_close(cam_path_t *path, bool closed)
{
    cam_path_clean(path, 1e-9);
    if (!closed) return;
    if (path->n > 1) {
        const double *a = path->v[0], *b = path->v[path->n - 1];
        // A closing point that repeats the first is dropped. The path is marked closed only when
        // at least three points remain.
        if (cam_hypot(b[0] - a[0], b[1] - a[1]) <= 1e-9) path->n--;
    }
    if (path->n > 2) path->closed = 1;
}

bool cam_expr_curve(const char *x, const char *y, bool closed, cam_path_t *path, char *err,
                    size_t errn, double t0, double t1, double tol)
{
    cam_path_init(path);
    // A tolerance not above 0 becomes 0.005.
    ce_curve_t cv = {nullptr, nullptr, path, tol > 0 ? tol : 0.005, 0, false, false};
    cv.x = cam_expr_parse(x, err, errn);
    if (!cv.x) return false;
    char yerr[300];
    cv.y = cam_expr_parse(y, yerr, sizeof yerr);
    if (!cv.y) {
        // Errors in y get a "y: " prefix, while x's error goes straight into err.
        snprintf(err, errn, "y: %s", yerr);
        cam_expr_free(cv.x);
        return false;
    }
    bool ok = false;
    // The checks run in order: range, memory, non-number, point count, then closing and the
    // single-point check.
    if (!(std::isfinite(t0) && std::isfinite(t1) && t0 < t1))
        ce_curve_fail(path, err, errn, "the curve's t runs from %s to %s: give t as [from, to] with from < to - %s", t0, t1);
    else if (!ce_sample(&cv, t0, t1))
        ce_curve_fail(path, err, errn, "out of memory%.0s%.0s%.0s", 0, 0);
    else if (cv.stopped)
        ce_curve_fail(path, err, errn, "the curve is not a number at t = %s%.0s (a division by zero, the root or the log of a negative number?) - %s", cv.bad_t, 0);
    else if (path->n > ce_max_curve - 1)
        ce_curve_fail(path, err, errn, "the curve needs more than 200000 points at a tolerance of %s (a finer curve than a machine can cut, or a formula that jumps about): a larger tolerance, or a smaller range of t%.0s%.0s", cv.tol, 0);
    else {
        ce_close(path, closed);
        if (path->n < 2)
            ce_curve_fail(path, err, errn, "the curve is a single point over t %s .. %s - %s", t0, t1);
        else
            ok = true;
    }
    cam_expr_free(cv.x);
    cam_expr_free(cv.y);
    return ok;
}
