// Tool texts: the short and the brief text of a tool specification and the name shown for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "stock/stock.h"
#include "stock/tool_std.h"
#include "studio/sm_act.h"

// Splits spec on spaces into at most eight words (each cut to 39 bytes without splitting a UTF-8
// character): word 0 is the kind, word 1 the diameter, and the first later word starting with 'L'
// gives the length.
char *tool_short(const char *spec, char *out, size_t size)
{
    if (!out || !size) return out;
    out[0] = 0;
    char words[8][40] = {};
    int n = 0;
    for (const char *p = spec ? spec : ""; *p && n < 8;) {
        while (*p == ' ') p++;
        if (!*p) break;
        size_t len = strcspn(p, " ");
        sm_copyn(words[n++], sizeof words[0], p, len);
        p += len;
    }
    if (n == 0) return out;
    char dia[40], length[40] = "";
    // With a single word, words[1] is still zeroed, so the diameter comes out empty rather than
    // garbage.
    sm_copy(dia, words[1]);
    for (int i = 2; i < n; i++)
        if (words[i][0] == 'L') {
            sm_copy(length, words[i] + 1);
            break;
        }
    // In inch mode the diameter and stick-out, when the spec parses, replace the raw words with
    // values formatted through Qdia.
    if (q_sizes_inch()) {
        stock_tool_t t = {};
        char msg[200];
        if (stock_parse_tool(spec, &t, msg, sizeof msg) > 0 && t.diameter > 0) {
            sm_copy(dia, Qdia(Q_LEN, t.diameter));
            if (t.stick_out > 0) sm_copy(length, Qdia(Q_LEN, t.stick_out));
        }
    }
    static const char *const kinds[8][2] = {
        {"flat", i18n_mark("toolkind", "flat")},       {"ball", i18n_mark("toolkind", "ball")},
        {"bull", i18n_mark("toolkind", "bull nose")},  {"drill", i18n_mark("toolkind", "drill")},
        {"chamfer", i18n_mark("toolkind", "chamfer")}, {"probe", i18n_mark("toolkind", "probe")},
        {"v", i18n_mark("toolkind", "V-bit")},         {"reamer", i18n_mark("toolkind", "reamer")}};
    const char *kind = words[0];
    // Kinds missing from the table are shown exactly as written in the spec.
    for (auto &k : kinds)
        if (!strcmp(k[0], words[0])) kind = i18n_gettext("toolkind", k[1]);
    if (length[0]) sm_fmt(out, size, "%s Ø%s L%s", kind, dia, length);
    else sm_fmt(out, size, "%s Ø%s", kind, dia);
    return out;
}

// out must hold at least 160 bytes; every write below is bounded by that size.
char *tool_brief(const char *spec, char *out)
{
    out[0] = 0;
    if (!spec || !*spec) return out;
    char brief[160];
    tool_short(spec, brief, sizeof brief);
    const char *n = strstr(spec, " n");
    while (n && !(n[2] >= '0' && n[2] <= '9')) n = strstr(n + 2, " n");
    int flutes = n ? atoi(n + 2) : 0;
    if (flutes <= 0) return sm_copy(out, 160, brief);
    char fl[48];
    snprintf(fl, sizeof fl, i18n_ngettext("toolkind", "%d flute", "%d flutes", (uint64_t)flutes), flutes);
    const char *l = strstr(brief, " L");
    // The flute text goes before the length: "flat 6 n3 L20" gives short "flat Ø6 L20", split at "
    // L", giving "flat Ø6 3 flutes L20".
    if (l) snprintf(out, 160, "%.*s %.40s%.60s", (int)(l - brief), brief, fl, l);
    else snprintf(out, 160, "%.110s %.40s", brief, fl);
    return out;
}

// The translated label of the standard tool with exactly this spec, else null.
static const char *sm_tools_std_label(const char *spec)
{
    for (const tool_std_t &t : tool_std)
        if (!strcmp(t.spec, spec)) return i18n_gettext("tool", t.title);
    return nullptr;
}

// Returns a static buffer that each call overwrites; inch display gets the short text without
// flutes, otherwise a standard tool's label wins over the brief.
const char *sm_tool_name(const char *spec)
{
    static char text[160];
    text[0] = 0;
    if (!spec || !*spec) return text;
    if (q_imperial()) return tool_short(spec, text, sizeof text);
    if (const char *label = sm_tools_std_label(spec)) return sm_copy(text, label);
    return tool_brief(spec, text);
}

const char *sm_test_tool_brief(void)
{
    static char text[160];
    tool_brief("flat 6 n3 L20", text);
    char flutes[48];
    snprintf(flutes, sizeof flutes, i18n_ngettext("toolkind", "%d flute", "%d flutes", 3), 3);
    bool good = !strstr(text, "n3") && strstr(text, i18n_gettext("toolkind", "flat")) && strstr(text, flutes) &&
                strstr(text, " L") && strstr(text, "Ø");
    // An empty string means the check passed; otherwise the produced brief is returned for
    // reporting.
    return good ? "" : text;
}
