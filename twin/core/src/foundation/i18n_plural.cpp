// Plural-form rules: a recursive-descent parser into at most 128 nodes, with a depth guard,
// and an evaluator in unsigned 64-bit arithmetic that short-circuits like C.
#include "foundation/i18n_plural.h"

#include <cstring>

namespace {

// NODES matches the 128-entry node array of plural_prog, and PLURAL_MAX_DEPTH bounds how far
// parentheses, "!" and "?:" branches may nest.
enum { PLURAL_MAX_DEPTH = 60, NODES = 128 };

// Once `failed` is set it stays set, and later node() calls add nothing, so the parse unwinds
// without building more.
struct plural_parser {
    plural_prog *p;
    const char *s;
    int depth;
    bool failed;
};

void plural_skip_space(plural_parser *ps)
{
    while (*ps->s == ' ' || *ps->s == '\t' || *ps->s == '\r' || *ps->s == '\n') ps->s++;
}

// Skips white space, then takes `tok` when it comes next.
bool take(plural_parser *ps, const char *tok)
{
    plural_skip_space(ps);
    size_t n = strlen(tok);
    if (strncmp(ps->s, tok, n) != 0) return false;
    ps->s += n;
    return true;
}

// Returns the new node's index. After a failure, or when all 128 slots are taken, it returns 0 and
// marks the parse failed.
int node(plural_parser *ps, int kind, int left, int right, int third, uint64_t value)
{
    if (ps->failed) return 0;
    if (ps->p->node_count >= NODES) {
        ps->failed = true;
        return 0;
    }
    int i = ps->p->node_count++;
    ps->p->nodes[i] = {(uint8_t)kind, (int16_t)left, (int16_t)right, (int16_t)third, value};
    return i;
}

// Each successful deeper() call must be paired with a `depth--` by its caller once the nested part
// has been parsed.
bool deeper(plural_parser *ps)
{
    if (++ps->depth > PLURAL_MAX_DEPTH) ps->failed = true;
    return !ps->failed;
}

int condition(plural_parser *ps);

int primary(plural_parser *ps)
{
    plural_skip_space(ps);
    char c = *ps->s;
    if (c == '(') {
        ps->s++;
        if (!deeper(ps)) return 0;
        int inner = condition(ps);
        ps->depth--;
        if (!take(ps, ")")) ps->failed = true;
        return inner;
    }
    // A bare `n` becomes a kind-0 node, which evaluates to the count itself.
    if (c == 'n') {
        ps->s++;
        return node(ps, 0, -1, -1, -1, 0);
    }
    if (c >= '0' && c <= '9') {
        uint64_t v = 0;
        while (*ps->s >= '0' && *ps->s <= '9') v = v * 10 + (uint64_t)(*ps->s++ - '0');
        return node(ps, 1, -1, -1, -1, v);
    }
    ps->failed = true;
    return 0;
}

int unary(plural_parser *ps)
{
    if (!deeper(ps)) return 0;
    int r;
    plural_skip_space(ps);
    // A "!" followed by "=" is left unread so that the equality level can take it as "!=".
    if (ps->s[0] == '!' && ps->s[1] != '=') {
        ps->s++;
        int operand = unary(ps);
        r = node(ps, 2, operand, -1, -1, 0);
    } else {
        r = primary(ps);
    }
    ps->depth--;
    return r;
}

// The binary operators from the lowest precedence up (||, &&, equality, relation, sum,
// product), each with its node kind; longer tokens come first so "<=" is not read as "<".
struct op_level {
    const char *ops[4];
    int kinds[4];
};
const op_level levels[] = {
    {{"||"}, {15}},
    {{"&&"}, {14}},
    {{"==", "!="}, {12, 13}},
    {{"<=", ">=", "<", ">"}, {10, 11, 8, 9}},
    {{"+", "-"}, {6, 7}},
    {{"*", "/", "%"}, {3, 4, 5}},
};
const int LEVELS = (int)(sizeof levels / sizeof levels[0]);

// One level of left-associative operators over the next level up (unary above the last).
int binary(plural_parser *ps, int level)
{
    // The operand recursion runs from level 0 (||) up to level 5 (*, /, %), whose operands come
    // from unary(). This gives the precedence order.
    auto operand = [ps, level] { return level + 1 < LEVELS ? binary(ps, level + 1) : unary(ps); };
    const op_level &l = levels[level];
    int left = operand();
    while (!ps->failed) {
        int k = -1;
        // The loop stops at the first token that matches, so "<=" must be listed before "<".
        for (int i = 0; i < 4 && l.ops[i] && k < 0; i++)
            if (take(ps, l.ops[i])) k = l.kinds[i];
        if (k < 0) break;
        int right = operand();
        left = node(ps, k, left, right, -1, 0);
    }
    return left;
}

int branch(plural_parser *ps)
{
    if (!deeper(ps)) return 0;
    int r = condition(ps);
    ps->depth--;
    return r;
}

int condition(plural_parser *ps)
{
    int test = binary(ps, 0);
    // The branches are parsed through condition(), so "a ? b : c ? d : e" groups to the right.
    if (ps->failed || !take(ps, "?")) return test;
    int yes = branch(ps);
    if (ps->failed) return 0;
    if (!take(ps, ":")) {
        ps->failed = true;
        return 0;
    }
    int no = branch(ps);
    return node(ps, 16, test, yes, no, 0);
}

// Skips spaces and "=", so " = 3" gives 3. Digits stop adding once the value reaches 1000, so a
// huge count stays at 1000 or more and fails the range check.
int read_form_count(const char *s)
{
    while (*s == ' ' || *s == '=') s++;
    int v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        if (v < 1000) v = v * 10 + (*s - '0');
    return v;
}

}  // namespace

bool plural_compile(plural_prog *p, const char *value)
{
    // Zeroing first means every early return leaves form_count at 0.
    memset(p, 0, sizeof *p);
    const char *np = value ? strstr(value, "nplurals") : nullptr;
    const char *ex = value ? strstr(value, "plural=") : nullptr;
    if (!np || !ex) return false;
    int forms = read_form_count(np + strlen("nplurals"));

    ex += strlen("plural=");
    // The expression ends at the first ';' and is cut to fit the 200-byte buffer with its
    // terminator.
    size_t len = strcspn(ex, ";");
    if (len > sizeof p->expression - 1) len = sizeof p->expression - 1;
    memcpy(p->expression, ex, len);
    p->expression[len] = 0;

    plural_parser ps = {p, p->expression, 1, false};
    p->root = condition(&ps);
    plural_skip_space(&ps);
    // The whole expression must be consumed. For example, "n != 1)" leaves a stray ")" and is
    // rejected.
    bool ok = !ps.failed && *ps.s == 0 && forms >= 1 && forms <= 6;
    // Counts 0 to 999 are tried. With nplurals=2 and "n>1", every result is 0 or 1, so the rule is
    // valid.
    for (uint64_t n = 0; ok && n < 1000; n++)
        if (p_eval(p, p->root, n) >= (uint64_t)forms) ok = false;
    p->form_count = ok ? forms : 0;
    return ok;
}

uint64_t p_eval(const plural_prog *p, int node, uint64_t n)
{
    // Out-of-range indices evaluate to 0, which covers missing operands such as the -1 third slot.
    if (node < 0 || node >= p->node_count) return 0;
    const plural_node &e = p->nodes[node];
    auto L = [&] { return p_eval(p, e.left, n); };
    auto R = [&] { return p_eval(p, e.right, n); };
    switch (e.kind) {
    case 0: return n;
    case 1: return e.value;
    case 2: return L() == 0;
    case 3: return L() * R();
    // Division or remainder by zero gives 0 instead of trapping.
    case 4: { uint64_t d = R(); return d ? L() / d : 0; }
    case 5: { uint64_t d = R(); return d ? L() % d : 0; }
    case 6: return L() + R();
    case 7: return L() - R();
    case 8: return L() < R();
    case 9: return L() > R();
    case 10: return L() <= R();
    case 11: return L() >= R();
    case 12: return L() == R();
    case 13: return L() != R();
    // As in C, the right side is evaluated only when the left does not already decide the result.
    case 14: return L() != 0 && R() != 0;
    case 15: return L() != 0 || R() != 0;
    case 16: return L() ? R() : p_eval(p, e.third, n);
    }
    return 0;
}
