// Program lint: the line rules walk a cleaned program with the preview interpreter and look at
// each block before and after it runs; the byte rule looks at the raw text for characters the
// controller takes as real-time commands. Every finding is written in the user's language and
// units and in English with millimetres.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prog/gprev.h"

struct gprev_finding {
    int32_t line;       // file line, 0 before the first line
    char code[4];       // "S01" .. "S22"
    char level;         // 'E', 'W' or 'I'
    char en[300];       // English, millimetres
    char text[512];     // the user's language and units
    char fix[200];      // text to put into the program, "" when none
    char mark;          // 'b' new lines before the line, 'r' replacing it, 'a' after it; 0 without a fix
};

struct gprev_rule {
    const char *code;
    const char *level;   // "error", "warning" or "info"
    const char *text;    // English; translated by the consumer, no context
};

// The line rules over cleaned lines (file lines null: line i counts from 1); the number of
// findings written, at most cap. A full array stops quietly.
int32_t gprev_lint(const char *const *lines, const int32_t *file_lines, int32_t count, const gprev_ctx *ctx,
                   gprev_finding *out, int32_t cap);
// Real-time command bytes in the raw text; the number of findings added, at most cap.
int32_t gprev_lint_bytes(const char *text, gprev_finding *out, int32_t cap);
const gprev_rule *gprev_lint_rules(int32_t *count);   // 18 rules
// A program text as the window and the API lint it: split into clean lines, the line rules
// first, then the byte rule over the raw text with the room left. The number of findings.
int32_t gprev_lint_text(const char *text, const gprev_ctx *ctx, gprev_finding *out, int32_t cap);
