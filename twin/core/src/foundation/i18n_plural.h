// Plural-form rules: compiles a PO header's "Plural-Forms" value (gettext's C-like expression
// over the count n) into a small node program and evaluates it for a count.
#pragma once

#include <cstdint>

struct plural_node {
    uint8_t kind;        // 0 n, 1 constant, 2 not, 3 * 4 / 5 % 6 + 7 -, 8 < 9 > 10 <= 11 >=,
                         // 12 == 13 !=, 14 &&, 15 ||, 16 ?:
    int16_t left, right, third;
    uint64_t value;
};

struct plural_prog {
    plural_node nodes[128];
    int32_t node_count;
    int32_t root;
    int32_t form_count;  // nplurals; 0 marks a rule that is not valid
    char expression[200];
};

// True when the rule is valid; on any failure the form count is 0.
bool plural_compile(plural_prog *p, const char *value);

// The rule's value for count n, evaluated from `node` (callers pass p->root).
uint64_t p_eval(const plural_prog *p, int node, uint64_t n);
