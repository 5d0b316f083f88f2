// O-word flow control and subroutines. Statements act on a block stack; loops and calls go back
// by seeking the channel's line source, so a streamed loop or subroutine is first collected in
// the channel's O-word store and replayed from there. Subroutines further down a file are found
// by a forward scan that reads 256 bytes per offer of the calling line.
#include "kn_oword.h"

#include <math.h>
#include <string.h>

#include "kn_error.h"
#include "kn_expr.h"
#include "kn_file.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_read.h"
#include "kn_stop.h"
#include "kn_text.h"

namespace {

// The same codes serve as statement results and as the kinds of stack blocks. S_NONE marks a line
// that is not an O-word statement, and S_BAD a named label with a broken or unknown keyword.
enum {
    S_NONE = 0, S_BAD = 1, S_IF = 2, S_ELSEIF = 3, S_ELSE = 4, S_ENDIF = 5, S_DO = 6, S_WHILE = 7,
    S_ENDWHILE = 8, S_REPEAT = 9, S_ENDREPEAT = 10, S_BREAK = 11, S_CONTINUE = 12, S_SUB = 13,
    S_ENDSUB = 14, S_CALL = 15, S_RETURN = 16, S_ALARM = 17, S_ERROR = 18, S_M98 = 19
};

// Keywords match by prefix in table order, so ELSEIF has to stay ahead of ELSE; otherwise "ELSEIF"
// would read as ELSE followed by the text "IF".
const struct { const char *word; uint8_t code; } WORDS[] = {
    {"ELSEIF", S_ELSEIF}, {"ELSE", S_ELSE},     {"ENDIF", S_ENDIF},       {"ENDWHILE", S_ENDWHILE},
    {"ENDREPEAT", S_ENDREPEAT}, {"ENDSUB", S_ENDSUB}, {"ERROR", S_ERROR}, {"IF", S_IF},
    {"DO", S_DO},         {"WHILE", S_WHILE},   {"REPEAT", S_REPEAT},     {"BREAK", S_BREAK},
    {"CONTINUE", S_CONTINUE}, {"SUB", S_SUB},   {"CALL", S_CALL},         {"RETURN", S_RETURN},
    {"ALARM", S_ALARM},
};

// The result of statement(): the code, the label, and the index where the keyword's operand
// begins.
struct stmt {
    int code;
    int32_t label;
    char name[32];             // folded, empty for a numbered label
    size_t rest;               // where the expression or arguments start
};

// A numbered label, or the FNV-1a hash of a folded name with bit 31 set.
bool read_label(const char *t, size_t *pos, int32_t *label, char name[32])
{
    // Names are folded to lower case and hashed over their full length, while only the first 31
    // characters are kept for comparison. Setting bit 31 makes every named label negative, and
    // numbered labels are capped at nine digits (at most 999999999), so the two kinds can never
    // share a value.
    size_t p = *pos;
    name[0] = 0;
    if (t[p] == '<') {
        uint32_t h = 2166136261u;
        size_t n = 0;
        for (p++; t[p] && t[p] != '>'; p++, n++) {
            h = (h ^ (uint8_t)kn_lower(t[p])) * 16777619u;
            if (n < 31) {
                name[n] = kn_lower(t[p]);
                name[n + 1] = 0;
            }
        }
        // An empty name "<>" or a name without its closing '>' is not a label.
        if (!n || t[p] != '>') return false;
        *label = (int32_t)(h | 0x80000000u);
        *pos = p + 1;
        return true;
    }
    if (!kn_is_digit(t[p])) return false;
    uint32_t v = 0;
    int n = 0;
    for (; kn_is_digit(t[p]); p++, n++) v = v * 10 + (uint32_t)(t[p] - '0');
    if (n > 9) return false;
    *label = (int32_t)v;
    *pos = p;
    return true;
}

size_t after_number(const char *t)
{
    // Skips a leading N word, dots included; the text is already in upper case and free of blanks.
    size_t p = 0;
    if (t[p] == 'N')
        for (p++; kn_is_digit(t[p]) || t[p] == '.'; p++) {}
    return p;
}

int statement(const char *t, stmt *s)
{
    // Example: "N10O100WHILE[#1LT3]" gives S_WHILE, label 100, and rest at the '['. A bare "O100"
    // has no keyword and gives S_NONE, a numbered program heading, not a statement.
    size_t p = after_number(t);
    if (t[p++] != 'O') return s->code = S_NONE;
    bool named = t[p] == '<';
    if (!read_label(t, &p, &s->label, s->name)) return s->code = named ? S_BAD : S_NONE;
    for (const auto &w : WORDS) {
        size_t n = strlen(w.word);
        if (strncmp(t + p, w.word, n) == 0) {
            s->rest = p + n;
            return s->code = w.code;
        }
    }
    return s->code = named ? S_BAD : S_NONE;
}

// Numbered labels match by number alone; named labels also compare their kept names, so two names
// with the same hash stay apart.
bool same_name(int32_t label, const char *a, const char *b) { return label >= 0 || strcmp(a, b) == 0; }

kn_file_state *file(kn_kernel *k, int ch) { return &k->ch[ch].file; }
// Loops and calls go back by seeking, which works only while the channel reads a file that is open
// or pending; streamed lines must be collected in the store.
bool rereadable(kn_kernel *k, int ch) { return file(k, ch)->current || file(k, ch)->pending; }

// The innermost open block, or null on an empty stack.
kn_oword_block *ow_top(kn_kernel *k) { return k->ow.depth ? &k->ow.blocks[k->ow.depth - 1] : nullptr; }

int ow_push(kn_kernel *k, int32_t label, uint8_t kind, kn_oword_block **out)
{
    kn_oword *o = &k->ow;
    // Each pushed block starts zeroed, so skip, done, count, own_source and macro are all off
    // until the caller sets them.
    if (o->depth >= KN_OWORD_DEPTH) return KN_E_OWORD_DEPTH;
    kn_oword_block *b = &o->blocks[o->depth++];
    memset(b, 0, sizeof *b);
    b->label = label;
    b->kind = kind;
    *out = b;
    return 0;
}

void next_pos(kn_kernel *k, int ch, kn_oword_block *b)
{
    // The file position already lies past the current line, so a loop resumed here starts at the
    // line after its DO, REPEAT or M98.
    b->resume_offset = file(k, ch)->pos;
    b->resume_line = file(k, ch)->lines;
}

int seek(kn_kernel *k, int ch, int32_t offset, int32_t line)
{
    // A failed seek becomes the reread error that the statement returns.
    return kn_file_seek(k, ch, offset, line) ? 0 : KN_E_OWORD_REREAD;
}

// One value after the keyword with nothing behind it; `need` refuses a missing one.
int ow_value(kn_kernel *k, const char *t, size_t p, bool need, bool *given, double *v)
{
    *given = t[p] != 0;
    *v = 0;
    // Nothing after the keyword gives given false and a value of 0, which is an error only when a
    // value is required.
    if (!t[p]) return need ? KN_E_OWORD_UNKNOWN : 0;
    int err = kn_expr_value(k, t, &p, v);
    if (err) return err;
    // Text left over after the expression makes the statement unknown.
    return t[p] ? KN_E_OWORD_UNKNOWN : 0;
}

// A NaN counts as true: `v != 0` is false for NaN, so isnan is tested on its own. When err is set,
// callers return before using truth.
int condition(kn_kernel *k, const char *t, const stmt *s, bool *truth)
{
    bool given;
    double v;
    int err = ow_value(k, t, s->rest, true, &given, &v);
    *truth = v != 0 || isnan(v);
    return err;
}

int nothing_follows(const char *t, const stmt *s) { return t[s->rest] ? KN_E_OWORD_UNKNOWN : 0; }

// ---------------------------------------------------------------------------------------------
// Subroutine table and forward scan

kn_oword_sub *table_find(kn_kernel *k, int32_t label, const char *name, uint8_t kind, uint8_t level)
{
    // Entries match on label, kind (0 for O-SUB, 1 for a numbered M98 program) and file nesting
    // level, so a definition read in one file is not used from another level.
    kn_oword *o = &k->ow;
    for (int i = 0; i < o->sub_count; i++) {
        kn_oword_sub *e = &o->subs[i];
        if (e->label == label && e->kind == kind && e->source_level == level && same_name(label, e->name, name))
            return e;
    }
    return nullptr;
}

int table_add(kn_kernel *k, int32_t label, const char *name, uint8_t kind, uint8_t level, int32_t off,
              int32_t line)
{
    kn_oword *o = &k->ow;
    // A full table returns an error here; the scan turns that error into the overflow flag.
    if (o->sub_count >= KN_OWORD_SUBS) return KN_E_OWORD_ROOM;
    kn_oword_sub *e = &o->subs[o->sub_count++];
    e->label = label;
    e->kind = kind;
    e->source_level = level;
    // The body offset and line are where reading continues, just past the SUB or program heading.
    e->body_offset = off;
    e->body_line = line;
    memcpy(e->name, name, 32);
    return 0;
}

void scan_clear(kn_oword *o)
{
    o->scan_eof = o->scan_overflow = 0;
    o->scan_len = o->scan_paren = o->scan_semi = o->scan_too_long = 0;
    o->scan_offset = o->scan_line_no = 0;
}

void scan_line(kn_kernel *k)
{
    kn_oword *o = &k->ow;
    // The scanner's line is already stripped of blanks and comments and folded to upper case, so
    // an exact "SUB" match is enough.
    o->scan_line[o->scan_len] = 0;
    const char *t = o->scan_line;
    size_t p = after_number(t);
    if (t[p++] != 'O') return;
    bool named = t[p] == '<';
    stmt s;
    if (!read_label(t, &p, &s.label, s.name)) return;
    uint8_t kind;
    // A named label, or a numbered one followed by text, counts only when the rest is exactly SUB
    // (kind 0). A bare "O100" heading is an M98 program (kind 1).
    if (named || t[p]) {
        if (strcmp(t + p, "SUB") != 0) return;
        kind = 0;
    } else {
        kind = 1;
    }
    // The scan only runs for the top-level file, so its entries get level 0. An entry that is
    // already known keeps its first position.
    if (table_find(k, s.label, s.name, kind, 0)) return;
    // On overflow the flag makes later misses report a lack of room rather than an unknown label.
    if (table_add(k, s.label, s.name, kind, 0, o->scan_offset, o->scan_line_no)) o->scan_overflow = 1;
}

// Reads one chunk of up to 256 bytes from scan_offset and cuts it into lines, carrying the
// partial-line state in the O-word record between calls.
void scan_chunk(kn_kernel *k, int ch)
{
    kn_oword *o = &k->ow;
    char buf[256];
    int n = kn_file_read_at(k, ch, o->scan_offset, buf, sizeof buf);
    // End of file or a failed read ends the scan, but the last line is still checked when it had
    // no newline.
    if (n <= 0) {
        if (o->scan_len && !o->scan_too_long) scan_line(k);
        o->scan_len = 0;
        o->scan_eof = 1;
        return;
    }
    for (int i = 0; i < n; i++) {
        char c = buf[i];
        // The offset counts every byte, so at a line's end it already points past the newline;
        // scan_line records that as the body start.
        o->scan_offset++;
        // Only '\n' advances the line count, so CRLF counts as one line; a lone '\r' also ends a
        // line, and the empty line after it is ignored.
        if (c == '\n') o->scan_line_no++;
        if (c == '\r' || c == '\n') {
            if (o->scan_len && !o->scan_too_long) scan_line(k);
            o->scan_len = o->scan_paren = o->scan_semi = o->scan_too_long = 0;
            continue;
        }
        if (o->scan_semi) continue;
        if (o->scan_paren) {
            if (c == ')') o->scan_paren = 0;
            continue;
        }
        if (c == '(') o->scan_paren = 1;
        else if (c == ';') o->scan_semi = 1;
        // Parenthesised comments, text after ';', blanks, control characters and a leading '/'
        // never reach the line buffer.
        if (c == '(' || c == ';' || (uint8_t)c <= ' ' || (c == '/' && !o->scan_len)) continue;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        // The buffer takes 47 characters. A longer line is marked and dropped at its end, so it is
        // never matched in truncated form.
        if (o->scan_len >= 47) o->scan_too_long = 1;
        else o->scan_line[o->scan_len++] = c;
    }
}

// 0 with the entry, an error, or KN_BUSY while the forward scan goes on.
int find_sub(kn_kernel *k, int ch, int32_t label, const char *name, uint8_t kind, kn_oword_sub **out)
{
    // The table is tried first at the channel's current file depth.
    kn_oword *o = &k->ow;
    uint8_t level = file(k, ch)->depth;
    if ((*out = table_find(k, label, name, kind, level))) return 0;
    int missing = o->scan_overflow ? KN_E_OWORD_ROOM : KN_E_OWORD_UNKNOWN;
    // Nested files are never scanned, so a miss there is final.
    if (level > 0) return missing;
    // One chunk per call keeps each offer of the calling line short; KN_BUSY asks the caller to
    // offer the same line again until the scan finds the label or reaches the end.
    if (!o->scan_eof) scan_chunk(k, ch);
    if ((*out = table_find(k, label, name, kind, 0))) return 0;
    if (!o->scan_eof) return KN_BUSY;
    return o->scan_overflow ? KN_E_OWORD_ROOM : KN_E_OWORD_UNKNOWN;
}

// ---------------------------------------------------------------------------------------------
// Calls and returns

int set_value(kn_kernel *k, double v, bool returned)
{
    // Each call clears these and each return sets them; a failure to store either is reported as
    // no room.
    if (kn_param_set(k, 0, "_value", v) || kn_param_set(k, 0, "_value_returned", returned ? 1 : 0))
        return KN_E_OWORD_ROOM;
    return 0;
}

// Leaves the frame at `idx`: pops it and everything above, then reads on in the caller.
int ret(kn_kernel *k, int ch, int idx, bool have, double v)
{
    kn_oword *o = &k->ow;
    // The frame is copied first, since truncating the stack leaves later pushes free to overwrite
    // it; every block above the frame, such as open IFs or loops in the subroutine, goes with it.
    kn_oword_block fr = o->blocks[idx];
    o->depth = (uint8_t)idx;
    if (fr.kind == S_CALL) {
        if (o->call_level) {
            kn_param_drop(k, o->call_level);
            o->call_level--;
        }
        // A macro frame ended without a value leaves _value as it was; every other call return
        // writes it, with 0 and not-returned when no value was given.
        if (!(fr.macro && !have)) {
            int err = set_value(k, have ? v : 0, have);
            if (err) return err;
        }
    }
    kn_file_state *f = file(k, ch);
    // A subroutine in the same file returns by seeking back to the line after its call.
    if (!fr.own_source) return seek(k, ch, fr.resume_offset, fr.resume_line);
    if (!f->depth) return KN_E_OWORD_UNKNOWN;
    // For a frame opened from a file, the file layer returns to the caller, and table entries
    // learned at a deeper level than the remaining depth are dropped, keeping the table's order.
    if (f->frames[f->depth - 1].source) {
        if (!kn_file_sub_back(k, ch, fr.resume_offset, fr.resume_line)) return KN_E_OWORD_REREAD;
        int kept = 0;
        for (int i = 0; i < o->sub_count; i++)
            if (o->subs[i].source_level <= f->depth) o->subs[kept++] = o->subs[i];
        o->sub_count = (uint8_t)kept;
    } else {
        f->ended = 1;   // a stored subroutine called from the stream: the host stream resumes
    }
    return 0;
}

// However a call ends, what M73 saved at the level it leaves comes back first; an M98 frame
// leaves no level, so the save of its caller waits for the caller's return. An error from the
// restore stops the return; KN_LATER (a job answers the restoring block) lets it go on.
int give_back(kn_kernel *k, int ch, int idx, bool have, double v)
{
    // Only call frames (O-call and G65) restore what M73 saved; a restore that returns KN_LATER
    // still lets the return go ahead.
    uint32_t restored = k->ow.blocks[idx].kind == S_CALL ? kn_ngc_auto_restore(k, ch) : 0;
    if (restored && restored != KN_LATER) return (int)restored;
    int err = ret(k, ch, idx, have, v);
    return err ? err : (int)restored;
}

// A macro frame's end: its L count reads the file again, the last round returns.
int macro_end(kn_kernel *k, int ch, int idx)
{
    kn_oword_block *fr = &k->ow.blocks[idx];
    // With L > 1 the frame stays and the macro file is read again from its start. Example: L3
    // reads the file three times, the count going 3, 2, 1, and the third end returns.
    if (fr->count >= 2) {
        fr->count--;
        k->ow.depth = (uint8_t)(idx + 1);
        return seek(k, ch, 0, 0);
    }
    return give_back(k, ch, idx, false, 0);
}

// Finds the innermost call frame, passing over open IF and loop blocks inside the subroutine,
// which the return pops.
int leave(kn_kernel *k, int ch, const char *t, const stmt *s)
{
    kn_oword *o = &k->ow;
    int idx = o->depth - 1;
    while (idx >= 0 && o->blocks[idx].kind != S_CALL) idx--;
    if (idx < 0) return KN_E_OWORD_UNKNOWN;
    // ENDSUB has to carry the label of the active call; RETURN may carry any label.
    if (s->code == S_ENDSUB && o->blocks[idx].label != s->label) return KN_E_OWORD_UNKNOWN;
    bool have;
    double v;
    int err = ow_value(k, t, s->rest, false, &have, &v);
    return err ? err : give_back(k, ch, idx, have, v);
}

// The file name of O<name> CALL: folded, 1 to 31 characters.
bool call_name(const char *t, char *name)
{
    // The name is read again from the text; a name over 31 characters is refused here rather than
    // shortened as read_label does.
    size_t p = after_number(t);
    if (t[p] != 'O' || t[p + 1] != '<') return false;
    p += 2;
    size_t n = 0;
    for (; t[p] && t[p] != '>'; p++) {
        if (n >= 31) return false;
        name[n++] = kn_lower(t[p]);
    }
    name[n] = 0;
    return n > 0 && t[p] == '>';
}

// All arguments are evaluated before any state changes, so a bad argument leaves the stack and
// files as they were; at most 30 are taken.
int call(kn_kernel *k, int ch, const char *t, const stmt *s)
{
    kn_oword *o = &k->ow;
    kn_file_state *f = file(k, ch);
    double args[30];
    int n = 0;
    size_t p = s->rest;
    while (t[p]) {
        if (n == 30) return KN_E_OWORD_UNKNOWN;
        int err = kn_expr_value(k, t, &p, &args[n]);
        if (err) return err;
        n++;
    }
    kn_oword_sub *entry = nullptr;
    int store_start = -1;
    bool open_file = false;
    // A file can be searched and scanned; an unknown named subroutine then falls back to a file of
    // that name, while an unknown number is an error.
    if (rereadable(k, ch)) {
        int r = find_sub(k, ch, s->label, s->name, 0, &entry);
        if (r == KN_BUSY) return KN_BUSY;
        if (r == KN_E_OWORD_UNKNOWN && s->label < 0) open_file = true;
        else if (r) return r;
    } else {
        // The streamed store is searched newest first, so a later definition with the same label
        // wins.
        kn_oword_store *st = &k->ch[ch].oword;
        for (int i = st->sub_count - 1; i >= 0 && store_start < 0; i--)
            if (st->subs[i].label == s->label && same_name(s->label, st->subs[i].name, s->name))
                store_start = st->subs[i].start;
        if (store_start < 0) {
            if (s->label < 0 && k->port && k->port->fs_open) open_file = true;
            else return KN_E_OWORD_REREAD;
        }
    }
    bool own = open_file || store_start >= 0;
    // Calls nest at most ten parameter levels deep, and a call that opens its own source is
    // refused when the file nesting is already above two.
    if (o->call_level > 9 || o->depth >= KN_OWORD_DEPTH || (own && f->depth > 2)) return KN_E_OWORD_DEPTH;
    // The return point is taken before any open, since opening a new source moves the channel's
    // position.
    int32_t resume_offset = f->pos, resume_line = f->lines;
    if (open_file) {
        char name[32];
        if (!call_name(t, name)) return KN_E_OWORD_UNKNOWN;
        if (!kn_file_sub_open(k, ch, name)) return KN_E_FILE_OPEN;
    } else if (store_start >= 0 && !kn_file_mem_open(k, ch, (uint16_t)store_start, false)) {
        return KN_E_OWORD_DEPTH;
    }
    kn_oword_block *b = nullptr;
    if (ow_push(k, s->label, S_CALL, &b)) return KN_E_OWORD_DEPTH;
    b->resume_offset = resume_offset;
    b->resume_line = resume_line;
    b->own_source = own;
    // Arguments go into parameters 1 to n of the level opened by the increment above.
    o->call_level++;
    for (int i = 0; i < n; i++)
        if (kn_param_set(k, (uint32_t)(i + 1), "", args[i])) return KN_E_OWORD_ROOM;
    int err = set_value(k, 0, false);
    if (err) return err;
    // A same-file subroutine continues at its body; a call with its own source starts reading the
    // new source at its beginning, where the SUB heading is caught in act.
    return own ? 0 : seek(k, ch, entry->body_offset, entry->body_line);
}

// ---------------------------------------------------------------------------------------------
// Loops

int loop_index(kn_kernel *k, int32_t label)
{
    // The search stops at the first call or M98 frame, so BREAK and CONTINUE never reach a loop
    // outside the current subroutine.
    kn_oword *o = &k->ow;
    for (int i = o->depth - 1; i >= 0; i--) {
        uint8_t kind = o->blocks[i].kind;
        if (kind == S_CALL || kind == S_M98) return -1;
        if ((kind == S_DO || kind == S_WHILE || kind == S_REPEAT) && o->blocks[i].label == label) return i;
    }
    return -1;
}

void skip_from(kn_kernel *k, int idx)
{
    // Skipped blocks with done set run silently until their end statements pop them.
    for (int i = idx; i < k->ow.depth; i++) k->ow.blocks[i].skip = k->ow.blocks[i].done = 1;
}

int break_continue(kn_kernel *k, int ch, const char *t, const stmt *s)
{
    int err = nothing_follows(t, s);
    if (err) return err;
    int idx = loop_index(k, s->label);
    if (idx < 0) return KN_E_OWORD_UNKNOWN;
    kn_oword_block *l = &k->ow.blocks[idx];
    // CONTINUE on the last round of a REPEAT acts like BREAK.
    if (s->code == S_BREAK || (l->kind == S_REPEAT && l->count < 2)) {
        skip_from(k, idx);
        return 0;
    }
    // CONTINUE in WHILE pops the loop and goes back to the WHILE line, which tests the condition
    // again and pushes the loop anew.
    if (l->kind == S_WHILE) {
        k->ow.depth = (uint8_t)idx;
        return seek(k, ch, l->resume_offset, l->resume_line);
    }
    // CONTINUE in REPEAT counts the round and goes back to the first line of the body.
    if (l->kind == S_REPEAT) {
        l->count--;
        k->ow.depth = (uint8_t)(idx + 1);
        return seek(k, ch, l->resume_offset, l->resume_line);
    }
    // A DO loop's condition is at its end, so the rest of the body is skipped with cont set; done
    // stays off, so close_do still tests the condition.
    skip_from(k, idx + 1);
    l->skip = l->cont = 1;
    return 0;
}

// WHILE closing the DO on top.
int close_do(kn_kernel *k, int ch, const char *t, const stmt *s)
{
    kn_oword_block *b = ow_top(k);
    // After a BREAK the loop ends at its WHILE without testing the condition.
    if (b->done) {
        k->ow.depth--;
        return 0;
    }
    // Clearing skip ends a CONTINUE's skip before the condition decides whether to go round again.
    b->skip = b->cont = 0;
    bool truth;
    int err = condition(k, t, s, &truth);
    if (err) return err;
    // The DO frame stays on the stack while the body runs again from the line after DO.
    if (truth) return seek(k, ch, b->resume_offset, b->resume_line);
    k->ow.depth--;
    return 0;
}

bool closes_do(kn_kernel *k, const stmt *s)
{
    // A WHILE with the label of the DO on top closes that DO; any other WHILE opens a new loop.
    kn_oword_block *b = ow_top(k);
    return b && b->kind == S_DO && b->label == s->label;
}

int ends_block(kn_kernel *k, int ch, const char *t, const stmt *s)
{
    kn_oword_block *b = ow_top(k);
    int err = nothing_follows(t, s);
    switch (s->code) {
    case S_ELSE:
        if (!b || (b->kind != S_IF && b->kind != S_ELSEIF) || b->label != s->label || err)
            return KN_E_OWORD_UNKNOWN;
        b->kind = S_ELSE;
        // ELSE runs only when no earlier branch ran; done then blocks any branch after it.
        b->skip = b->done;
        b->done = 1;
        return 0;
    case S_ENDIF:
        // The range S_IF to S_ELSE takes IF, ELSEIF and ELSE blocks alike.
        if (!b || b->kind < S_IF || b->kind > S_ELSE || b->label != s->label || err) return KN_E_OWORD_UNKNOWN;
        k->ow.depth--;
        return 0;
    case S_ENDWHILE:
        if (!b || b->kind != S_WHILE || b->label != s->label || err) return KN_E_OWORD_UNKNOWN;
        k->ow.depth--;
        // A running WHILE goes back to its WHILE line so the condition is tested again; a finished
        // or broken one just ends.
        return b->done ? 0 : seek(k, ch, b->resume_offset, b->resume_line);
    case S_ENDREPEAT:
        if (!b || b->kind != S_REPEAT || b->label != s->label || err) return KN_E_OWORD_UNKNOWN;
        // Example: REPEAT 3 sets count 3; ENDREPEAT counts 2 and 1 and goes back each time, and
        // the third ENDREPEAT reaches 0 and pops, giving three rounds.
        if (b->done || --b->count == 0) {
            k->ow.depth--;
            return 0;
        }
        return seek(k, ch, b->resume_offset, b->resume_line);
    }
    return KN_E_OWORD_UNKNOWN;
}

int elseif(kn_kernel *k, const char *t, const stmt *s)
{
    kn_oword_block *b = ow_top(k);
    if (!b || (b->kind != S_IF && b->kind != S_ELSEIF) || b->label != s->label) return KN_E_OWORD_UNKNOWN;
    b->kind = S_ELSEIF;
    // Once a branch has run, every following ELSEIF is skipped without evaluating its condition.
    if (b->done) {
        b->skip = 1;
        return 0;
    }
    bool truth;
    int err = condition(k, t, s, &truth);
    if (err) return err;
    b->skip = !truth;
    b->done = truth;
    return 0;
}

// Statements inside a skipped region act only on nesting.
int skipped(kn_kernel *k, int ch, const char *t, const stmt *s)
{
    // Blocks opened in a skipped region are pushed with skip and done set, so their closing
    // statements pair up without running anything. ELSEIF, ELSE and the end statements still act
    // on the top block, which lets an ELSE turn on a skipped IF. Calls, definitions, returns and
    // alarms in the region are ignored.
    kn_oword_block *b = nullptr;
    switch (s->code) {
    case S_IF:
    case S_DO:
    case S_REPEAT:
        if (ow_push(k, s->label, (uint8_t)s->code, &b)) return KN_E_OWORD_DEPTH;
        b->skip = b->done = 1;
        return 0;
    case S_WHILE:
        if (closes_do(k, s)) return close_do(k, ch, t, s);
        if (ow_push(k, s->label, S_WHILE, &b)) return KN_E_OWORD_DEPTH;
        b->skip = b->done = 1;
        return 0;
    case S_ELSEIF: return elseif(k, t, s);
    case S_ELSE:
    case S_ENDIF:
    case S_ENDWHILE:
    case S_ENDREPEAT: return ends_block(k, ch, t, s);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Collecting a streamed block in the store

bool store_line(kn_oword_store *st, const char *line)
{
    // Each line is stored with a '\n'. A line that does not fit leaves the store unchanged and
    // returns false.
    size_t n = strlen(line);
    if (n + 1 > (size_t)(KN_OWORD_STORE - st->write)) return false;
    memcpy(st->text + st->write, line, n);
    st->text[st->write + n] = '\n';
    st->write = (uint16_t)(st->write + n + 1);
    return true;
}

void spoil(kn_oword_store *st)
{
    // The collected text is dropped back to where this collection began.
    st->spoiled = 1;
    st->write = st->collect_start;
    if (st->collect_kind != S_SUB) return;
    // A SUB collection also drops the store entry with its label, moving the last entry into that
    // place.
    for (int i = 0; i < st->sub_count; i++)
        if (st->subs[i].label == st->collect_label && same_name(st->collect_label, st->subs[i].name, st->collect_name)) {
            st->subs[i] = st->subs[--st->sub_count];
            break;
        }
}

// A streamed DO, WHILE, REPEAT or SUB starts collecting instead of running: its lines go into the
// channel's store up to the matching end, and are replayed from there.
int start_collect(kn_kernel *k, int ch, const char *line, const stmt *s)
{
    kn_oword_store *st = &k->ch[ch].oword;
    st->collect_kind = (uint8_t)s->code;
    st->collect_label = s->label;
    memcpy(st->collect_name, s->name, 32);
    st->collect_start = st->write;
    st->spoiled = 0;
    // At 16 subroutines only a redefinition of a known label is let through; a new one marks the
    // collection spoiled, so its lines are refused until its end.
    if (s->code == S_SUB && st->sub_count >= 16) {
        bool known = false;
        for (int i = 0; i < st->sub_count; i++)
            known |= st->subs[i].label == s->label && same_name(s->label, st->subs[i].name, s->name);
        if (!known) {
            st->spoiled = 1;
            return KN_E_OWORD_ROOM;
        }
    }
    if (!store_line(st, line)) {
        spoil(st);
        return KN_E_OWORD_ROOM;
    }
    return 0;
}

bool collect_end(kn_kernel *k, int ch, const char *line)
{
    kn_oword_store *st = &k->ch[ch].oword;
    // The raw line is normalised on a copy of at most 256 characters, so the stored text stays as
    // it arrived.
    char copy[257], message[8];
    size_t n = strlen(line);
    if (n > 256) n = 256;
    memcpy(copy, line, n);
    copy[n] = 0;
    char *t = kn_ngc_normalize(k, copy, message, sizeof message);
    stmt s;
    int code = statement(t, &s);
    // Only a statement with the same label and name can end the collection, and only with the
    // closing keyword of the collected kind: WHILE for DO, ENDWHILE, ENDREPEAT or ENDSUB.
    if (s.code <= S_BAD || s.label != st->collect_label) return false;
    if (!same_name(s.label, s.name, st->collect_name)) return false;
    switch (st->collect_kind) {
    case S_DO: return code == S_WHILE;
    case S_WHILE: return code == S_ENDWHILE;
    case S_REPEAT: return code == S_ENDREPEAT;
    case S_SUB: return code == S_ENDSUB;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// A statement outside skipped regions

int act(kn_kernel *k, int ch, const char *t, const stmt *s)
{
    // again is true when the channel can seek back. IF, ELSEIF, ELSE and ENDIF only read forward,
    // so they run the same either way.
    bool again = rereadable(k, ch);
    kn_oword *o = &k->ow;
    kn_oword_block *b = nullptr;
    bool truth;
    int err;
    switch (s->code) {
    case S_IF:
        if ((err = condition(k, t, s, &truth))) return err;
        if (ow_push(k, s->label, S_IF, &b)) return KN_E_OWORD_DEPTH;
        b->skip = !truth;
        b->done = truth;
        return 0;
    case S_ELSEIF: return elseif(k, t, s);
    case S_ELSE:
    case S_ENDIF: return ends_block(k, ch, t, s);
    case S_DO:
        if (!again) return start_collect(k, ch, t, s);
        if ((err = nothing_follows(t, s))) return err;
        if (ow_push(k, s->label, S_DO, &b)) return KN_E_OWORD_DEPTH;
        // DO always enters its body once; the closing WHILE decides whether to go round again.
        b->count = 1;
        next_pos(k, ch, b);
        return 0;
    case S_WHILE:
        if (closes_do(k, s)) return again ? close_do(k, ch, t, s) : KN_E_OWORD_REREAD;
        if (!again) return start_collect(k, ch, t, s);
        if ((err = condition(k, t, s, &truth))) return err;
        if (ow_push(k, s->label, S_WHILE, &b)) return KN_E_OWORD_DEPTH;
        b->skip = b->done = !truth;
        // WHILE resumes at its own line, not past it, so going back tests the condition again.
        b->resume_offset = file(k, ch)->line_start;
        b->resume_line = file(k, ch)->line_no - 1;
        return 0;
    case S_REPEAT: {
        if (!again) return start_collect(k, ch, t, s);
        bool given;
        double n;
        if ((err = ow_value(k, t, s->rest, true, &given, &n))) return err;
        // The count is rounded to the nearest whole number: 2.5 gives 3 rounds, while 0.4 gives 0
        // and skips the body. A NaN also fails the test below and skips.
        double rounds = floor(n + 0.5);
        if (ow_push(k, s->label, S_REPEAT, &b)) return KN_E_OWORD_DEPTH;
        if (!(rounds >= 1)) {
            b->skip = b->done = 1;
            return 0;
        }
        // Counts above four billion are capped so the count fits its 32-bit field.
        b->count = rounds > 4e9 ? 4000000000u : (uint32_t)rounds;
        next_pos(k, ch, b);
        return 0;
    }
    case S_ENDWHILE:
    case S_ENDREPEAT: return again ? ends_block(k, ch, t, s) : KN_E_OWORD_REREAD;
    case S_BREAK:
    case S_CONTINUE: return again ? break_continue(k, ch, t, s) : KN_E_OWORD_REREAD;
    case S_SUB: {
        if (!again) return start_collect(k, ch, t, s);
        if ((err = nothing_follows(t, s))) return err;
        b = ow_top(k);
        // The SUB heading that a call with its own source opens with is marked done and its body
        // runs.
        if (b && b->kind == S_CALL && b->own_source && b->label == s->label && !b->done) {
            b->done = 1;
            return 0;
        }
        kn_file_state *f = file(k, ch);
        // Any other SUB is a definition being passed: its body position is recorded if new, and
        // lines are skipped up to its ENDSUB.
        if (!table_find(k, s->label, s->name, 0, f->depth) &&
            table_add(k, s->label, s->name, 0, f->depth, f->pos, f->lines))
            return KN_E_OWORD_ROOM;
        o->skipping_def = 1;
        o->skip_label = s->label;
        return 0;
    }
    case S_ENDSUB:
    case S_RETURN: return again ? leave(k, ch, t, s) : KN_E_OWORD_REREAD;
    case S_CALL: return call(k, ch, t, s);
    case S_ALARM:
    case S_ERROR: {
        bool given;
        double n;
        if ((err = ow_value(k, t, s->rest, true, &given, &n))) return err;
        double c = floor(n + 0.5);
        // The number is rounded; ALARM takes 1 to 255 and ERROR 0 to 255.
        if (!(c >= (s->code == S_ALARM ? 1 : 0) && c <= 255)) return KN_E_OWORD_UNKNOWN;
        // ERROR returns its number as the block's code, so ERROR 0 acts as no error.
        if (s->code == S_ERROR) return (int)c;
        // ALARM stops the machine with the alarm, ends a running file, and answers KN_LATER.
        kn_proto_alarm_stop(k, (uint32_t)c);
        if (file(k, ch)->current) file(k, ch)->ended = 1;
        return KN_LATER;
    }
    }
    // Unknown statements while streaming get the reread error.
    return again ? KN_E_OWORD_UNKNOWN : KN_E_OWORD_REREAD;
}

void ow_fail(kn_kernel *k, int ch)
{
    // Any failure clears the whole O-word state; a file that is still pending and not yet current
    // is closed as well.
    kn_oword_reset(k);
    if (!file(k, ch)->current && file(k, ch)->pending) kn_file_close(k, ch);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool kn_oword_take(kn_kernel *k, int ch, const char *line, uint32_t *code)
{
    // Returns false only for a line that is not an O-word statement outside any skipped region,
    // which the caller then runs as an ordinary block. Every other line is consumed here and its
    // result goes to *code.
    kn_oword *o = &k->ow;
    stmt s;
    statement(line, &s);
    bool quiet = o->skipping_def || (ow_top(k) && ow_top(k)->skip);
    if (s.code == S_NONE) {
        if (!quiet) return false;
        *code = 0;
        return true;
    }
    int r;
    if (s.code == S_BAD) {
        r = quiet ? 0 : KN_E_OWORD_UNKNOWN;
    } else if (o->skipping_def) {
        // While a definition is being skipped, only the ENDSUB with its label ends the skip; every
        // other statement is ignored.
        if (s.code == S_ENDSUB && s.label == o->skip_label) o->skipping_def = 0;
        r = 0;
    } else if (ow_top(k) && ow_top(k)->skip) {
        r = skipped(k, ch, line, &s);
    } else {
        r = act(k, ch, line, &s);
    }
    // KN_BUSY and KN_LATER keep the state so the same line can be offered again or finished later;
    // any other error resets it.
    if (r && r != KN_BUSY && r != KN_LATER) ow_fail(k, ch);
    *code = (uint32_t)r;
    return true;
}

bool kn_oword_collecting(kn_kernel *k, int ch)
{
    // True only while a collection is open and the channel cannot seek back.
    return k->ch[ch].oword.collect_kind && !rereadable(k, ch);
}

int kn_oword_collect(kn_kernel *k, int ch, const char *line)
{
    kn_oword_store *st = &k->ch[ch].oword;
    bool end = collect_end(k, ch, line);
    // Every line is stored, the closing one included. Once spoiled, lines are refused with a lack
    // of room until the closing line ends the collection.
    if (!st->spoiled && !store_line(st, line)) spoil(st);
    if (st->spoiled) {
        if (end) st->collect_kind = 0;
        return KN_E_OWORD_ROOM;
    }
    if (!end) return 0;
    uint8_t kind = st->collect_kind;
    st->collect_kind = 0;
    // A finished SUB records or moves its store entry; start_collect let a new label through only
    // when fewer than 16 entries were stored.
    if (kind == S_SUB) {
        for (int i = 0; i < st->sub_count; i++)
            if (st->subs[i].label == st->collect_label && same_name(st->collect_label, st->subs[i].name, st->collect_name)) {
                st->subs[i].start = st->collect_start;
                return 0;
            }
        auto *e = &st->subs[st->sub_count++];
        e->label = st->collect_label;
        e->start = st->collect_start;
        memcpy(e->name, st->collect_name, 32);
        return 0;
    }
    // A finished loop is replayed at once from the store, starting with its opening line.
    if (!kn_file_mem_open(k, ch, st->collect_start, true)) {
        st->write = st->collect_start;
        return KN_E_OWORD_REREAD;
    }
    return 0;
}

void kn_oword_collect_refused(kn_kernel *k, int ch, const char *line)
{
    // A line the channel refused in the middle of a collection spoils it, and the closing line
    // still ends it.
    kn_oword_store *st = &k->ch[ch].oword;
    if (!st->collect_kind) return;
    bool end = collect_end(k, ch, line);
    if (!st->spoiled) spoil(st);
    if (end) st->collect_kind = 0;
}

void kn_oword_store_clear(kn_kernel *k, int ch)
{
    kn_oword_store *st = &k->ch[ch].oword;
    st->write = st->collect_start = st->loop_start = 0;
    st->collect_kind = st->spoiled = st->replaying = st->sub_count = 0;
}

void kn_oword_reset(kn_kernel *k)
{
    kn_oword *o = &k->ow;
    // Parameter levels are dropped from level 1 when any call is open.
    if (o->call_level) kn_param_drop(k, 1);
    o->depth = o->sub_count = o->call_level = o->skipping_def = 0;
    scan_clear(o);
}

// Handles the end of a source that a call or M98 frame opened: -1 when no such frame is open or
// the return ended the source, 0 to wait, and 1 when reading goes on in the caller.
int kn_oword_eof(kn_kernel *k, int ch)
{
    kn_oword *o = &k->ow;
    kn_file_state *f = file(k, ch);
    int idx = o->depth - 1;
    while (idx >= 0 && !((o->blocks[idx].kind == S_CALL || o->blocks[idx].kind == S_M98) && o->blocks[idx].own_source))
        idx--;
    if (idx < 0 || !f->depth) return -1;
    // A macro frame may read its file again for its L count; any other frame returns with no
    // value.
    int r = o->blocks[idx].macro ? macro_end(k, ch, idx) : give_back(k, ch, idx, false, 0);
    if (r == KN_BUSY) return 0;   // nothing changed: the same end comes again on the next read
    if ((r != 0 && r != KN_LATER) || f->ended) return -1;
    return r == KN_LATER ? 0 : 1;
}

void kn_oword_file_gone(kn_kernel *k, int)
{
    // Table offsets belong to the file that just went, so the table and the scan state are
    // cleared.
    k->ow.sub_count = 0;
    scan_clear(&k->ow);
}

bool kn_oword_in_m98(const kn_kernel *k)
{
    // True while any M98 frame or macro file frame is open.
    for (int i = 0; i < k->ow.depth; i++)
        if (k->ow.blocks[i].kind == S_M98 || k->ow.blocks[i].macro) return true;
    return false;
}

int kn_oword_m98_find(kn_kernel *k, int ch, double p)
{
    if (!(p >= 0 && p <= 1e9)) return 0;
    int32_t label = (int32_t)p;
    // In a readable file, a found entry, a KN_BUSY or an error other than unknown is passed on as
    // it is; only a plain miss falls through.
    if (rereadable(k, ch)) {
        kn_oword_sub *e;
        int r = find_sub(k, ch, label, "", 1, &e);
        if (r != KN_E_OWORD_UNKNOWN) return r;
    }
    // A label not found in the file counts only when it is at least 100 and a macro file exists
    // for it.
    return (label >= 100 && kn_file_macro_exists(k, label)) ? 0 : KN_E_OUT_OF_RANGE;
}

int kn_oword_m98(kn_kernel *k, int ch, double p, int l)
{
    // L below 1 counts as one run.
    if (l < 1) l = 1;
    int32_t label = (int32_t)p;
    kn_oword_sub *e = rereadable(k, ch) ? table_find(k, label, "", 1, file(k, ch)->depth) : nullptr;
    // Without a program in the same file the call goes to a macro file.
    if (!e) return kn_oword_macro(k, ch, label, l, false, nullptr, 0);
    kn_oword_block *b = nullptr;
    if (ow_push(k, label, S_M98, &b)) return KN_E_OWORD_DEPTH;
    b->count = (uint32_t)l;
    next_pos(k, ch, b);
    // The frame holds the L count and resumes after the M98 line, while reading jumps to the
    // program body.
    return seek(k, ch, e->body_offset, e->body_line);
}

int kn_oword_macro(kn_kernel *k, int ch, int32_t p, int l, bool g65, const double *values, uint32_t mask)
{
    kn_oword *o = &k->ow;
    kn_file_state *f = file(k, ch);
    // Only G65 counts against the ten call levels; both kinds are refused when the file nesting is
    // already above two.
    if ((g65 && o->call_level > 9) || f->depth > 2 || o->depth >= KN_OWORD_DEPTH) return KN_E_OWORD_DEPTH;
    int32_t resume_offset = f->pos, resume_line = f->lines;
    if (!kn_file_macro_open(k, ch, p)) return KN_E_OUT_OF_RANGE;
    kn_oword_block *b = nullptr;
    if (ow_push(k, p, g65 ? S_CALL : S_M98, &b)) return KN_E_OWORD_DEPTH;
    // Macro frames own their source, so M99 and the file's end both lead to macro_end.
    b->done = b->own_source = b->macro = 1;
    b->count = l > 0 ? (uint32_t)l : 1;
    b->resume_offset = resume_offset;
    b->resume_line = resume_line;
    if (g65) {
        o->call_level++;
        // Bit i of the mask means the word for parameter i was given, so only those of 1 to 26 are
        // set at the new call level.
        for (int i = 1; i <= 26; i++)
            if ((mask & (1u << i)) && kn_param_set(k, (uint32_t)i, "", values[i])) return KN_E_OWORD_ROOM;
    }
    return set_value(k, 0, false);
}

// M99 acts on the innermost M98 or macro frame, and any blocks above it are dropped.
int kn_oword_m99(kn_kernel *k, int ch)
{
    kn_oword *o = &k->ow;
    int idx = o->depth - 1;
    while (idx >= 0 && o->blocks[idx].kind != S_M98 && !o->blocks[idx].macro) idx--;
    if (idx < 0) return KN_E_OWORD_UNKNOWN;
    kn_oword_block *b = &o->blocks[idx];
    if (b->macro) return macro_end(k, ch, idx);
    // Example: L2 runs the body, the first M99 counts 2 to 1 and goes back to the body, and the
    // second counts to 0 and resumes after the M98 line.
    if (--b->count == 0) {
        o->depth = (uint8_t)idx;
        return seek(k, ch, b->resume_offset, b->resume_line);
    }
    o->depth = (uint8_t)(idx + 1);
    kn_oword_sub *e = table_find(k, b->label, "", 1, file(k, ch)->depth);
    if (!e) return KN_E_OWORD_UNKNOWN;
    return seek(k, ch, e->body_offset, e->body_line);
}
