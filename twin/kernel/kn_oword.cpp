// Stand-in until O-words are built: a statement is refused, and so is M98, rather than answered
// "ok" for flow that does not happen; a program number alone stays an ordinary block. A reset
// still drops the call levels.
#include "kn_oword.h"

#include <string.h>

#include "kn_error.h"
#include "kn_expr.h"

static bool digit(char c) { return c >= '0' && c <= '9'; }

// An optional N number, O, then a named label, or a numbered one followed by a keyword.
static bool statement(const char *t)
{
    static const char *const keywords[] = {
        "ELSEIF", "ELSE", "ENDIF", "ENDWHILE", "ENDREPEAT", "ENDSUB", "ERROR", "IF", "DO",
        "WHILE",  "REPEAT", "BREAK", "CONTINUE", "SUB", "CALL", "RETURN", "ALARM"};
    size_t p = 0;
    if (t[p] == 'N')
        for (p++; digit(t[p]) || t[p] == '.'; p++) {}
    if (t[p++] != 'O') return false;
    if (t[p] == '<') return true;
    if (!digit(t[p])) return false;
    while (digit(t[p])) p++;
    for (const char *word : keywords)
        if (strncmp(t + p, word, strlen(word)) == 0) return true;
    return false;
}

bool kn_oword_take(kn_kernel *, int, const char *line, uint32_t *code)
{
    if (!statement(line)) return false;
    *code = KN_E_BAD_COMMAND;
    return true;
}

bool kn_oword_collecting(kn_kernel *, int) { return false; }
int kn_oword_collect(kn_kernel *, int, const char *) { return 0; }
void kn_oword_collect_refused(kn_kernel *, int, const char *) {}
void kn_oword_store_clear(kn_kernel *, int) {}

void kn_oword_reset(kn_kernel *k)
{
    if (k->ow.call_level) kn_param_drop(k, 1);
    k->ow.depth = k->ow.sub_count = k->ow.call_level = k->ow.skipping_def = 0;
}

// Nothing is stacked while calls are refused: an ended source is simply closed.
bool kn_oword_eof(kn_kernel *, int) { return false; }
void kn_oword_file_gone(kn_kernel *, int) {}

bool kn_oword_in_m98(const kn_kernel *) { return false; }
int kn_oword_m98_find(kn_kernel *, int, double) { return KN_E_BAD_COMMAND; }
int kn_oword_m98(kn_kernel *, int, double, int) { return KN_E_BAD_COMMAND; }
int kn_oword_m99(kn_kernel *, int) { return 0; }
