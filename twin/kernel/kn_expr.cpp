// Expressions and parameters. The evaluator is a recursive reader over the normalised block
// text with a small operator stack per bracket; the parameter table keeps up to 160 user
// parameters densely, each owned by the call level of its scope. Values are stored in single
// precision. Parameters the table does not hold are asked of the system parameters.
#include "kn_expr.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "kn_error.h"
#include "kn_math.h"
#include "kn_sysparam.h"
#include "kn_text.h"

// ---------------------------------------------------------------------------------------------
// Parameter table

static bool numbered_user(uint32_t n) { return (n >= 1 && n <= 5000) || n == 5599; }

// Numbered parameters 1 to 30 belong to the current call level, and other numbers belong to level
// 0. Named parameters are local to the call level unless they begin with '_', which makes them
// level 0. For example, #5 inside a level 2 call lives at level 2, while #100 and #<_x> live at
// level 0.
static uint8_t scope_of(const kn_kernel *k, uint32_t number, const char *name)
{
    if (number) return number <= 30 ? k->ow.call_level : 0;
    return name[0] == '_' ? 0 : k->ow.call_level;
}

// Linear search of the dense table for an entry in exactly this scope. Named entries are stored
// with number 0, so a numbered lookup never matches a named one.
static int param_find(const kn_kernel *k, uint32_t number, const char *name, uint8_t level)
{
    for (int i = 0; i < k->param_count; i++) {
        const kn_param_entry *e = &k->params[i];
        if (e->scope != level) continue;
        if (number ? e->number == number : (e->number == 0 && strcmp(e->name, name) == 0))
            return i;
    }
    return -1;
}

// Looks in the parameter's own scope first, then in lower levels for 1 to 30. Unset user
// parameters read as 0. Anything else goes to the system parameters, and an unknown one gives
// KN_E_OUT_OF_RANGE.
int kn_param_get(const kn_kernel *k, uint32_t number, const char *name, double *value)
{
    uint8_t level = scope_of(k, number, name);
    int i = param_find(k, number, name, level);
    if (i >= 0) {
        *value = k->params[i].value;
        return 0;
    }
    // A local 1 to 30 not set at this level takes the value from the nearest lower level that set
    // it, or 0 if none did. For example, level 2 reading #5 set only at level 0 gets the level 0
    // value.
    if (number >= 1 && number <= 30) {
        *value = 0.0;
        for (int l = (int)level - 1; l >= 0; l--) {
            i = param_find(k, number, name, (uint8_t)l);
            if (i >= 0) {
                *value = k->params[i].value;
                break;
            }
        }
        return 0;
    }
    if (numbered_user(number)) {
        *value = 0.0;
        return 0;
    }
    // Named parameters missing from the table and numbers outside the user ranges end up here.
    float f;
    if (!kn_param_system(k, number, name, &f)) return KN_E_OUT_OF_RANGE;
    *value = f;
    return 0;
}

bool kn_param_read_only(const kn_kernel *k, uint32_t number, const char *name)
{
    // Every number outside 1 to 5000 and 5599 is read-only. A name is read-only exactly when the
    // system parameters know it, so a user entry can never shadow a system name.
    if (number) return !numbered_user(number);
    float f;
    return kn_param_system(k, 0, name, &f);
}

// A new entry is appended in the parameter's own scope. A full table gives KN_E_BAD_NUMBER and
// leaves the table unchanged.
int kn_param_set(kn_kernel *k, uint32_t number, const char *name, double value)
{
    if (kn_param_read_only(k, number, name)) return KN_E_OUT_OF_RANGE;
    uint8_t level = scope_of(k, number, name);
    int i = param_find(k, number, name, level);
    if (i < 0) {
        if (k->param_count >= KN_PARAMS) return KN_E_BAD_NUMBER;
        i = k->param_count++;
        kn_param_entry *e = &k->params[i];
        // Zeroing first leaves the name terminated, since strncpy copies at most size - 1
        // characters.
        memset(e, 0, sizeof *e);
        e->number = (uint16_t)number;
        if (!number) strncpy(e->name, name, sizeof e->name - 1);
        e->scope = level;
    }
    // The value is narrowed to float here, so a later read may differ from the double that was
    // set.
    k->params[i].value = (float)value;
    return 0;
}

// Compacts the table in place, dropping every entry at scope level or deeper and keeping the order
// of the rest. Level 0 empties the table.
void kn_param_drop(kn_kernel *k, uint8_t level)
{
    int kept = 0;
    for (int i = 0; i < k->param_count; i++)
        if (k->params[i].scope < level) k->params[kept++] = k->params[i];
    k->param_count = (uint8_t)kept;
}

bool kn_param_exists(const kn_kernel *k, const char *name)
{
    // Unlike kn_param_get, a name is looked up only in its own scope, with no fallback to lower
    // call levels.
    if (param_find(k, 0, name, scope_of(k, 0, name)) >= 0) return true;
    float f;
    return kn_param_system(k, 0, name, &f);
}

// ---------------------------------------------------------------------------------------------
// Evaluator

struct op_row {
    // text is matched literally, code selects the case in apply, and a lower prec binds tighter.
    const char *text;
    uint8_t len, code, prec;
};

// The first matching row wins, so "**" has to stay before "*" or a power would be read as two
// multiplications.
static const op_row ops[15] = {
    {"**", 2, 1, 0},  {"*", 1, 2, 1},   {"/", 1, 3, 1},   {"MOD", 3, 4, 1}, {"+", 1, 5, 2},
    {"-", 1, 6, 2},   {"EQ", 2, 7, 3},  {"NE", 2, 8, 3},  {"GT", 2, 9, 3},  {"GE", 2, 10, 3},
    {"LT", 2, 11, 3}, {"LE", 2, 12, 3}, {"AND", 3, 13, 4}, {"OR", 2, 14, 4}, {"XOR", 3, 15, 4},
};

enum { F_ABS, F_ACOS, F_ASIN, F_ATAN, F_COS, F_EXISTS, F_EXP, F_FIX, F_FUP, F_LN, F_ROUND,
       F_SIN, F_SQRT, F_TAN, F_COUNT };

static const char *const functions[F_COUNT] = {
    "ABS", "ACOS", "ASIN", "ATAN", "COS", "EXISTS", "EXP", "FIX", "FUP", "LN", "ROUND", "SIN",
    "SQRT", "TAN"};

// The function whose name, followed by '[', starts at text; -1 when none does.
static int function_at(const char *text)
{
    for (int f = 0; f < F_COUNT; f++) {
        size_t n = strlen(functions[f]);
        // The name has to be followed directly by '[', so "EXP[" is never taken for "EXISTS[" or
        // the other way round.
        if (strncmp(text, functions[f], n) == 0 && text[n] == '[') return f;
    }
    return -1;
}

static bool starts_computed(const char *text)
{
    // Decides whether a word value goes to the evaluator or to the plain number reader.
    return *text == '#' || *text == '[' || function_at(text) >= 0;
}

static bool is_whole(double v) { return v == floor(v); }

static int expr_value(const kn_kernel *k, const char *t, size_t *pos, double *out, int d);

// An expression after '[', up to (not including) its ']'.
static int expression(const kn_kernel *k, const char *t, size_t *pos, double *out, int e);

static int apply(uint8_t code, double a, double b, double *out)
{
    switch (code) {
    case 1:
        // A negative base needs a whole exponent, because a fractional one has no real result.
        if (a < 0 && !is_whole(b)) return KN_E_EXPR_ARG_RANGE;
        *out = kn_pow(a, b);
        return 0;
    case 2: *out = a * b; return 0;
    case 3:
        if (b == 0) return KN_E_EXPR_DIV_ZERO;
        *out = a / b;
        return 0;
    case 4: {
        if (b == 0) return KN_E_EXPR_DIV_ZERO;
        double r = fmod(a, b);
        // MOD always gives a result from 0 up to |b|, for example -7 MOD 3: fmod gives -1, plus 3
        // gives 2.
        if (r < 0) r += fabs(b);
        *out = r;
        return 0;
    }
    case 5: *out = a + b; return 0;
    case 6: *out = a - b; return 0;
    // Comparisons and the logical operators give 1 or 0. The logical ones treat any nonzero
    // operand as true.
    case 7: *out = a == b; return 0;
    case 8: *out = !(a == b); return 0;
    case 9: *out = a > b; return 0;
    case 10: *out = a >= b; return 0;
    case 11: *out = a < b; return 0;
    case 12: *out = a <= b; return 0;
    case 13: *out = a != 0 && b != 0; return 0;
    case 14: *out = a != 0 || b != 0; return 0;
    case 15: *out = (a != 0) != (b != 0); return 0;
    }
    return KN_E_EXPR_SYNTAX;
}

// Operator-precedence reading with a stack. Before an operator is pushed, every waiting operator
// of equal or tighter precedence is applied, so equal levels run left to right. For example,
// 2-3+4: 2 is read, '-' waits, 3 is read; '+' applies 2-3=-1, then waits, 4 is read; at the end
// -1+4=3. The same rule makes 2**3**2 give 64.
static int expression(const kn_kernel *k, const char *t, size_t *pos, double *out, int e)
{
    double operands[6];
    const op_row *waiting[5];
    int n_operands = 0, n_waiting = 0;
    int err = expr_value(k, t, pos, &operands[n_operands++], e + 1);
    if (err) return err;
    for (;;) {
        if (t[*pos] == ']') break;
        const op_row *op = nullptr;
        for (const op_row &row : ops)
            if (strncmp(t + *pos, row.text, row.len) == 0) {
                op = &row;
                break;
            }
        // Text that is no operator ends the expression. bracketed then reports a syntax error
        // unless it is ']'.
        if (!op) break;
        *pos += op->len;
        while (n_waiting && waiting[n_waiting - 1]->prec <= op->prec) {
            double b = operands[--n_operands];
            err = apply(waiting[--n_waiting]->code, operands[n_operands - 1], b,
                        &operands[n_operands - 1]);
            if (err) return err;
        }
        if (n_waiting == 5) return KN_E_EXPR_SYNTAX;
        waiting[n_waiting++] = op;
        err = expr_value(k, t, pos, &operands[n_operands++], e + 1);
        if (err) return err;
    }
    while (n_waiting) {
        double b = operands[--n_operands];
        err = apply(waiting[--n_waiting]->code, operands[n_operands - 1], b,
                    &operands[n_operands - 1]);
        if (err) return err;
    }
    *out = operands[0];
    return 0;
}

// "[expression]" with the opening bracket already taken.
static int bracketed(const kn_kernel *k, const char *t, size_t *pos, double *out, int e)
{
    int err = expression(k, t, pos, out, e);
    if (err) return err;
    if (t[*pos] != ']') return KN_E_EXPR_SYNTAX;
    (*pos)++;
    return 0;
}

static int number(const char *t, size_t *pos, double *out, int d)
{
    float f;
    // Depth 0 or 1 is the word's own value or one sign in, so a bad number there is
    // KN_E_BAD_NUMBER. Inside brackets the depth is at least 2, and the same failure is a syntax
    // error.
    if (!kn_read_float(t, pos, &f)) return d <= 1 ? KN_E_BAD_NUMBER : KN_E_EXPR_SYNTAX;
    *out = f;
    return 0;
}

static int exists_call(const kn_kernel *k, const char *t, size_t *pos, double *out, int d)
{
    if (t[*pos] != '#') return KN_E_EXPR_SYNTAX;
    (*pos)++;
    uint32_t n;
    char name[32];
    int err = kn_expr_ref(k, t, pos, &n, name, d);
    if (err) return err;
    if (t[*pos] != ']') return KN_E_EXPR_SYNTAX;
    (*pos)++;
    *out = (n != 0 || kn_param_exists(k, name)) ? 1.0 : 0.0;
    return 0;
}

// Reads ATAN[y]/[x] in degrees. atan2 keeps the quadrant, so ATAN[1]/[-1] is 135.
static int atan_call(const kn_kernel *k, const char *t, size_t *pos, double *out, int d)
{
    double y, x;
    int err = bracketed(k, t, pos, &y, d + 1);
    if (err) return err;
    if (t[*pos] != '/' || t[*pos + 1] != '[') return KN_E_EXPR_SYNTAX;
    *pos += 2;
    err = bracketed(k, t, pos, &x, d + 1);
    if (err) return err;
    *out = kn_atan2(y, x) / KN_DEG;
    return 0;
}

// Trigonometry works in degrees. ROUND rounds halves up, so ROUND[-2.5] is floor(-2.0) = -2.
static int function_result(int f, double a, double *out)
{
    switch (f) {
    case F_ABS: *out = fabs(a); return 0;
    case F_ACOS:
    case F_ASIN:
        if (a < -1 || a > 1) return KN_E_EXPR_ARG_RANGE;
        *out = (f == F_ACOS ? kn_acos(a) : kn_asin(a)) / KN_DEG;
        return 0;
    case F_COS: *out = kn_cos(a * KN_DEG); return 0;
    case F_SIN: *out = kn_sin(a * KN_DEG); return 0;
    case F_TAN: *out = kn_tan(a * KN_DEG); return 0;
    case F_EXP: *out = kn_exp(a); return 0;
    case F_LN:
        if (!(a > 0)) return KN_E_EXPR_ARG_RANGE;
        *out = kn_log(a);
        return 0;
    case F_SQRT:
        if (a < 0) return KN_E_EXPR_ARG_RANGE;
        *out = sqrt(a);
        return 0;
    case F_FIX: *out = floor(a); return 0;
    case F_FUP: *out = ceil(a); return 0;
    case F_ROUND: *out = floor(a + 0.5); return 0;
    }
    return KN_E_EXPR_UNKNOWN;
}

static int function_call(const kn_kernel *k, const char *t, size_t *pos, double *out, int d)
{
    int f = function_at(t + *pos);
    if (f < 0) return KN_E_EXPR_UNKNOWN;
    *pos += strlen(functions[f]) + 1;   // the name and its '['
    if (f == F_EXISTS) return exists_call(k, t, pos, out, d);
    if (f == F_ATAN) return atan_call(k, t, pos, out, d);
    double a;
    int err = bracketed(k, t, pos, &a, d + 1);
    if (err) return err;
    return function_result(f, a, out);
}

static int expr_value(const kn_kernel *k, const char *t, size_t *pos, double *out, int d)
{
    // The depth limit bounds the recursion through signs, brackets and function arguments.
    if (d > 12) return KN_E_EXPR_SYNTAX;
    char c = t[*pos];
    if (c == '+' || c == '-') {
        // A sign before a plain number is left to the number reader, so "-5" is read as one float.
        // Before a computed value, '-' negates the result and '+' is only skipped.
        if (!starts_computed(t + *pos + 1)) return number(t, pos, out, d);
        (*pos)++;
        int err = expr_value(k, t, pos, out, d + 1);
        if (!err && c == '-') *out = -*out;
        return err;
    }
    if (c == '#') {
        (*pos)++;
        uint32_t n;
        char name[32];
        int err = kn_expr_ref(k, t, pos, &n, name, d);
        return err ? err : kn_param_get(k, n, name, out);
    }
    if (c == '[') {
        (*pos)++;
        return bracketed(k, t, pos, out, d + 1);
    }
    // Anything that is not an upper-case letter is read as a number. A letter has to start a
    // function name.
    if (c < 'A' || c > 'Z') return number(t, pos, out, d);
    return function_call(k, t, pos, out, d);
}

// Reads what follows '#'. This is either <name>, lower-cased with at most 31 characters, or a
// value that rounds to a whole number from 1 to 99999 within 1e-4. For example, #[2.00005] refers
// to 2, while #2.5 is out of range. pos moves only on success.
int kn_expr_ref(const kn_kernel *k, const char *text, size_t *pos, uint32_t *number,
                char name[32], int depth)
{
    size_t p = *pos;
    if (text[p] == '<') {
        size_t start = ++p;
        while (text[p] && text[p] != '>') p++;
        if (!text[p] || p == start) return KN_E_EXPR_SYNTAX;
        if (p - start >= 32) return KN_E_OUT_OF_RANGE;
        for (size_t i = start; i < p; i++) {
            char c = text[i];
            name[i - start] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        }
        name[p - start] = 0;
        *number = 0;
        *pos = p + 1;
        return 0;
    }
    double v;
    int err = expr_value(k, text, &p, &v, depth + 1);
    if (err) return err;
    double n = floor(v + 0.5);
    if (!(fabs(v - n) <= 1e-4) || n < 1 || n > 99999) return KN_E_OUT_OF_RANGE;
    *number = (uint32_t)n;
    name[0] = 0;
    *pos = p;
    return 0;
}

static int finite_result(double v)
{
    // NaN and values beyond the double range both count as not a number.
    if (v != v) return KN_E_EXPR_NAN;
    if (fabs(v) > 1.7976931348623157e308) return KN_E_EXPR_NAN;
    return 0;
}

int kn_expr_value(const kn_kernel *k, const char *text, size_t *pos, double *out)
{
    double v;
    size_t p = *pos;
    // Starts at depth 0 and leaves pos untouched on any error.
    int err = expr_value(k, text, &p, &v, 0);
    if (!err) err = finite_result(v);
    if (err) return err;
    *out = v;
    *pos = p;
    return 0;
}

int kn_expr_word(const kn_kernel *k, const char *text, size_t *pos, float *out)
{
    const char *at = text + *pos;
    // A value is computed when it starts with '#', '[' or a function name, with or without one
    // sign in front.
    bool computed = starts_computed(at) || ((*at == '+' || *at == '-') && starts_computed(at + 1));
    if (computed) {
        double v;
        size_t p = *pos;
        int err = kn_expr_value(k, text, &p, &v);
        if (err) return err;
        // Also rejects NaN, because the negated comparison is true for it.
        if (!(fabs(v) <= FLT_MAX)) return KN_E_EXPR_NAN;   // infinite as a float
        *out = (float)v;
        *pos = p;
        return 0;
    }
    return kn_read_float(text, pos, out) ? 0 : KN_E_BAD_NUMBER;
}
