// Copy and paste for an outside AI: the text handed to any AI chat holds what the twin knows (the
// machine, tool, set-up, work zero, check findings, run time) beside the numbered program, so the AI
// can point at lines; an answer comes back as a whole chat reply, so the program is dug out of its
// last complete code block and must look like G-code before it is offered for loading, under a new
// name, never over the file on disk.
#include "studio/studio_ai_copy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_edit.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "studio/studio.h"
#include "studio/studio_ai.h"
#include "studio/studio_ai_state.h"
#include "ui/bridge.h"

namespace {

// A snapshot text field, or "none" when it is empty; bounded by its array in case it is not ended.
template <size_t N> const char *sai_or_none(const char (&field)[N], char *buf)
{
    // The length is bounded by N, so a field that fills its whole array without an ending zero
    // still stops there. The caller's buf must hold N + 1 bytes, and the callers' sizeof + 1
    // arrays give that. An empty field yields the translated "none" and leaves buf untouched.
    size_t n = strnlen(field, N);
    if (!n) return i18n_gettext("copy for an AI", "none");
    memcpy(buf, field, n);
    buf[n] = 0;
    return buf;
}

// Writes the snapshot part of the text: tool and tool table, workpiece and fixture, work zero with
// the homed state, the check findings or a no-findings line, and the estimated run time. Each line
// is formatted into `line` and put before the next one is built, so both `line` and `a` can be
// reused.
void sai_snapshot_lines(jb_buf *b, const bridge_state_t *s)
{
    char a[sizeof s->job.tools + 1], c[sizeof s->job.tools + 1], line[4000];
    jb_puts(b, sai_in::fmt(line, sizeof line, i18n_gettext(nullptr, "Tool in the spindle: %s; tool table: %s\n"),
                           sai_or_none(s->tool_spec, a), sai_or_none(s->job.tools, c)));
    jb_puts(b, sai_in::fmt(line, sizeof line, i18n_gettext(nullptr, "Workpiece and fixture: %s\n"), sai_or_none(s->setup.place, a)));
    // Homed only when all three low bits of homed are set; for example, homed 3 gives the "not
    // homed" sentence.
    const char *zero = (s->homed & 7) == 7
                           ? i18n_gettext(nullptr, "Work zero (G54, machine coordinates): X %.3f Y %.3f Z %.3f; the machine is homed\n")
                           : i18n_gettext(nullptr, "Work zero (G54, machine coordinates): X %.3f Y %.3f Z %.3f; the machine is not homed\n");
    jb_puts(b, sai_in::fmt(line, sizeof line, zero, s->ctl.wcs_off[0], s->ctl.wcs_off[1], s->ctl.wcs_off[2]));
    // The check text may fill its array without an ending zero, so it is measured with a bound and
    // put by length, never as a C string.
    size_t found = strnlen(s->job.check, sizeof s->job.check);
    if (found) {
        jb_puts(b, i18n_gettext(nullptr, "What the twin's check found:\n"));
        jb_put(b, s->job.check, found);
        jb_puts(b, "\n");
    } else if (s->job.lines > 0) {
        jb_puts(b, i18n_gettext(nullptr, "The twin's check found nothing against this setup.\n"));
    }
    // The run time is left out while the plan gives no positive estimate.
    if (s->job.plan_s > 0) jb_puts(b, sai_in::fmt(line, sizeof line, i18n_gettext(nullptr, "Estimated run time: %.0f s\n"), s->job.plan_s));
}

// "%4d | " without the formatter: a long program has many lines.
void sai_number(jb_buf *b, int n)
{
    // Digits are written backwards from the end of the buffer; 16 bytes hold any int. The do-while
    // writes at least one digit. For example, n = 12 leaves p at "12", two blanks pad it, and the
    // result is "  12 | ".
    char digits[16], *p = digits + sizeof digits;
    *--p = 0;
    do *--p = (char)('0' + n % 10);
    while ((n /= 10) > 0);
    for (size_t w = strlen(p); w < 4; w++) jb_put(b, " ", 1);
    jb_puts(b, p);
    jb_put(b, " | ", 3);
}

// Numbers every line from 1. "\r\n", "\r" and "\n" each end one line. A last line without a break
// is still listed, and a break at the very end adds no empty numbered line, because the loop stops
// at the ending zero. Empty text lists nothing.
void sai_listing(jb_buf *b, const char *text)
{
    int n = 0;
    for (const char *p = text; *p;) {
        size_t len = strcspn(p, "\r\n");
        sai_number(b, ++n);
        jb_put(b, p, len);
        jb_put(b, "\n", 1);
        p += len;
        // Taking "\r\n" as one break keeps CRLF files from getting an empty numbered line after
        // every line.
        if (*p == '\r' && p[1] == '\n') p += 2;
        else if (*p) p++;
    }
}

// ---- the program in an answer -------------------------------------------------------------------------

// "  12 | ": blanks or tabs, digits, blanks, a bar and at most one blank; 0 when the line has none.
size_t number_prefix(const char *line, size_t len)
{
    // Example: "  12 | G0" skips two blanks, reads digits up to index 4, skips the blank, finds
    // the bar at 5, skips one blank and returns 7. "G1 X5" has no leading digits and returns 0.
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t digits = i;
    while (i < len && line[i] >= '0' && line[i] <= '9') i++;
    // Without digits the line has no prefix, so a line that starts with a bar or with text is kept
    // whole.
    if (i == digits) return 0;
    while (i < len && line[i] == ' ') i++;
    // Digits not followed by a bar, as in "100 X", are not a prefix, so a program line that begins
    // with a number is never cut.
    if (i >= len || line[i] != '|') return 0;
    i++;
    if (i < len && line[i] == ' ') i++;
    return i;
}

// The last complete fenced block, or the whole answer when there is none.
void sai_block(const char *answer, const char **from, const char **to)
{
    *from = answer;
    *to = answer + strlen(answer);
    // Each pass finds an opening fence, skips its info string to the end of that line, then looks
    // for the closing fence. Every complete pair moves the range, so the last pair wins. An
    // opening fence with no break after it, or with no closing fence, ends the search and keeps
    // the previous pair or the whole answer.
    for (const char *p = answer;;) {
        const char *open = strstr(p, "```");
        if (!open) return;
        // The text after the opening fence on the same line, such as a language tag, is skipped
        // and never becomes part of the program.
        const char *eol = open + 3 + strcspn(open + 3, "\r\n");
        if (!*eol) return;
        const char *body = eol + (eol[0] == '\r' && eol[1] == '\n' ? 2 : 1);
        const char *close = strstr(body, "```");
        if (!close) return;
        *from = body;
        *to = close;
        // The search resumes after the closing fence, so that fence is never taken as the next
        // opening one.
        p = close + 3;
    }
}

// A line looks like G-code when its first non-blank character opens a comment or program mark or
// starts a $ line, or when it is an address letter in either case followed by a digit, a sign or a
// point. So "x1.5" counts and "Xylophone" does not.
bool sai_gcode_like(char c, char next)
{
    // The caller passes a non-blank character, never 0, so strchr cannot match the string's ending
    // zero here.
    if (strchr("(%;$", c)) return true;
    char u = c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
    // The test on next comes first because strchr finds the ending zero when asked for 0; without
    // it, a letter at the end of a line would count.
    return strchr("GMNXYZFSTIJKRPQH", u) && next && strchr("0123456789.+-", next);
}

// The block's lines one by one, each break ("\r\n", "\r" or "\n") ending one line.
template <typename Fn> void sai_lines(const char *from, const char *to, bool crlf_is_one, Fn fn)
{
    // Because p may reach `to`, a range that ends right after a break yields a last empty line,
    // and an empty range yields one empty call. For example, "A\n" gives "A" and then "".
    for (const char *p = from; p <= to;) {
        const char *end = p;
        while (end < to && *end != '\r' && *end != '\n') end++;
        fn(p, (size_t)(end - p));
        if (end >= to) return;
        // The end + 1 < to test keeps the "\n" lookahead inside the range. With crlf_is_one false,
        // "\r\n" yields an empty line in between; the counting pass skips empty lines anyway.
        p = end + (crlf_is_one && end[0] == '\r' && end + 1 < to && end[1] == '\n' ? 2 : 1);
    }
}

}  // namespace

// ---- composing ----------------------------------------------------------------------------------------------

char *sai_context(const char *name, const char *text, const bridge_state_t *s)
{
    // The buffer starts zeroed; jb_take at the end hands the built text to the caller, who frees
    // it.
    jb_buf b{};
    jb_puts(&b, i18n_gettext(nullptr, "Below is a G-code program for the KR-5 desktop CNC mill (a Grbl-compatible controller) and what "
                                      "its digital twin (a simulation of the machine) found in it. Please find the problems and fix "
                                      "them: change only the lines that need it, give the whole corrected program in one ```gcode "
                                      "code block without the line numbers, and say which lines you changed and why.\n\n"));
    // sm_kernel() chooses which controller description the AI is given: one that lists
    // expressions, parameters and flow control, or one that says there are none.
    if (sm_kernel())
        jb_puts(&b, i18n_gettext(nullptr, "Machine: travel X200 Y150 Z80 mm; spindle 800 W up to 24,000 rpm, water-cooled (coolant M8 on "
                                          "while it turns); ER11 collets 1-7 mm; rapids X/Y 3000, Z 1500 mm/min. Controller: "
                                          "Grbl-compatible protocol and G-code, plus LinuxCNC-style expressions and parameters, O-word "
                                          "flow control (sub/call, if, while, repeat - from files and streamed by the sender), M98/M99, "
                                          "G65 (the built-in P1-P3 and file macros), G66/G66.1/G67 modal macros, and "
                                          "(PRINT,...)/(DEBUG,...); G21 mm; M6 tool changes by hand with a tool setter.\n"));
    else
        jb_puts(&b, i18n_gettext(nullptr, "Machine: travel X200 Y150 Z80 mm; spindle 800 W up to 24,000 rpm, water-cooled (coolant M8 on "
                                          "while it turns); ER11 collets 1-7 mm; rapids X/Y 3000, Z 1500 mm/min. Controller: a Grbl "
                                          "firmware - no macros, expressions or flow control; G21 mm; M6 tool changes by hand with a "
                                          "tool setter.\n"));
    // Without a snapshot the text still holds the request, the machine and the program, but
    // nothing about the setup or the check.
    if (s) sai_snapshot_lines(&b, s);
    char head[400];
    // The listing's fence has no language tag. The request asks for the answer without line
    // numbers, but extraction also strips them when every line carries one.
    jb_puts(&b, sai_in::fmt(head, sizeof head, i18n_gettext(nullptr, "\nProgram %s, with line numbers:\n```\n"),
                            name && name[0] ? name : "program.nc"));
    // A null program gives an empty block between the two fences.
    sai_listing(&b, text ? text : "");
    jb_puts(&b, "```\n");
    return jb_take(&b);
}

// Works in two passes over the chosen block: the first one classifies the non-empty lines and
// checks whether every line is numbered; the second one copies the lines.
char *sai_extract_program(const char *answer)
{
    const char *from, *to;
    sai_block(answer ? answer : "", &from, &to);
    // An empty answer or an empty block yields null before any counting is done.
    if (from == to) return nullptr;
    int counted = 0, like = 0;
    bool all_numbered = true;
    sai_lines(from, to, false, [&](const char *line, size_t len) {
        if (!len) return;
        size_t pre = number_prefix(line, len), i = pre;
        // This is updated before the blank-only test below, so a line of only blanks without a
        // prefix also turns numbering off.
        all_numbered = all_numbered && pre > 0;
        while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= len) return;
        counted++;
        like += sai_gcode_like(line[i], i + 1 < len ? line[i + 1] : 0);
    });
    // At least 80% of the counted lines must look like G-code, checked in integers without a
    // division. With 10 lines, 8 alike gives 80 < 80, which is false, so the block is accepted; 7
    // alike gives 70 < 80 and null.
    if (!counted || 10 * like < 8 * counted) return nullptr;
    jb_buf b{};
    // The copy takes "\r\n" as one break so that it adds no blank lines. Prefixes are cut only
    // when every line had one, so an unnumbered program keeps a line that merely looks numbered.
    sai_lines(from, to, true, [&](const char *line, size_t len) {
        size_t cut = all_numbered ? number_prefix(line, len) : 0;
        jb_put(&b, line + cut, len - cut);
        jb_put(&b, "\n", 1);
    });
    while (b.len > 1 && b.text[b.len - 1] == '\n' && b.text[b.len - 2] == '\n') b.text[--b.len] = 0;
    return jb_take(&b);
}

// ---- the clipboard both ways --------------------------------------------------------------------------------

int sai_copy(void)
{
    // sai_program_text returns the current program's text and sets name to its file name.
    const char *name = nullptr, *text = sai_program_text(&name);
    char *all = sai_context(name, text, sai_in::snap());
    const sai_host_t *h = sai_in::hooks();
    // The text is put on the clipboard only when it was built and the window gives a clipboard
    // hook; otherwise the result is 0 and no message is logged.
    int ok = all && h->set_clipboard && h->set_clipboard(all) ? 1 : 0;
    // The text is freed as soon as the hook returns, so the hook must not keep the pointer.
    free(all);
    if (ok)
        sai_in::say(i18n_gettext(nullptr, "» Copied for an AI: the program (%d lines), the setup and what the twin found. Paste it into any "
                                          "AI chat; bring the answer's program back with AI ▾ → Paste from AI"),
                    sai_in::program_lines());
    return ok;
}

int sai_paste_check(const char *answer, char *msg, size_t size)
{
    char scratch[8];
    // A null or zero-sized msg is replaced by a scratch buffer, so the messages below can be
    // written without checks.
    if (!msg || !size) msg = scratch, size = sizeof scratch;
    msg[0] = 0;
    char *program = answer ? sai_extract_program(answer) : nullptr;
    const char *name = nullptr, *now = sai_program_text(&name);
    char base[96];
    // The base name is the current file name without its extension, or "program" when unnamed;
    // "part.nc" ends as "part-ai.nc".
    sai_in::put(base, sizeof base, name && name[0] ? name : "program");
    if (char *dot = strrchr(base, '.'); dot && name && name[0]) *dot = 0;
    sai_pending_t *p = sai_in::pending();
    // Any program waiting from an earlier check is dropped first, so nothing waits after a 0 or a
    // 1 result, and a 2 result replaces what waited.
    free(p->text);
    *p = sai_pending_t{};
    if (!program) {
        sai_in::put(msg, size, i18n_gettext(nullptr, "No G-code in the clipboard. Copy the AI's whole answer (or its code block) first."));
        return 0;
    }
    const bridge_state_t *s = sai_in::snap();
    // While a program runs, the pasted program is freed and nothing is offered; the caller gets 1
    // with the reason in msg.
    if (s && s->job.running) {
        free(program);
        sai_in::put(msg, size, i18n_gettext(nullptr, "A program is running: paste once it has stopped."));
        return 1;
    }
    char en[600], words[600];
    ai_diff_summary(now, program, en, sizeof en, words, sizeof words);
    // The cut to 70 bytes leaves room for "-ai.nc" in the 96-byte name; whole() then drops a
    // character the cut may have split.
    base[70] = 0;
    sai_in::whole(base);
    snprintf(p->name, sizeof p->name, "%s-ai.nc", base);
    // The extracted program now belongs to the pending record; sai_paste_load, the next check or
    // sai_end frees it.
    p->text = program;
    sai_in::fmt(msg, size, i18n_gettext(nullptr, "The program in the clipboard: %s.\n\nLoad it into the twin as %s and check it? The file "
                                                 "on disk is not changed."), words, p->name);
    return 2;
}

int sai_paste_load(void)
{
    sai_pending_t *p = sai_in::pending();
    // Nothing waits, for example after a 0 or 1 check or a second load, so no command is sent.
    if (!p->text) return 0;
    bridge_cmd_t c = {};
    c.kind = BRIDGE_JOB_LOAD;
    sai_in::put(c.name, sizeof c.name, p->name);
    c.text = p->text;   // the bridge keeps its own copy
    bridge_command(&c);
    free(p->text);
    *p = sai_pending_t{};
    sai_in::say(i18n_gettext(nullptr, "» The AI's program is loaded: look at the preview and the check before you run it"));
    return 1;
}

const char *sai_paste_title(void)
{
    return i18n_gettext(nullptr, "Paste from AI");
}
