// The program editor's model: the editor's text beside the machine's program, its versions in the
// program store, G-code colouring, run marks and line times, breakpoints and pause conditions, the
// status text and the optimiser's round trip. All state lives in the record `ed`; the views are
// reached only through the hooks' message functions.
#include "studio_edit/studio_edit.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "prog/progstore.h"
#include "prog/gprev_restart.h"
#include "prog/progstore_diff.h"
#include "session/job.h"
#include "ui/bridge.h"

// Scintilla's message and value numbers, as its documentation gives them.
enum : unsigned {
    SCI_GETLENGTH = 2006, SCI_GETCURRENTPOS = 2008, SCI_SETSAVEPOINT = 2014, SCI_GOTOLINE = 2024,
    SCI_GOTOPOS = 2025, SCI_GETENDSTYLED = 2028, SCI_SETEOLMODE = 2031, SCI_STARTSTYLING = 2032,
    SCI_SETTABWIDTH = 2036, SCI_SETCODEPAGE = 2037, SCI_MARKERDEFINE = 2040, SCI_MARKERSETFORE = 2041,
    SCI_MARKERSETBACK = 2042, SCI_MARKERADD = 2043, SCI_MARKERDELETE = 2044, SCI_MARKERDELETEALL = 2045,
    SCI_MARKERGET = 2046, SCI_STYLECLEARALL = 2050, SCI_STYLESETFORE = 2051, SCI_STYLESETBACK = 2052,
    SCI_STYLESETBOLD = 2053, SCI_STYLESETSIZE = 2055, SCI_STYLESETFONT = 2056, SCI_SETSTYLINGEX = 2073,
    SCI_BEGINUNDOACTION = 2078, SCI_ENDUNDOACTION = 2079, SCI_INDICSETSTYLE = 2080, SCI_INDICSETFORE = 2082,
    SCI_SETCARETLINEVISIBLE = 2096, SCI_SETCARETLINEBACK = 2098, SCI_SETUSETABS = 2124,
    SCI_GETLINEENDPOSITION = 2136, SCI_GETFIRSTVISIBLELINE = 2152, SCI_GETLINECOUNT = 2154,
    SCI_SETMARGINLEFT = 2155, SCI_GETMODIFY = 2159, SCI_LINEFROMPOSITION = 2166, SCI_POSITIONFROMLINE = 2167,
    SCI_SETREADONLY = 2171, SCI_EMPTYUNDOBUFFER = 2175, SCI_SETTEXT = 2181, SCI_GETTEXT = 2182,
    SCI_REPLACETARGET = 2194, SCI_VISIBLEFROMDOCLINE = 2220, SCI_ENSUREVISIBLE = 2232,
    SCI_SETMARGINTYPEN = 2240, SCI_SETMARGINWIDTHN = 2242, SCI_SETMARGINMASKN = 2244,
    SCI_SETMARGINSENSITIVEN = 2246, SCI_SETMARGINS = 2252, SCI_SETLAYOUTCACHE = 2272,
    SCI_SETSCROLLWIDTH = 2274, SCI_TEXTWIDTH = 2276, SCI_SETMODEVENTMASK = 2359, SCI_LINESONSCREEN = 2370,
    SCI_SETINDICATORCURRENT = 2500, SCI_INDICATORFILLRANGE = 2504, SCI_INDICATORCLEARRANGE = 2505,
    SCI_SETSCROLLWIDTHTRACKING = 2516, SCI_MARGINSETTEXT = 2530, SCI_MARGINSETSTYLE = 2532,
    SCI_MARGINTEXTCLEARALL = 2536, SCI_ANNOTATIONCLEARALL = 2547, SCI_ANNOTATIONSETVISIBLE = 2548,
    SCI_SETFIRSTVISIBLELINE = 2613, SCI_GETRANGEPOINTER = 2643, SCI_TARGETWHOLEDOCUMENT = 2690,
    SCI_INSERTTEXT = 2003, SCI_GETEOLMODE = 2030, SCI_GETSELECTIONSTART = 2143, SCI_GETSELECTIONEND = 2145,
    SCI_SETSEL = 2160, SCI_POINTXFROMPOSITION = 2164, SCI_POINTYFROMPOSITION = 2165, SCI_GETTARGETEND = 2193,
    SCI_SEARCHINTARGET = 2197, SCI_SETSEARCHFLAGS = 2198, SCI_DOCLINEFROMVISIBLE = 2221, SCI_TEXTHEIGHT = 2279,
    SCI_ANNOTATIONSETTEXT = 2540, SCI_ANNOTATIONSETSTYLE = 2542, SCI_SETTARGETRANGE = 2686,
    SCI_REDO = 2011, SCI_SELECTALL = 2013, SCI_REPLACESEL = 2170, SCI_UNDO = 2176, SCI_CLEAR = 2180,
    SCI_LINEDOWN = 2300, SCI_LINEDOWNEXTEND = 2301, SCI_LINEUP = 2302, SCI_LINEUPEXTEND = 2303, SCI_CHARLEFT = 2304,
    SCI_CHARLEFTEXTEND = 2305, SCI_CHARRIGHT = 2306, SCI_CHARRIGHTEXTEND = 2307, SCI_LINEEND = 2314,
    SCI_LINEENDEXTEND = 2315, SCI_DOCUMENTSTART = 2316, SCI_DOCUMENTEND = 2318, SCI_CANCEL = 2325,
    SCI_DELETEBACK = 2326, SCI_NEWLINE = 2329, SCI_VCHOME = 2331, SCI_VCHOMEEXTEND = 2332,
    SCI_MARKERNEXT = 2047, SCI_GETCOLUMN = 2129, SCI_GETCHARACTERPOINTER = 2520,
};
// Scintilla's notification codes and flags.
enum {
    SCN_STYLENEEDED = 2000, SCN_SAVEPOINTREACHED = 2002, SCN_SAVEPOINTLEFT = 2003, SCN_UPDATEUI = 2007,
    SCN_MODIFIED = 2008, SCN_MARGINCLICK = 2010, SCN_MARGINRIGHTCLICK = 2031, SC_MOD_INSERTTEXT = 1,
    SC_MOD_DELETETEXT = 2, SC_UPDATE_CONTENT = 1, SC_UPDATE_SELECTION = 2, SC_UPDATE_V_SCROLL = 4,
};
enum {
    SC_EOL_CRLF = 0, SC_EOL_LF = 2, SC_MARGIN_SYMBOL = 0, SC_MARGIN_NUMBER = 1, SC_MARGIN_RTEXT = 5,
    SC_CACHE_PAGE = 2, ANNOTATION_BOXED = 2, SC_MARK_CIRCLE = 0, SC_MARK_SHORTARROW = 4,
    SC_MARK_BACKGROUND = 22, SC_MARK_LEFTRECT = 27, INDIC_BOX = 6,
};
enum { CARET_FRAME_INDIC = 8 };
// The check request has no name among the audited kinds.
constexpr bridge_cmd_kind_t BRIDGE_LINT_REQUEST = (bridge_cmd_kind_t)29;

// Internals marked maybe_unused are reached from the page's keys, menus and notifications.
namespace {

// Colours indexed by palette slot as sci_styles reads them. Slots 0 and 1 are default text fore
// and back. Slots 2–14 are the foregrounds of lexical styles 1–13. Slots 15 and 16 are the
// line-number margin. Slots 17–26 are the annotation and line-time styles, 27–37 the markers, and
// 38 the caret line. sed_colours can replace the whole set.
constexpr uint32_t light_palette[SED_COLOURS] = {
    0x24292f, 0xffffff, 0x005cc5, 0x823caa, 0x24292f, 0x03666e, 0xb05800, 0x1a7f37, 0xb02828, 0x8c959f,
    0x6a737d, 0xa0146e, 0x006e8c, 0x8c959f, 0x5a5a5a, 0x8c959f, 0xf6f8fa, 0x96141e, 0xffebe9, 0x7a4e00,
    0xfff8e1, 0x1e4682, 0xebf3fd, 0x506ea0, 0xa56e00, 0xc81e28, 0xf6f8fa, 0xcf222e, 0x0969da, 0xcf222e,
    0xbf8700, 0x54aeff, 0xd6e8ff, 0xeeeff2, 0xfff4ce, 0xdafbe1, 0xddecff, 0xffe4e2, 0xaab9cd,
};

// How many program texts keep run figures at once; when all are taken, the least recently stamped
// slot is reused.
constexpr int profile_slots = 16;
// Caps both the hunks asked of progstore_diff and the hunks kept in the state.
constexpr int hunks_max = 400;
// Upper bound on the lines marked as already run behind the executing line, so one update adds at
// most this many markers.
constexpr int taken_marks_max = 4000;

// Run figures for one program text, found by text_hash. time is the whole run in seconds and
// removed is the total removed volume. times, when present, holds count + 1 per-line seconds
// indexed by 1-based line. stamp grows with each use and is 0 for a slot never used.
struct profile_slot {
    uint64_t hash;
    double time, removed;
    int count;
    float *times;
    unsigned stamp;
};

// Cleared whole by "clear all conditions".
struct pause_conditions {
    // A flag or a threshold above 0 turns a condition on. Each bit i of modal stands for
    // modal_names[i].
    bool cut, rapid_cut, collision, alarm, state, margin;
    double force_n, load_pct, ferr_mm, near_mm;
    uint8_t modal;
};

// One difference between the stored version (side a, the compare view) and the editor (side b),
// 0-based lines, ends exclusive.
struct hunk {
    // fs_only marks a hunk the diff reported as changing only feed or speed words.
    int a_first, a_end, b_first, b_end;
    bool fs_only;
};

// The order here is the bit order of pause_conditions.modal and of the menu ids 150–157.
const char *const modal_names[8] = {"distance", "units", "plane", "wcs", "feed_mode", "tool", "spindle", "coolant"};

struct editor_state {
    sed_hooks_t h;
    // appearance
    char mono[64], sans[64];
    int font_size;
    uint32_t pal[SED_COLOURS];
    bool pal_set;
    // flags
    bool ready, shown, big, allowed;
    // the machine's program
    char *mtext;
    char mname[96];
    // mid is the machine program's id and mcount its line count. flags, map and mcache are indexed
    // 1..mcount, with slot 0 unused.
    int mid, mcount;
    uint8_t *flags;
    // map[n] is the 0-based editor line holding machine line n, or -1 when that line has no
    // counterpart in the editor.
    int *map;
    int *mcache;
    // differs: the editor deliberately keeps text other than the machine's program. here: the
    // machine's next program was loaded from the editor by load_text; sed_program moves this into
    // here_before.
    bool differs, here, here_before, settle_pending;
    // the editor's document
    char name[96];
    int version;
    // touch is the plat_now() of the last key or typed text; exec_marks does not scroll within 3
    // seconds of it.
    double touch;
    // check state
    int check_req, check_ans;
    bool check_pending;
    lint_finding_t *found;
    int findings, errors, warnings, notes;
    bool preview_ran, preview_too_long, check_seen;
    gprev_ctx ctx;
    // revision grows with each edit or replacement, so the cached split lines know when to
    // rebuild.
    int revision;
    // run state
    const bridge_state_t *snap;
    // first and last are the machine lines executing and reached, 1-based, or both 0 when no run
    // is going.
    int first, last;
    int brk_count;
    bool running, paused;
    // prof holds the per-line profile of program prof_id: prof_count + 1 entries indexed by
    // machine line.
    bridge_pline_t *prof;
    int prof_count, prof_id;
    double prof_total;
    profile_slot slots[profile_slots];
    unsigned stamps;
    pause_conditions when;
    // comparison
    bool comparing;
    int cmp_version;
    char *cmp_text;
    char version_desc[600];
    hunk hunks[hunks_max];
    int nhunks, changed, added, removed, fs_changes;
    // head holds the compare header as last handed to the view, so an unchanged header is not sent
    // again.
    char head[3200];
    // texts
    char status[6000];
    char note[1800];
    // note_t is when the note was set; the status line shows the note for 12 seconds after it.
    double note_t;
    // the editor's text as cleaned lines for the status line's modal state
    char **split;
    int *split_src;
    int split_count, split_rev;
    bool split_valid;
    // optimisation
    bool optimising;
    // sent is the exact text handed to the optimiser, owned here until the result arrives. The
    // result is taken into the editor only if the editor still holds this text.
    char *sent;
    char sent_name[96];
    // activity is 1 while optimizing and 2 while generating, as the status and busy notes read it.
    int activity;
    int optimisations;
    bool opt_taken;
    double t_before, t_after;
    char verdict[300];
    // the colouring's style buffer, kept between calls
    char *sbuf;
    size_t scap;
    // map_detached is set while set_text replaces the document, so the modification notifications
    // that replacement raises do not shift the map.
    bool map_detached;
};

editor_state ed;

long msg_view(int view, unsigned m, unsigned long w = 0, long l = 0)
{
    // View 0 is the editor and any other number the compare view. Without the matching hook a
    // message returns 0, so calls before sed_init or without a compare view do nothing.
    auto f = view == 0 ? ed.h.sci_editor : ed.h.sci_compare;
    return f ? f(ed.h.page, m, w, l) : 0;
}

long msg(unsigned m, unsigned long w = 0, long l = 0) { return msg_view(0, m, w, l); }

void later(int kind, int ms)
{
    // Asks the host for a timer that later calls sed_timer with kind: 1 requests a check, 2
    // rebuilds the status.
    if (ed.h.h_later) ed.h.h_later(kind, ms);
}

void pauses_changed(void)
{
    if (ed.h.h_pauses_changed) ed.h.h_pauses_changed();
}

// Turns design pixels into screen pixels through the host; without the hook the value passes
// unchanged.
int scale(int px) { return ed.h.h_scale ? ed.h.h_scale(px) : px; }

// The status line or the compare header changed.
void status_refresh(void)
{
    if (ed.h.h_status) ed.h.h_status();
}

void status_update(void);

// fmt: a translated format, which may number its arguments.
void note(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // fmt may number its arguments, so the translated format decides their order. The note is
    // logged with a "» " prefix and becomes the status line's third line for 12 seconds.
    tr_vsnprintf(ed.note, sizeof ed.note, fmt, ap);
    va_end(ap);
    ed.note_t = plat_now();
    if (ed.h.h_log) {
        char line[1808];
        snprintf(line, sizeof line, "» %s", ed.note);
        ed.h.h_log(line);
    }
    status_update();
}

char *sci_text(void)
{
    // The returned text is a malloc'd copy the caller frees. Without an editor it is an empty
    // string; it is null only when allocation fails.
    if (!ed.h.sci_editor) return strdup("");
    long n = msg(SCI_GETLENGTH);
    char *t = (char *)malloc((size_t)n + 1);
    if (!t) return nullptr;
    t[0] = 0;
    msg(SCI_GETTEXT, (unsigned long)n + 1, (long)t);
    // The terminator is written here as well, so t is terminated even if Scintilla writes nothing.
    t[n] = 0;
    return t;
}

int caret(void)
{
    if (!ed.h.sci_editor) return 0;
    // The caret's 0-based line, or 0 without an editor.
    return (int)msg(SCI_LINEFROMPOSITION, (unsigned long)msg(SCI_GETCURRENTPOS));
}

bool in_step(void)
{
    if (!ed.h.sci_editor) return true;
    // The editor is in step with the machine when a machine program exists, differs is clear and
    // there is no edit since the last save point. Without an editor it counts as in step.
    return ed.mtext && !ed.differs && msg(SCI_GETMODIFY) == 0;
}

// Scintilla 3.7 (wxWidgets 3.2) has no SCI_SETCARETLINEFRAME: a box indicator draws the frame
// around the caret's line instead.
void caret_frame(void)
{
    if (!ed.h.sci_editor) return;
    msg(SCI_SETINDICATORCURRENT, CARET_FRAME_INDIC);
    // The indicator is cleared over the whole document before the caret's line is boxed. An empty
    // line gets no box, since its end equals its start.
    msg(SCI_INDICATORCLEARRANGE, 0, msg(SCI_GETLENGTH));
    int line = caret();
    long a = msg(SCI_POSITIONFROMLINE, (unsigned long)line);
    long b = msg(SCI_GETLINEENDPOSITION, (unsigned long)line);
    if (b > a) msg(SCI_INDICATORFILLRANGE, (unsigned long)a, b - a);
}

void set_text(const char *text)
{
    // A full reset of the document: undo history emptied, save point set so the text counts as
    // unmodified, and every marker, annotation and margin text removed.
    ed.map_detached = true;
    // The end-of-line mode follows the text: any CRLF in it makes new lines CRLF too.
    msg(SCI_SETEOLMODE, strstr(text, "\r\n") ? SC_EOL_CRLF : SC_EOL_LF);
    msg(SCI_SETTEXT, 0, (long)text);
    msg(SCI_EMPTYUNDOBUFFER);
    msg(SCI_SETSAVEPOINT);
    msg(SCI_MARKERDELETEALL, (unsigned long)-1);
    msg(SCI_ANNOTATIONCLEARALL);
    msg(SCI_MARGINTEXTCLEARALL);
    msg(SCI_GOTOPOS, 0);
    ed.map_detached = false;
    ed.findings = ed.errors = ed.warnings = ed.notes = 0;
    caret_frame();
}

void compare_close(void);

void replace_text(const char *text)
{
    // Unlike set_text, this keeps the undo history. The whole document is replaced as one undo
    // step, so Ctrl+Z brings the old text back, and a check follows 30 ms later.
    if (ed.comparing) compare_close();
    msg(SCI_BEGINUNDOACTION);
    msg(SCI_TARGETWHOLEDOCUMENT);
    msg(SCI_REPLACETARGET, (unsigned long)-1, (long)text);
    msg(SCI_ENDUNDOACTION);
    msg(SCI_GOTOPOS, 0);
    ed.revision++;
    // With differs cleared, the editor's relation to the machine is told by the modify flag alone.
    ed.differs = false;
    ed.check_pending = true;
    later(1, 30);
    caret_frame();
}

const char *doc_name(void) { return ed.name[0] ? ed.name : i18n_gettext(nullptr, "untitled.nc"); }

void save_version(const char *reason, bool announce)
{
    // An empty editor saves nothing; the store is not touched.
    char *t = sci_text();
    if (!t || !*t) {
        if (announce) note(i18n_gettext(nullptr, "The editor is empty: nothing to save"));
        free(t);
        return;
    }
    bool same = false;
    char path[700] = "", err[200] = "";
    // Saved under doc_name with author "user". The result is the version number when above 0. same
    // is set when the text matched a stored version instead of making a new one.
    int v = progstore_save(doc_name(), t, "user", reason, ed.version, nullptr, &same, path, sizeof path, err,
                           sizeof err);
    free(t);
    if (v > 0) {
        // ed.version follows the returned number whether the version is new or an existing one
        // with the same text.
        ed.version = v;
        if (announce && same) note(i18n_gettext(nullptr, "The same as version %d, not saved again (%s)"), v, path);
        else if (announce) note(i18n_gettext(nullptr, "Saved as version %d: %s"), v, path);
    } else if (announce) {
        note(i18n_gettext(nullptr, "Not saved: %s"), err);
    }
}

void send(bridge_cmd_kind_t kind, char *text, const char *name, double value = 0)
{
    // The command is zeroed first. text is passed on as the caller's pointer, and name is copied
    // and cut to the field.
    bridge_cmd_t c;
    memset(&c, 0, sizeof c);
    c.kind = kind;
    c.text = text;
    c.value = value;
    if (name) snprintf(c.name, sizeof c.name, "%s", name);
    bridge_command(&c);
}

[[maybe_unused]] bool load_text(bool announce)
{
    // Refuses while a program runs and when the editor is empty. Otherwise it names an unnamed
    // text, saves it as a version, and loads it into the machine under that name.
    if (ed.snap && ed.snap->job.running) {
        note(i18n_gettext(nullptr, "A program is running: stop it (Stop) before loading the editor's program"));
        return false;
    }
    char *t = sci_text();
    if (!t || !*t) {
        free(t);
        note(i18n_gettext(nullptr, "The editor is empty: nothing to load"));
        return false;
    }
    if (!ed.name[0]) snprintf(ed.name, sizeof ed.name, "%s", i18n_gettext(nullptr, "untitled.nc"));
    // The save comes before the load, so the version number in the note below is that of the text
    // being loaded.
    save_version(i18n_mark("version", "Loaded from the editor into the machine"), false);
    send(BRIDGE_JOB_LOAD, t, ed.name);
    free(t);
    if (announce) {
        // With announce the machine is also sent BRIDGE_CHECK, the check pass the note describes.
        send(BRIDGE_CHECK, nullptr, nullptr);
        note(i18n_gettext(nullptr, "The editor's program is in the machine (version %d), the controller runs it "
                                   "through in check mode; if all is well, F5 runs it"),
             ed.version);
    }
    // Marks that the program the machine receives next came from the editor.
    ed.here = true;
    return true;
}

bool equal_but_cr(const char *a, const char *b)
{
    // Compares while skipping every CR on either side, so "G0\r\nG1" equals "G0\nG1".
    for (;;) {
        while (*a == '\r') a++;
        while (*b == '\r') b++;
        if (*a != *b) return false;
        if (!*a) return true;
        a++, b++;
    }
}

// ---- the line map -------------------------------------------------------------------------------

struct line_span {
    const char *p;
    int len;
};

// Lines split at '\n' (a final '\n' starts no line), one trailing '\r' left out of each length.
line_span *split_lines(const char *t, int *n)
{
    // The caller frees the result. count + 1 slots are allocated so that an empty text still gets
    // a valid array. For example, "a\r\nb\n" gives two lines, "a" (length 1) and "b".
    int count = 0;
    for (const char *p = t; *p; p++)
        if (*p == '\n') count++;
    size_t len = strlen(t);
    if (len && t[len - 1] != '\n') count++;
    line_span *v = (line_span *)malloc(sizeof(line_span) * (size_t)(count + 1));
    if (!v) return nullptr;
    int k = 0;
    const char *s = t;
    while (*s && k < count) {
        const char *e = strchr(s, '\n');
        const char *end = e ? e : s + strlen(s);
        int l = (int)(end - s);
        if (l && s[l - 1] == '\r') l--;
        v[k++] = {s, l};
        s = e ? e + 1 : end;
    }
    *n = k;
    return v;
}

bool same_line(line_span a, line_span b) { return a.len == b.len && memcmp(a.p, b.p, (size_t)a.len) == 0; }

void map_build(void)
{
    // Rebuilds map from scratch each time. map[0] is unused and always -1.
    free(ed.map);
    ed.map = (int *)malloc(sizeof(int) * (size_t)(ed.mcount + 1));
    if (!ed.map) return;
    ed.map[0] = -1;
    for (int n = 1; n <= ed.mcount; n++) ed.map[n] = n - 1;
    // In step: machine line n sits on editor line n - 1.
    if (!ed.differs) return;
    char *et = sci_text();
    if (!et) return;
    // From here on, only lines proven equal get mapped; all others stay -1.
    for (int n = 1; n <= ed.mcount; n++) ed.map[n] = -1;
    int E = 0, M = 0;
    line_span *el = split_lines(et, &E);
    line_span *ml = split_lines(ed.mtext ? ed.mtext : "", &M);
    if (el && ml && M == ed.mcount) {
        int h = 0;
        while (h < E && h < M && same_line(el[h], ml[h])) {
            ed.map[h + 1] = h;
            h++;
        }
        // The tail walk starts only when both texts have lines past the head, and it never
        // re-enters the head.
        if (E > h && M > h)
            for (int k = 1; E - k >= h && M - k >= h && same_line(el[E - k], ml[M - k]); k++)
                ed.map[M - k + 1] = E - k;
    }
    free(el);
    free(ml);
    free(et);
}

// An insertion or deletion in the editor moves the machine lines mapped below it.
[[maybe_unused]] void map_shift(long position, int added)
{
    // Does nothing while set_text replaces the document, or when no lines were added or removed.
    if (!ed.map || !added || ed.map_detached) return;
    int p = (int)msg(SCI_LINEFROMPOSITION, (unsigned long)position);
    bool at_start = msg(SCI_POSITIONFROMLINE, (unsigned long)p) == position;
    for (int n = 1; n <= ed.mcount; n++) {
        int &u = ed.map[n];
        if (u < 0) continue;
        if (added > 0) {
            if (u > p || (u == p && at_start)) u += added;
        } else if (u > p - added) {
            u += added;
        } else if (u > p) {
            u = p;
        }
    }
}

int map_line(int n)
{
    // Returns -1 for a line outside 1..mcount or when there is no map.
    if (!ed.map || n < 1 || n > ed.mcount) return -1;
    return ed.map[n];
}

// ---- breakpoints and pause conditions -------------------------------------------------------------

bool when_any(void)
{
    const pause_conditions &w = ed.when;
    return w.cut || w.rapid_cut || w.collision || w.alarm || w.state || w.margin || w.near_mm > 0 ||
           w.force_n > 0 || w.load_pct > 0 || w.ferr_mm > 0 || w.modal;
}

void brk_send(void)
{
    jb_buf b{};
    jb_puts(&b, "{\"lines\":[");
    bool comma = false;
    for (int n = 1; ed.flags && n <= ed.mcount; n++)
        if (ed.flags[n]) {
            jb_putf(&b, comma ? ",%d" : "%d", n);
            comma = true;
        }
    jb_puts(&b, "],\"when\":{");
    const pause_conditions &w = ed.when;
    comma = false;
    // Writes a comma before every key but the first. Only the threshold formats use v, printed
    // with %g so 0.05 stays 0.05.
    auto key = [&](bool on, const char *fmt, double v) {
        if (!on) return;
        if (comma) jb_puts(&b, ",");
        jb_putf(&b, fmt, v);
        comma = true;
    };
    key(w.cut, "\"cut\":true", 0);
    key(w.rapid_cut, "\"rapid_cut\":true", 0);
    key(w.collision, "\"collision\":true", 0);
    key(w.alarm, "\"alarm\":true", 0);
    key(w.state, "\"state\":true", 0);
    key(w.margin, "\"margin\":1", 0);
    key(w.near_mm > 0, "\"near_mm\":%g", w.near_mm);
    key(w.force_n > 0, "\"force_n\":%g", w.force_n);
    key(w.load_pct > 0, "\"load_pct\":%g", w.load_pct);
    key(w.ferr_mm > 0, "\"ferr_mm\":%g", w.ferr_mm);
    if (w.modal) {
        jb_puts(&b, comma ? ",\"modal\":[" : "\"modal\":[");
        bool first = true;
        for (int i = 0; i < 8; i++)
            if (w.modal & (1u << i)) {
                jb_putf(&b, first ? "\"%s\"" : ",\"%s\"", modal_names[i]);
                first = false;
            }
        jb_puts(&b, "]");
    }
    jb_puts(&b, "}}");
    send(BRIDGE_BREAKPOINTS, b.text, nullptr);
    jb_free(&b);
    // Every send refreshes the host's pause display.
    pauses_changed();
}

[[maybe_unused]] void when_do(int id)
{
    pause_conditions &w = ed.when;
    static const double force[] = {20, 50, 100, 200}, load[] = {50, 80, 100}, ferr[] = {0.01, 0.05, 0.2};
    // Ids 101–107 toggle the flags, and 103 switches the near-miss gap between 1 and off.
    if (id == 101) w.cut = !w.cut;
    else if (id == 102) w.rapid_cut = !w.rapid_cut;
    else if (id == 103) w.near_mm = w.near_mm <= 0 ? 1 : 0;
    else if (id == 104) w.collision = !w.collision;
    else if (id == 105) w.margin = !w.margin;
    else if (id == 106) w.alarm = !w.alarm;
    else if (id == 107) w.state = !w.state;
    else if (id >= 120 && id <= 124) w.force_n = id < 124 ? force[id - 120] : 0;
    else if (id >= 130 && id <= 133) w.load_pct = id < 133 ? load[id - 130] : 0;
    else if (id >= 140 && id <= 143) w.ferr_mm = id < 143 ? ferr[id - 140] : 0;
    else if (id >= 150 && id <= 157) w.modal ^= (uint8_t)(1u << (id - 150));
    else if (id == 199) memset(&w, 0, sizeof w);
    else return;
    brk_send();
    if (when_any())
        note(i18n_gettext(nullptr, "Pause conditions set: the simulation stops the moment one holds (F5 continues)"));
    else note(i18n_gettext(nullptr, "Pause conditions all cleared"));
}

// A line menu being filled: items beyond the capacity are dropped.
struct item_list {
    sed_item_t *items;
    int cap, n;
};

void item_add(item_list *m, int id, int level, bool enabled, bool mark, const char *text)
{
    // Items beyond the capacity are dropped without notice; n counts only the items stored.
    if (m->n >= m->cap) return;
    sed_item_t &it = m->items[m->n++];
    it.id = id, it.level = level, it.enabled = enabled, it.mark = mark;
    snprintf(it.text, sizeof it.text, "%s", text);
}

[[maybe_unused]] void when_items(item_list *m, int L)
{
    // Item ids are the ones when_do handles, and each mark shows the current state. Rows with id 0
    // are headings or, with empty text, a separator. Preset rows sit one level deeper.
    const pause_conditions &w = ed.when;
        char t[320];
    item_add(m, 101, L, true, w.cut, i18n_gettext(nullptr, "Tool starts cutting material"));
    item_add(m, 102, L, true, w.rapid_cut, i18n_gettext(nullptr, "Rapid move cuts material"));
    tr_snprintf(t, sizeof t, i18n_gettext(nullptr, "Near miss (gap under %s)"), Qg(Q_LEN, 1));
    item_add(m, 103, L, true, w.near_mm > 0, t);
    item_add(m, 104, L, true, w.collision, i18n_gettext("pause condition", "Collision"));
    item_add(m, 105, L, true, w.margin, i18n_gettext(nullptr, "Chatter (chatter margin above 1)"));
    item_add(m, 106, L, true, w.alarm, i18n_gettext("pause condition", "Alarm"));
    item_add(m, 107, L, true, w.state, i18n_gettext(nullptr, "Controller state changes"));
    static const double force[] = {20, 50, 100, 200}, load[] = {50, 80, 100}, ferr[] = {0.01, 0.05, 0.2};
    item_add(m, 0, L, true, false, i18n_gettext(nullptr, "Cutting force above"));
    // A preset is marked only when the threshold equals it exactly.
    for (int i = 0; i < 4; i++) item_add(m, 120 + i, L + 1, true, w.force_n == force[i], Qg(Q_FORCE, force[i]));
    item_add(m, 124, L + 1, true, w.force_n <= 0, i18n_gettext("pause condition", "Off"));
    item_add(m, 0, L, true, false, i18n_gettext(nullptr, "Spindle load above"));
    for (int i = 0; i < 3; i++) {
        tr_snprintf(t, sizeof t, i18n_gettext(nullptr, "%.0f %%"), load[i]);
        item_add(m, 130 + i, L + 1, true, w.load_pct == load[i], t);
    }
    item_add(m, 133, L + 1, true, w.load_pct <= 0, i18n_gettext("pause condition", "Off"));
    item_add(m, 0, L, true, false, i18n_gettext(nullptr, "Following error above"));
    for (int i = 0; i < 3; i++) item_add(m, 140 + i, L + 1, true, w.ferr_mm == ferr[i], Qg(Q_LEN, ferr[i]));
    item_add(m, 143, L + 1, true, w.ferr_mm <= 0, i18n_gettext("pause condition", "Off"));
    item_add(m, 0, L, true, false, i18n_gettext(nullptr, "Modal change (when the next motion starts)"));
    const char *const modal_texts[8] = {
        i18n_gettext(nullptr, "Absolute / incremental (G90 / G91)"),
        i18n_gettext(nullptr, "Units (G20 / G21)"),
        i18n_gettext(nullptr, "Plane (G17 / G18 / G19)"),
        i18n_gettext(nullptr, "Coordinate system (G54 …)"),
        i18n_gettext(nullptr, "Feed mode (G93 / G94)"),
        i18n_gettext(nullptr, "Tool (M6)"),
        i18n_gettext(nullptr, "Spindle (M3 / M4 / M5)"),
        i18n_gettext(nullptr, "Coolant (M7 / M8 / M9)"),
    };
    for (int i = 0; i < 8; i++) item_add(m, 150 + i, L + 1, true, (w.modal >> i) & 1, modal_texts[i]);
    item_add(m, 0, L, true, false, "");
    // "Clear all" is enabled only while some condition is set.
    item_add(m, 199, L, when_any(), false, i18n_gettext(nullptr, "Clear all conditions"));
}

[[maybe_unused]] void brk_toggle_line(int L)
{
    // L is the 0-based editor line. Marker 3 (bit 8 of MARKERGET) is the breakpoint, and the
    // marker is toggled in every case.
    bool had = (msg(SCI_MARKERGET, (unsigned long)L) & 8) != 0;
    msg(had ? SCI_MARKERDELETE : SCI_MARKERADD, (unsigned long)L, 3);
    const char *removed = i18n_gettext(nullptr, "Breakpoint on line %d removed");
    const char *waits =
        i18n_gettext(nullptr, "Breakpoint on line %d: it takes effect once the program is in the machine (Ctrl+K)");
    // When the editor does not show the machine's program unedited, or L lies beyond the machine's
    // lines, only the marker changes. adopt copies such markers into flags once the text is loaded
    // and matches.
    bool shows = ed.mtext && !ed.differs;
    if (!shows) {
        note(had ? removed : waits, L + 1);
        return;
    }
    if (msg(SCI_GETMODIFY) || !ed.flags || L >= ed.mcount) {
        note(had ? removed : waits, L + 1);
        return;
    }
    // In step, editor line L is machine line L + 1.
    ed.flags[L + 1] = had ? 0 : 1;
    brk_send();
    note(had ? removed
             : i18n_gettext(nullptr, "Breakpoint on line %d: the simulation stops when the run gets there (the "
                                     "machine's motion is unchanged), F5 continues"),
         L + 1);
}

// ---- settling -------------------------------------------------------------------------------------

void replace_with_machine(void)
{
    // The editor takes the machine's text and name with version 0. A non-empty text is then saved
    // as a version so that the machine's program is in the store too.
    set_text(ed.mtext ? ed.mtext : "");
    ed.differs = false;
    snprintf(ed.name, sizeof ed.name, "%s", ed.mname[0] ? ed.mname : i18n_gettext(nullptr, "untitled.nc"));
    ed.version = 0;
    if (ed.mtext && *ed.mtext) save_version(i18n_mark("version", "Loaded into the machine"), false);
    if (ed.comparing) compare_close();
    pauses_changed();
}

void adopt(void)
{
    // The editor's text equals the machine's, so it is marked unmodified, and each breakpoint
    // marker on editor line n - 1 becomes machine line n's flag.
    msg(SCI_SETSAVEPOINT);
    ed.differs = false;
    bool any = false;
    for (int n = 1; ed.flags && n <= ed.mcount; n++) {
        ed.flags[n] = (msg(SCI_MARKERGET, (unsigned long)(n - 1)) & 8) ? 1 : 0;
        any = any || ed.flags[n];
    }
    // Breakpoints are sent when the editor loaded the previous program or any breakpoint is now
    // set; sending also refreshes the pause display. Otherwise only the display is refreshed.
    if (ed.here_before || any) brk_send();
    else pauses_changed();
}

bool program_settle(bool force)
{
    // Chooses how the editor meets a new machine program, in this order: equal text is adopted,
    // unsaved edits are kept as differing, and otherwise the editor takes the machine's text. It
    // returns false only in the waiting case below, where nothing changes; sed_program then sets
    // settle_pending and sed_state forces a settle.
    bool same_prog = ed.snap && ed.snap->job.prog == (uint32_t)ed.mid;
    char *et = sci_text();
    bool empty = !et || !*et;
    bool equal = et && ed.mtext && equal_but_cr(et, ed.mtext);
    free(et);
    bool modified = msg(SCI_GETMODIFY) != 0;
    size_t nl = strlen(ed.name);
    // The machine program's name starts with the editor's name; an empty editor name never
    // matches.
    bool same_name = nl && strncmp(ed.mname, ed.name, nl) == 0;
    bool restart = same_prog && ed.snap->job.restart > 0;
    if (equal) adopt();
    else if (same_name && !empty && !modified && !same_prog && !force) return false;
    else if (!empty && modified) ed.differs = true;
    else if (same_name && restart) ed.differs = true;
    else replace_with_machine();
    map_build();
    ed.revision++;
    ed.check_pending = true;
    // A check follows in 30 ms and a status update in 40 ms.
    later(1, 30);
    later(2, 40);
    return true;
}

// ---- set-up and styles ----------------------------------------------------------------------------

long bgr(uint32_t rgb) { return (long)(((rgb & 0xff) << 16) | (rgb & 0xff00) | ((rgb >> 16) & 0xff)); }

const char *note_face(void)
{
    const i18n_catalog *c = i18n_current();
    // Uses the current language catalogue's font when it names one, otherwise the sans face.
    return c && c->font[0] ? c->font : ed.sans;
}

void note_faces(int v)
{
    // Styles 40–45 are the annotation and line-time styles; they follow the note face.
    for (int s = 40; s <= 45; s++) msg_view(v, SCI_STYLESETFONT, (unsigned long)s, (long)note_face());
}

void sci_styles(int v)
{
    auto col = [](int i) { return bgr(ed.pal[i]); };
    // Style 32 is set first because STYLECLEARALL copies it to every style; the individual styles
    // below then override it.
    msg_view(v, SCI_STYLESETFONT, 32, (long)ed.mono);
    msg_view(v, SCI_STYLESETSIZE, 32, ed.font_size);
    msg_view(v, SCI_STYLESETFORE, 32, col(0));
    msg_view(v, SCI_STYLESETBACK, 32, col(1));
    msg_view(v, SCI_STYLECLEARALL);
    // Lexical styles 1–13 take palette slots 2–14 as their foreground, all unbolded.
    for (int s = 1; s <= 13; s++) {
        msg_view(v, SCI_STYLESETFORE, (unsigned long)s, col(s + 1));
        msg_view(v, SCI_STYLESETBOLD, (unsigned long)s, 0);
    }
    // Style 33 is the line-number margin.
    msg_view(v, SCI_STYLESETFORE, 33, col(15));
    msg_view(v, SCI_STYLESETBACK, 33, col(16));
    static const int fore[6] = {17, 19, 21, 23, 24, 25}, back[6] = {18, 20, 22, 26, 26, 26};
    // The annotation and line-time styles are one point smaller than the text, but never below 6.
    int small = ed.font_size - 1 < 6 ? 6 : ed.font_size - 1;
    for (int k = 0; k < 6; k++) {
        unsigned long s = (unsigned long)(40 + k);
        msg_view(v, SCI_STYLESETSIZE, s, small);
        msg_view(v, SCI_STYLESETFORE, s, col(fore[k]));
        msg_view(v, SCI_STYLESETBACK, s, col(back[k]));
        // Styles 44 and 45, the two highlighted line-time kinds of margins_update, are bold.
        msg_view(v, SCI_STYLESETBOLD, s, k >= 4);
    }
    note_faces(v);
    // Each row gives a marker number, its symbol and its palette slot. Markers 0–2 are the
    // severity bars, 3 the breakpoint, 4 the executing arrow. The backgrounds are 16 for the
    // executing line, 17 for lines already run, 18 changed, 19 added, 20 feed or speed only, and
    // 21 removed.
    static const int markers[][3] = {
        {0, SC_MARK_LEFTRECT, 31},    {1, SC_MARK_LEFTRECT, 30},    {2, SC_MARK_LEFTRECT, 29},
        {3, SC_MARK_CIRCLE, 27},      {4, SC_MARK_SHORTARROW, 28},  {16, SC_MARK_BACKGROUND, 32},
        {17, SC_MARK_BACKGROUND, 33}, {18, SC_MARK_BACKGROUND, 34}, {19, SC_MARK_BACKGROUND, 35},
        {20, SC_MARK_BACKGROUND, 36}, {21, SC_MARK_BACKGROUND, 37},
    };
    for (const auto &m : markers) {
        msg_view(v, SCI_MARKERDEFINE, (unsigned long)m[0], m[1]);
        msg_view(v, SCI_MARKERSETFORE, (unsigned long)m[0], col(m[2]));
        msg_view(v, SCI_MARKERSETBACK, (unsigned long)m[0], col(m[2]));
    }
    msg_view(v, SCI_SETCARETLINEVISIBLE, 1);
    msg_view(v, SCI_SETCARETLINEBACK, (unsigned long)col(38));
    // Margin 0 is as wide as "_99999" in the margin style plus 4 scaled pixels, so five-digit line
    // numbers fit.
    long w = msg_view(v, SCI_TEXTWIDTH, 33, (long)"_99999");
    msg_view(v, SCI_SETMARGINWIDTHN, 0, w + scale(4));
    msg_view(v, SCI_SETMARGINWIDTHN, 1, scale(16));
    // Margin 2 holds the line times and exists only in the editor.
    msg_view(v, SCI_SETMARGINWIDTHN, 2, v == 0 ? scale(46) : 0);
    msg_view(v, SCI_SETMARGINLEFT, 0, scale(4));
    msg_view(v, SCI_INDICSETSTYLE, CARET_FRAME_INDIC, INDIC_BOX);
    msg_view(v, SCI_INDICSETFORE, CARET_FRAME_INDIC, col(38));
}

void sci_setup(int v)
{
    // 65001 is the UTF-8 code page.
    msg_view(v, SCI_SETCODEPAGE, 65001);
    msg_view(v, SCI_SETEOLMODE, SC_EOL_LF);
    msg_view(v, SCI_SETMARGINS, 3);
    msg_view(v, SCI_SETMARGINTYPEN, 0, SC_MARGIN_NUMBER);
    msg_view(v, SCI_SETMARGINTYPEN, 1, SC_MARGIN_SYMBOL);
    msg_view(v, SCI_SETMARGINTYPEN, 2, SC_MARGIN_RTEXT);
    msg_view(v, SCI_SETMARGINMASKN, 0, 0);
    // Mask 0x1F shows markers 0–4 in the symbol margin; the background markers 16–21 stay off it.
    msg_view(v, SCI_SETMARGINMASKN, 1, 0x1F);
    msg_view(v, SCI_SETMARGINMASKN, 2, 0);
    msg_view(v, SCI_SETMARGINSENSITIVEN, 1, v == 0);
    msg_view(v, SCI_SETMARGINSENSITIVEN, 2, v == 0);
    msg_view(v, SCI_SETTABWIDTH, 4);
    msg_view(v, SCI_SETUSETABS, 0);
    msg_view(v, SCI_SETSCROLLWIDTH, 1);
    msg_view(v, SCI_SETSCROLLWIDTHTRACKING, 1);
    // Mask 3 reports only insertions and deletions, the two kinds sed_notify handles.
    msg_view(v, SCI_SETMODEVENTMASK, 3);
    msg_view(v, SCI_SETLAYOUTCACHE, SC_CACHE_PAGE);
    // The editor shows boxed annotations, while the compare view is made read-only.
    if (v == 0) msg_view(v, SCI_ANNOTATIONSETVISIBLE, ANNOTATION_BOXED);
    else msg_view(v, SCI_SETREADONLY, 1);
    sci_styles(v);
}

// ---- colouring ------------------------------------------------------------------------------------

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char letter_class(char c)
{
    // Clearing bit 0x20 upper-cases an ASCII letter, so 'x' is classed as 'X' (style 3). Letters
    // without a class of their own get word style 13.
    switch (c & ~0x20) {
    case 'G': return 1;
    case 'M': return 2;
    case 'A': case 'B': case 'C': case 'U': case 'V': case 'W': case 'X': case 'Y': case 'Z': return 3;
    case 'I': case 'J': case 'K': case 'R': return 4;
    case 'F': return 5;
    case 'S': return 6;
    case 'T': return 7;
    case 'N': return 8;
    default: return 13;
    }
}

// Styles one line's content s[0, n) into st (zeroed by the caller).
void colour_line(const char *s, size_t n, char *st)
{
    // For example, "G01 X-1.5 (rough)" gives "G01" style 1, "X-1.5" style 3 and "(rough)" style 9,
    // with the spaces left at style 0.
    size_t i = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
    // A line whose first non-blank character is '$' is styled 11 from there to its end.
    if (i < n && s[i] == '$') {
        memset(st + i, 11, n - i);
        return;
    }
    while (i < n) {
        char c = s[i];
        size_t j = i + 1;
        char style = 0;
        if (c == '(') {
            while (j < n && s[j - 1] != ')') j++;
            if (s[j - 1] != ')') j = n;
            style = 9;
        } else if (c == ';') {
            j = n;
            style = 9;
        } else if (c == '#' && j < n && s[j] == '<') {
            while (j < n && s[j] != '>') j++;
            j = j < n ? j + 1 : n;
            style = 10;
        } else if (c == '#' && j < n && is_digit(s[j])) {
            while (j < n && is_digit(s[j])) j++;
            style = 10;
        } else if (c == '%') {
            style = 12;
        } else if (c == '[') {
            // Brackets nest: "[1+[2]]" is one span, and an unclosed bracket runs to the end of the
            // line.
            int depth = 1;
            while (j < n && depth) {
                if (s[j] == '[') depth++;
                else if (s[j] == ']') depth--;
                j++;
            }
            style = 10;
        } else if (is_letter(c) && j < n && is_letter(s[j])) {
            while (j < n && is_letter(s[j])) j++;
            style = 13;
        } else if (is_letter(c)) {
            while (j < n && (s[j] == ' ' || s[j] == '\t')) j++;
            if (j < n && (s[j] == '+' || s[j] == '-')) j++;
            while (j < n && (is_digit(s[j]) || s[j] == '.')) j++;
            style = letter_class(c);
        }
        // Any other character is one byte of style 0.
        memset(st + i, style, j - i);
        i = j;
    }
}

[[maybe_unused]] void style_needed(int v, long position)
{
    // Styles whole lines, from the line holding the first unstyled position through the line
    // holding position. Each line is sent with its line end, which keeps style 0, so the styled
    // end moves past it.
    long first = msg_view(v, SCI_LINEFROMPOSITION, (unsigned long)msg_view(v, SCI_GETENDSTYLED));
    long last = msg_view(v, SCI_LINEFROMPOSITION, (unsigned long)position);
    long n = msg_view(v, SCI_GETLINECOUNT);
    if (first >= n || first > last) return;
    for (long L = first; L <= last && L < n; L++) {
        long start = msg_view(v, SCI_POSITIONFROMLINE, (unsigned long)L);
        long content = msg_view(v, SCI_GETLINEENDPOSITION, (unsigned long)L);
        long end = L + 1 < n ? msg_view(v, SCI_POSITIONFROMLINE, (unsigned long)(L + 1)) : content;
        size_t len = (size_t)(end - start);
        // Only an empty final line has length 0, and styling stops there.
        if (!len) break;
        // The buffer grows to twice the line length and is kept in ed between calls; if growth
        // fails, the remaining lines stay unstyled.
        if (len > ed.scap) {
            char *b = (char *)realloc(ed.sbuf, len * 2);
            if (!b) return;
            ed.sbuf = b;
            ed.scap = len * 2;
        }
        memset(ed.sbuf, 0, len);
        const char *text = (const char *)msg_view(v, SCI_GETRANGEPOINTER, (unsigned long)start, (long)len);
        // Only the content, without the line end, is coloured.
        if (text) colour_line(text, (size_t)(content - start), ed.sbuf);
        msg_view(v, SCI_STARTSTYLING, (unsigned long)start);
        msg_view(v, SCI_SETSTYLINGEX, len, (long)ed.sbuf);
    }
}

// ---- run marks and line times ---------------------------------------------------------------------

uint64_t text_hash(const char *t)
{
    uint64_t h = 0x14650fb0739d0383ull;
    // Mixes each byte in by XOR, then multiplies, skipping CR the same way equal_but_cr does, so a
    // CRLF text and its LF form share a slot.
    for (; *t; t++)
        if (*t != '\r') h = (h ^ (uint8_t)*t) * 0x100000001b3ull;
    return h;
}

profile_slot *slot_for(uint64_t hash)
{
    // Returns the slot already holding hash; otherwise the one with the smallest stamp. Unused
    // slots have stamp 0, so they are taken before any used one.
    profile_slot *oldest = &ed.slots[0];
    for (auto &s : ed.slots) {
        if (s.stamp && s.hash == hash) return &s;
        if (s.stamp < oldest->stamp) oldest = &s;
    }
    return oldest;
}

void show_line(int e, bool move_caret)
{
    // Scrolls only when the line's visible row is not strictly inside the top rows top + 1 to top
    // + n - 3. It then puts the line a third down the screen: with 30 rows shown and the line on
    // visible row 100, the top becomes row 90.
    long n = msg(SCI_LINESONSCREEN);
    long v = msg(SCI_VISIBLEFROMDOCLINE, (unsigned long)e);
    long top = msg(SCI_GETFIRSTVISIBLELINE);
    if (move_caret) {
        msg(SCI_GOTOLINE, (unsigned long)e);
        msg(SCI_ENSUREVISIBLE, (unsigned long)e);
        caret_frame();
    }
    if (top < v && v < top + n - 2) return;
    long t = v - n / 3;
    msg(SCI_SETFIRSTVISIBLELINE, (unsigned long)(t < 0 ? 0 : t));
}

void exec_marks(bool follow)
{
    // Markers 4 and 16 mark the executing line, and 17 the lines reached after it.
    msg(SCI_MARKERDELETEALL, 4);
    msg(SCI_MARKERDELETEALL, 16);
    msg(SCI_MARKERDELETEALL, 17);
    int e = -1;
    if (ed.map && ed.first >= 1 && ed.first <= ed.mcount) e = ed.map[ed.first];
    if (e >= 0) {
        msg(SCI_MARKERADD, (unsigned long)e, 4);
        msg(SCI_MARKERADD, (unsigned long)e, 16);
    }
    // At most taken_marks_max lines after first are marked: first 10 and last 9000 stop at 4010.
    int stop = ed.last < ed.first + taken_marks_max ? ed.last : ed.first + taken_marks_max;
    for (int n = ed.first + 1; ed.map && n <= stop && n <= ed.mcount; n++)
        if (ed.map[n] >= 0) msg(SCI_MARKERADD, (unsigned long)ed.map[n], 17);
    // The view follows the executing line only while the editor is shown and untouched for 3
    // seconds.
    if (follow && e >= 0 && ed.shown && plat_now() - ed.touch > 3) show_line(e, false);
}

void margins_update(void)
{
    for (int i = 1; ed.mcache && i <= ed.mcount; i++) {
        int e = map_line(i);
        long value = -1;
        int kind = 0;
        // Packs the kind into the low two bits and the time in hundredths above them. For example,
        // 1.234 s of kind 1 gives 123 hundredths, so the value is 1 + 4 × 123 = 493. A line with
        // no time has -1.
        if (ed.prof && i <= ed.prof_count && ed.prof[i].t > 0) {
            const bridge_pline_t &r = ed.prof[i];
            // Kind 2 means one of the event bits 0x17 is set, 1 that a limit held the line back,
            // and 0 neither.
            kind = (r.events & 0x17) ? 2 : r.limit ? 1 : 0;
            double c = r.t * 100.0 + 0.5;
            // The clamp keeps four times the hundredths within an int, since mcache stores the
            // value as one.
            value = kind + 4 * (long)(c < 200000000.0 ? c : 200000000.0);
        }
        // Only margins whose value changed are sent again.
        if (value == ed.mcache[i]) continue;
        ed.mcache[i] = (int)value;
        if (e < 0) continue;
        if (value < 0) {
            msg(SCI_MARGINSETTEXT, (unsigned long)e, 0);
            continue;
        }
        double s = (double)(value / 4) / 100.0;
        char text[24];
        // Two decimals below 10 s, one below 100 s, none above: 1.234 shows "1.23", 12.34 shows
        // "12.3", 123.4 shows "123".
        snprintf(text, sizeof text, s < 9.995 ? "%.2f" : s < 99.95 ? "%.1f" : "%.0f", s);
        msg(SCI_MARGINSETTEXT, (unsigned long)e, (long)text);
        // Styles 43–45 follow the kind.
        msg(SCI_MARGINSETSTYLE, (unsigned long)e, 43 + kind);
    }
}

[[maybe_unused]] void run_note(const char *text, double time, double removed)
{
    uint64_t h = text_hash(text);
    profile_slot *s = slot_for(h);
    // A slot that already holds per-line times for this text keeps them. Otherwise it is
    // overwritten with whole-run figures and no per-line times.
    if (s->stamp && s->hash == h && s->times) return;
    free(s->times);
    *s = {h, time, removed, 0, nullptr, ++ed.stamps};
}

// Describes a stored version for the compare header.
[[maybe_unused]] const char *version_when(int version)
{
    ed.version_desc[0] = 0;
    jb_buf b{};
    // Finds the stored entry with this number. An unknown number leaves the description empty.
    progstore_list(doc_name(), &b);
    json_node *list = json_parse(b.text ? b.text : "[]", nullptr, 0);
    jb_free(&b);
    for (size_t i = 0; json_node *v = json_at(list, i); i++) {
        if ((int)json_num(json_get(v, "version"), 0) != version) continue;
        // The reason is translated in the "version" context, the context the save calls mark their
        // reasons in.
        const char *reason = i18n_gettext("version", json_str(json_get(v, "reason")));
        int Y, M, D, hh, mm, ss;
        if (sscanf(json_str(json_get(v, "time")), "%d-%d-%dT%d:%d:%d", &Y, &M, &D, &hh, &mm, &ss) == 6 && M >= 1 &&
            M <= 12) {
            tm u{};
            u.tm_year = Y - 1900, u.tm_mon = M - 1, u.tm_mday = D, u.tm_hour = hh, u.tm_min = mm, u.tm_sec = ss;
            // The stored time is read as UTC by timegm and shown in local time as "MM-DD hh:mm,
            // reason". A time that does not parse shows the reason alone.
            time_t t = timegm(&u);
            tm l{};
            localtime_r(&t, &l);
            tr_snprintf(ed.version_desc, sizeof ed.version_desc, i18n_gettext(nullptr, "%02u-%02u %02u:%02u, %s"),
                        (unsigned)l.tm_mon + 1, (unsigned)l.tm_mday, (unsigned)l.tm_hour, (unsigned)l.tm_min, reason);
        } else {
            snprintf(ed.version_desc, sizeof ed.version_desc, "%s", reason);
        }
        break;
    }
    json_free(list);
    return ed.version_desc;
}

// ---- comparison with saved versions ---------------------------------------------------------------

const profile_slot *slot_of(const char *text)
{
    // Unlike slot_for, this never picks a slot to reuse; null means that text has no run recorded.
    if (!text) return nullptr;
    uint64_t h = text_hash(text);
    for (const auto &s : ed.slots)
        if (s.stamp && s.hash == h) return &s;
    return nullptr;
}

long line_count(int view) { return msg_view(view, SCI_GETLINECOUNT); }

void compare_close(void)
{
    ed.comparing = false;
    ed.nhunks = 0;
    // Removes the editor's diff markers and shows annotations again, since they are hidden while
    // comparing.
    msg(SCI_MARKERDELETEALL, 18);
    msg(SCI_MARKERDELETEALL, 19);
    msg(SCI_MARKERDELETEALL, 20);
    msg(SCI_ANNOTATIONSETVISIBLE, ANNOTATION_BOXED);
    if (ed.h.h_relayout) ed.h.h_relayout();
}

void compare_diff(const char *editor_text)
{
    jb_buf b{};
    // A diff that fails gives an empty object, so every count reads 0 and there are no hunks.
    if (!progstore_diff(ed.cmp_text ? ed.cmp_text : "", editor_text, hunks_max, &b)) jb_puts(&b, "{}");
    json_node *d = json_parse(b.text ? b.text : "{}", nullptr, 0);
    jb_free(&b);
    ed.changed = (int)json_num(json_get(d, "changed"), 0);
    ed.added = (int)json_num(json_get(d, "added"), 0);
    ed.removed = (int)json_num(json_get(d, "removed"), 0);
    ed.fs_changes = (int)json_num(json_get(d, "feed_speed_only"), 0);
    ed.nhunks = 0;
    json_node *list = json_get(d, "hunks");
    for (size_t i = 0; ed.nhunks < hunks_max; i++) {
        json_node *h = json_at(list, i);
        if (!h) break;
        json_node *a = json_get(h, "a"), *e = json_get(h, "b");
        ed.hunks[ed.nhunks++] = {(int)json_num(json_at(a, 0), 1) - 1, (int)json_num(json_at(a, 1), 0),
                                 (int)json_num(json_at(e, 0), 1) - 1, (int)json_num(json_at(e, 1), 0),
                                 json_flag(json_get(h, "fs_only"), false)};
    }
    json_free(d);
    msg(SCI_MARKERDELETEALL, 18);
    msg(SCI_MARKERDELETEALL, 19);
    msg(SCI_MARKERDELETEALL, 20);
    // The compare view's markers are all replaced, since the view shows only this diff.
    msg_view(1, SCI_MARKERDELETEALL, (unsigned long)-1);
    long nb = line_count(0), na = line_count(1);
    for (int k = 0; k < ed.nhunks; k++) {
        const hunk &u = ed.hunks[k];
        int la = u.a_end - u.a_first, lb = u.b_end - u.b_first;
        for (int j = 0; j < lb && u.b_first + j < nb; j++)
            msg(SCI_MARKERADD, (unsigned long)(u.b_first + j), u.fs_only ? 20 : j >= la ? 19 : 18);
        // Stored lines past the editor side's count are marked removed (21).
        for (int j = 0; j < la && u.a_first + j < na; j++)
            msg_view(1, SCI_MARKERADD, (unsigned long)(u.a_first + j), u.fs_only ? 20 : j < lb ? 18 : 21);
    }
}

// The compare view follows the editor's top line; inside a hunk it stops at the hunk's last
// stored line.
void sync_scroll(void)
{
    long f = msg(SCI_DOCLINEFROMVISIBLE, (unsigned long)msg(SCI_GETFIRSTVISIBLELINE));
    long offset = 0, target = -1;
    for (int k = 0; k < ed.nhunks; k++) {
        const hunk &u = ed.hunks[k];
        if (u.b_first > f) break;
        if (f < u.b_end) {
            long la = u.a_end - u.a_first;
            target = f - u.b_first < la ? u.a_first + (f - u.b_first) : la > 0 ? u.a_end - 1 : u.a_first;
            break;
        }
        offset = u.a_end - u.b_end;
    }
    if (target < 0) target = f + offset;
    msg_view(1, SCI_SETFIRSTVISIBLELINE, (unsigned long)(target < 0 ? 0 : target));
}

double hunk_time(const profile_slot *s, int side)
{
    if (!s || !s->times) return 0;
    double sum = 0;
    for (int k = 0; k < ed.nhunks; k++) {
        const hunk &u = ed.hunks[k];
        int first = side == 0 ? u.a_first : u.b_first, end = side == 0 ? u.a_end : u.b_end;
        // side 0 sums stored lines and side 1 editor lines. The times are read at j + 1 because
        // they are indexed by 1-based line, and lines past the recorded count add nothing.
        for (int j = first < 0 ? 0 : first; j < end && j < s->count; j++) sum += s->times[j + 1];
    }
    return sum;
}

void compare_head(void)
{
    const profile_slot *l = slot_of(ed.cmp_text);
    char *et = sci_text();
    const profile_slot *r = slot_of(et);
    free(et);
    const char *none = i18n_gettext(nullptr, "no complete run yet");
    char left[48], right[48], diff[96] = "", lines[128] = "";
    snprintf(left, sizeof left, "%s", none);
    snprintf(right, sizeof right, "%s", none);
    // A side shows a time only when a slot exists for its text with a time above 0.
    if (l && l->time > 0) snprintf(left, sizeof left, "%.1f s", l->time);
    if (r && r->time > 0) snprintf(right, sizeof right, "%.1f s", r->time);
    if (l && r) {
        double d = r->time - l->time;
        // The percentage is relative to the stored side and 0 when that time is 0. For example,
        // 100 s against 90 s reads "(-10.0 s, -10.0 %)".
        tr_snprintf(diff, sizeof diff, i18n_gettext(nullptr, " (%+.1f s, %+.1f %%)"), d,
                    l->time != 0 ? 100 * d / l->time : 0.0);
        if (ed.nhunks)
            tr_snprintf(lines, sizeof lines, i18n_gettext(nullptr, " · Changed lines: %.2f s → %.2f s"),
                        hunk_time(l, 0), hunk_time(r, 1));
    }
    const char *state = "";
    char vers[64] = "";
    if (!in_step()) state = i18n_gettext(nullptr, " (edited, not loaded)");
    else if (ed.version > 0) {
        tr_snprintf(vers, sizeof vers, i18n_gettext(nullptr, " (version %d)"), ed.version);
        state = vers;
    }
    char head[sizeof ed.head];
    tr_snprintf(head, sizeof head,
                i18n_gettext(nullptr, "Left: version %d (%s)  Right: the editor%s · differences: %d (lines changed: "
                                      "%d, added: %d, removed: %d; only F/S: %d)\nRun time: %s → %s%s%s · Alt+↓ / "
                                      "Alt+↑ next / previous · Ctrl+D an older version · Esc closes"),
                ed.cmp_version, ed.version_desc, state, ed.nhunks, ed.changed, ed.added, ed.removed, ed.fs_changes,
                left, right, diff, lines);
    // The header is resent only when it changed.
    if (!strcmp(head, ed.head)) return;
    memcpy(ed.head, head, sizeof head);
    status_refresh();
}

void compare_show(const char *text)
{
    // A read-only document refuses SETTEXT, so read-only is lifted around the replacement.
    msg_view(1, SCI_SETREADONLY, 0);
    msg_view(1, SCI_SETEOLMODE, strstr(text, "\r\n") ? SC_EOL_CRLF : SC_EOL_LF);
    msg_view(1, SCI_SETTEXT, 0, (long)text);
    msg_view(1, SCI_EMPTYUNDOBUFFER);
    msg_view(1, SCI_SETREADONLY, 1);
}

// Steps from version v - 1 (the newest when v <= 0) down to the first one that differs.
[[maybe_unused]] void compare_open(int version)
{
    char *text = sci_text();
    if (!text) return;
    const char *name = doc_name();
    // Ctrl+D while comparing passes the compared version, so each press moves one version older.
    int from = version > 0 ? version - 1 : progstore_last(name);
    for (int f = from; f >= 1; f--) {
        char err[200];
        char *t = progstore_load(name, f, err, sizeof err);
        // Versions that cannot be loaded are skipped like those equal to the editor.
        if (!t) continue;
        if (equal_but_cr(t, text)) {
            free(t);
            continue;
        }
        free(ed.cmp_text);
        ed.cmp_text = t;
        ed.cmp_version = f;
        version_when(f);
        compare_show(t);
        bool was = ed.comparing;
        ed.comparing = true;
        msg(SCI_ANNOTATIONSETVISIBLE, 0);
        compare_diff(text);
        compare_head();
        // The host relays out only when the compare view was not open before.
        if (!was && ed.h.h_relayout) ed.h.h_relayout();
        if (ed.nhunks) {
            int b = ed.hunks[0].b_first;
            show_line(b < line_count(0) ? b : 0, true);
            sync_scroll();
        }
        free(text);
        return;
    }
    free(text);
    if (ed.comparing) compare_close();
    if (version <= 0)
        note(i18n_gettext(nullptr, "No version to compare with: the editor's text is the only version saved (edit it, "
                                   "or Ctrl+S saves a version)"));
    else note(i18n_gettext(nullptr, "No older version that differs"));
}

// Alt+Down and Alt+Up while comparing: the next hunk's first editor line.
[[maybe_unused]] void diff_step(bool down)
{
    int c = caret(), target = -1;
    for (int k = 0; k < ed.nhunks; k++) {
        int b = ed.hunks[k].b_first;
        // Takes the nearest hunk start strictly below or above the caret. With hunks at 5, 20 and
        // 40 and the caret on 20, down goes to 40 and up to 5.
        if (down && b > c && (target < 0 || b < target)) target = b;
        if (!down && b < c && b > target) target = b;
    }
    if (target < 0) {
        note(down ? i18n_gettext(nullptr, "No more differences below")
                  : i18n_gettext(nullptr, "No more differences above"));
        return;
    }
    // A hunk starting at the line count, a removal after the last editor line, lands on the line
    // before it.
    if (target < line_count(0)) show_line(target, true);
    else if (target > 0) show_line(target - 1, true);
    sync_scroll();
}

// ---- check findings and suggestions ---------------------------------------------------------------

void check_request(void)
{
    char *t = sci_text();
    if (!t) return;
    ed.check_pending = false;
    // Each request carries its number as the value; lint_take ignores any report with another
    // number.
    ed.check_req++;
    send(BRIDGE_LINT_REQUEST, t, nullptr, ed.check_req);
    // While comparing, the diff and header are refreshed from the same text.
    if (ed.comparing && ed.cmp_text) {
        compare_diff(t);
        compare_head();
    }
    free(t);
}

// The editor line of a finding, n the editor's line count; one without a line belongs to the last
// line that holds something.
int finding_line(const lint_finding_t &f, long n)
{
    if (f.line > 0) return (int)(f.line - 1 < n - 1 ? f.line - 1 : n - 1);
    long last = n - 1;
    if (n >= 2 && msg(SCI_POSITIONFROMLINE, (unsigned long)last) == msg(SCI_GETLENGTH)) last--;
    return (int)(last < 0 ? 0 : last);
}

// 'E' ranks 0 and 'W' 1; any other level counts as a note.
int severity(const lint_finding_t &f) { return f.level == 'E' ? 0 : f.level == 'W' ? 1 : 2; }

// Cuts a trailing, incomplete UTF-8 sequence from s[0, n).
size_t utf8_whole(const char *s, size_t n)
{
    size_t k = n;
    while (k && ((uint8_t)s[k - 1] & 0xC0) == 0x80) k--;
    if (!k || (uint8_t)s[k - 1] < 0xC0) return n;
    uint8_t lead = (uint8_t)s[k - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return n - (k - 1) >= need ? n : k - 1;
}

// A suggestion with each of its newlines written as `nl`, cut to whole characters within cap - 1
// bytes.
void fix_lines(const char *fix, const char *nl, char *out, size_t cap)
{
    size_t n = 0;
    // CR is dropped and every '\n' is written as nl. Copying stops at cap - 1 bytes, then the end
    // is trimmed to whole characters.
    for (const char *p = fix; *p && n < cap - 1; p++) {
        if (*p == '\r') continue;
        if (*p != '\n') out[n++] = *p;
        else
            for (const char *q = nl; *q && n < cap - 1; q++) out[n++] = *q;
    }
    out[utf8_whole(out, n)] = 0;
}

// The annotation line of a suggestion: its newlines shown as " / ", at most 216 bytes of it.
void suggestion_line(jb_buf *b, const lint_finding_t &f)
{
    // 217 bytes hold at most 216 bytes of the suggestion and its terminator.
    char shown[217];
    fix_lines(f.fix, " / ", shown, sizeof shown);
    const char *fmt = f.mark == 'b'   ? i18n_mark("", "  → Suggestion (insert before): %s (Ctrl+. applies it)")
                      : f.mark == 'a' ? i18n_mark("", "  → Suggestion (insert after): %s (Ctrl+. applies it)")
                                      : i18n_mark("", "  → Suggestion (replace with): %s (Ctrl+. applies it)");
    char line[512];
    tr_snprintf(line, sizeof line, i18n_gettext(nullptr, fmt), shown);
    jb_puts(b, "\n");
    jb_puts(b, line);
}

// One annotation for the findings of one editor line, boxed in the style of the most severe.
void annotate(int line, const int *members, int count)
{
    static const char *const words[3] = {i18n_mark("severity", "Error"), i18n_mark("severity", "Warning"),
                                         i18n_mark("severity", "Note")};
    // Error findings get marker 2, warnings 1 and notes 0.
    static const int marks[3] = {2, 1, 0};
    jb_buf b{};
    int worst = 2;
    for (int k = 0; k < count; k++) {
        const lint_finding_t &f = ed.found[members[k]];
        int sv = severity(f);
        worst = sv < worst ? sv : worst;
        msg(SCI_MARKERADD, (unsigned long)line, marks[sv]);
        char text[900];
        tr_snprintf(text, sizeof text, i18n_gettext(nullptr, "%s %s: %s"), i18n_gettext("severity", words[sv]),
                    f.rule[0] == 'P' ? i18n_gettext(nullptr, "Preview check") : f.rule, f.text);
        if (k) jb_puts(&b, "\n");
        jb_puts(&b, text);
        if (f.fix[0]) suggestion_line(&b, f);
    }
    msg(SCI_ANNOTATIONSETTEXT, (unsigned long)line, (long)(b.text ? b.text : ""));
    // The box takes style 40 for an error, 41 for a warning and 42 for a note, from the most
    // severe finding on the line.
    msg(SCI_ANNOTATIONSETSTYLE, (unsigned long)line, 40 + worst);
    jb_free(&b);
}

// The report's findings, each field cut inside its own bytes.
void findings_take(const lint_report_t *r)
{
    free(ed.found);
    ed.found = nullptr;
    ed.findings = 0;
    // With no findings in the report, the previous findings are still cleared.
    if (r->count <= 0 || !r->findings) return;
    ed.found = (lint_finding_t *)malloc(sizeof(lint_finding_t) * (size_t)r->count);
    if (!ed.found) return;
    memcpy(ed.found, r->findings, sizeof(lint_finding_t) * (size_t)r->count);
    ed.findings = r->count;
    for (int i = 0; i < ed.findings; i++) {
        lint_finding_t &f = ed.found[i];
        // Each copied field gets a 0 in its last byte, so string reads stay within the field even
        // when the report filled it.
        f.rule[sizeof f.rule - 1] = f.text[sizeof f.text - 1] = f.fix[sizeof f.fix - 1] = 0;
    }
}

void lint_take(const lint_report_t *r)
{
    // A report for an older request is dropped without touching the findings.
    if (r->request != ed.check_req) return;
    ed.check_ans = r->request;
    ed.ctx = r->ctx;
    ed.check_seen = true;
    ed.preview_ran = r->checked, ed.preview_too_long = r->too_long;
    findings_take(r);
    ed.errors = ed.warnings = ed.notes = 0;
    // The severity markers and annotations are rebuilt from scratch on every report.
    msg(SCI_MARKERDELETEALL, 2);
    msg(SCI_MARKERDELETEALL, 1);
    msg(SCI_MARKERDELETEALL, 0);
    msg(SCI_ANNOTATIONCLEARALL);
    // Grouped by editor line, each group in report order.
    long n = line_count(0);
    std::vector<std::pair<int, int>> order((size_t)ed.findings);
    for (int i = 0; i < ed.findings; i++) {
        int sv = severity(ed.found[i]);
        (sv == 0 ? ed.errors : sv == 1 ? ed.warnings : ed.notes)++;
        order[(size_t)i] = {finding_line(ed.found[i], n), i};
    }
    // Sorting (line, index) pairs groups the findings by editor line while keeping report order
    // inside each group.
    std::sort(order.begin(), order.end());
    std::vector<int> members;
    for (size_t i = 0; i < order.size(); i++) {
        members.push_back(order[i].second);
        if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
        annotate(order[i].first, members.data(), (int)members.size());
        members.clear();
    }
    // The status follows 10 ms later with the new counts.
    later(2, 10);
}

// Ctrl+. and line command 4: the first suggestion on editor line L, as one undo step.
void fix_apply(int L)
{
    long n = line_count(0);
    const lint_finding_t *f = nullptr;
    // Takes the first finding on the line that carries a suggestion, in report order.
    for (int i = 0; i < ed.findings && !f; i++)
        if (ed.found[i].fix[0] && finding_line(ed.found[i], n) == L) f = &ed.found[i];
    if (!f) {
        note(i18n_gettext(nullptr, "No suggested change for line %d"), L + 1);
        return;
    }
    // The inserted line ends match the document's end-of-line mode.
    const char *eol = msg(SCI_GETEOLMODE) == SC_EOL_CRLF ? "\r\n" : "\n";
    char fix[418];
    fix_lines(f->fix, eol, fix, sizeof fix);
    long start = msg(SCI_POSITIONFROMLINE, (unsigned long)L), end = msg(SCI_GETLINEENDPOSITION, (unsigned long)L);
    std::string ins;
    msg(SCI_BEGINUNDOACTION);
    // 'b' inserts the suggestion as new lines before L, 'a' after L's content. Any other mark
    // replaces L's content, leaving its line end.
    if (f->mark == 'b') {
        ins = std::string(fix) + eol;
        msg(SCI_INSERTTEXT, (unsigned long)start, (long)ins.c_str());
    } else if (f->mark == 'a') {
        ins = eol + std::string(fix);
        msg(SCI_INSERTTEXT, (unsigned long)end, (long)ins.c_str());
    } else {
        msg(SCI_SETTARGETRANGE, (unsigned long)start, end);
        msg(SCI_REPLACETARGET, (unsigned long)-1, (long)fix);
    }
    msg(SCI_ENDUNDOACTION);
    note(i18n_gettext(nullptr, "Applied the suggestion of %s: %s (Ctrl+Z undoes it)"), f->rule, f->fix);
}

// Alt+Down and Alt+Up without a comparison: the nearest finding line below or above the caret.
[[maybe_unused]] void finding_step(bool down)
{
    // Picks the nearest finding line strictly below or above the caret, as diff_step does for
    // hunks.
    if (!ed.findings) {
        note(i18n_gettext(nullptr, "The check found no problems"));
        return;
    }
    long n = line_count(0);
    int c = caret(), target = -1;
    for (int i = 0; i < ed.findings; i++) {
        int l = finding_line(ed.found[i], n);
        if (down && l > c && (target < 0 || l < target)) target = l;
        if (!down && l < c && l > target) target = l;
    }
    if (target >= 0) show_line(target, true);
    else if (down) note(i18n_gettext(nullptr, "No more findings below"));
    else note(i18n_gettext(nullptr, "No more findings above"));
}

// ---- line menus and line commands -----------------------------------------------------------------

bool powered(void) { return ed.snap && ed.snap->mcu; }
// Power is the state's mcu field; running is the job's running flag.
bool machine_running(void) { return ed.snap && ed.snap->job.running; }

// The editor loads its own text first when it is not the machine's; the listings never do.
void start_from(int line, bool load_first)
{
    // line is 1-based. With load_first the editor's text is loaded first when it is not in step;
    // if load_text refuses, nothing is sent.
    if (!ed.snap || (!powered() && !machine_running())) note(i18n_gettext(nullptr, "The controller has no power"));
    else if (machine_running()) note(i18n_gettext(nullptr, "A program is running: stop it before starting from a line"));
    else if (!load_first || in_step() || load_text(false)) {
        // The restart line goes as the command's value.
        send(BRIDGE_RESTART, nullptr, nullptr, line);
        note(i18n_gettext(nullptr, "Start from line %d: a start block, then the lines after it, loaded into the "
                                   "machine (not started); run it on the twin with the machined workpiece first"),
             line);
    }
}

void start(void)
{
    // Starting is left to the host.
    if (ed.h.h_start) ed.h.h_start();
}

// A label with its newlines shown as spaces.
void item_flat(item_list *m, int id, const char *fmt, const char *text)
{
    // Line breaks in the label become spaces so a suggestion fits one menu row.
    char t[320];
    tr_snprintf(t, sizeof t, fmt, text);
    for (char *p = t; *p; p++)
        if (*p == '\n' || *p == '\r') *p = ' ';
    item_add(m, id, 0, true, false, t);
}

void line_menu(item_list *m, int n)
{
    char t[320];
    // n is the 1-based editor line; the item ids are the ones sed_line_command handles.
    bool brk = (msg(SCI_MARKERGET, (unsigned long)(n - 1)) & 8) != 0;
    tr_snprintf(t, sizeof t,
                brk ? i18n_gettext(nullptr, "Remove the breakpoint on line %d\tCtrl+B")
                    : i18n_gettext(nullptr, "Set a breakpoint on line %d\tCtrl+B"),
                n);
    item_add(m, 1, 0, true, false, t);
    bool step = in_step();
    tr_snprintf(t, sizeof t,
                step ? i18n_gettext(nullptr, "Run to line %d (virtual time stops there, the machine's motion is "
                                             "unchanged)")
                     : i18n_gettext(nullptr, "Run to line %d (load it first: Ctrl+K)"),
                n);
    // "Run to line" needs the editor in step and the machine powered.
    item_add(m, 2, 0, step && powered(), false, t);
    tr_snprintf(t, sizeof t,
                step ? i18n_gettext(nullptr, "Start from line %d (makes a start block and loads it)")
                     : i18n_gettext(nullptr, "Start from line %d (loads the editor's program, makes a start block)"),
                n);
    item_add(m, 3, 0, powered() && !machine_running(), false, t);
    long count = line_count(0);
    for (int i = 0; i < ed.findings; i++)
        if (ed.found[i].fix[0] && finding_line(ed.found[i], count) == n - 1) {
            item_flat(m, 4, i18n_gettext(nullptr, "Apply the suggestion: %s\tCtrl+."), ed.found[i].fix);
            break;
        }
    item_add(m, 0, 0, true, false, i18n_gettext(nullptr, "Pause on"));
    // The pause conditions follow one level deep.
    when_items(m, 1);
    item_add(m, 0, 0, true, false, "");
    item_add(m, 99, 0, true, false, i18n_gettext(nullptr, "Clear all breakpoints and conditions"));
}

[[maybe_unused]] void menu_at_caret(int line)
{
    long pos = msg(SCI_GETCURRENTPOS);
    int x = (int)msg(SCI_POINTXFROMPOSITION, 0, pos);
    // The menu opens just under the caret's line; a line of 0 asks for the pause-conditions menu.
    int y = (int)(msg(SCI_POINTYFROMPOSITION, 0, pos) + msg(SCI_TEXTHEIGHT, (unsigned long)caret()));
    if (ed.h.h_menu) ed.h.h_menu(line, x, y);
}

// ---- find, replace and go to line -----------------------------------------------------------------

// Ctrl+F and Ctrl+H start from a short selection within one line.
[[maybe_unused]] void box_open(int kind)
{
    if (!ed.h.h_find_box) return;
    // Kind 1 (go to line) always starts empty.
    if (kind == 1) {
        ed.h.h_find_box(1, "");
        return;
    }
    long s = msg(SCI_GETSELECTIONSTART), e = msg(SCI_GETSELECTIONEND);
    char text[200];
    const char *initial = nullptr;
    // Other kinds start from the selection only when it lies within one line and is shorter than
    // 200 bytes; otherwise initial stays null.
    if (e > s && e - s < (long)sizeof text &&
        msg(SCI_LINEFROMPOSITION, (unsigned long)s) == msg(SCI_LINEFROMPOSITION, (unsigned long)e)) {
        const char *p = (const char *)msg(SCI_GETRANGEPOINTER, (unsigned long)s, e - s);
        if (p) {
            memcpy(text, p, (size_t)(e - s));
            text[e - s] = 0;
            initial = text;
        }
    }
    ed.h.h_find_box(kind, initial);
}

// Case-blind and plain; wraps once around the end (or the start, backwards).
bool find(const char *text, bool backward)
{
    long length = msg(SCI_GETLENGTH), s = msg(SCI_GETSELECTIONSTART), e = msg(SCI_GETSELECTIONEND);
    if (!*text) return false;
    // Flags 0 make the search plain and blind to ASCII case.
    msg(SCI_SETSEARCHFLAGS, 0);
    unsigned long n = strlen(text);
    auto search = [&](long from, long to) {
        msg(SCI_SETTARGETRANGE, (unsigned long)from, to);
        return msg(SCI_SEARCHINTARGET, n, (long)text);
    };
    // Forward searches from the selection's end to the document's end, then wraps from 0 to the
    // selection's start. Backward searches from the selection's start down to 0, then from the end
    // down to the start; a target whose start lies past its end searches backward.
    long p = backward ? search(s, 0) : search(e, length);
    if (p < 0) p = backward ? search(length, s) : search(0, e);
    if (p < 0) return false;
    msg(SCI_SETSEL, (unsigned long)p, msg(SCI_GETTARGETEND));
    // The match is selected and scrolled into view; the caret-line frame is not moved.
    show_line((int)msg(SCI_LINEFROMPOSITION, (unsigned long)p), false);
    return true;
}

void not_found(const char *text) { note(i18n_gettext(nullptr, "\"%s\" not found"), text); }

void replaced_note(int count)
{
    note(i18n_ngettext(nullptr, "Replaced %d occurrence (Ctrl+Z undoes it)", "Replaced %d occurrences (Ctrl+Z undoes it)",
                       (uint64_t)count),
         count);
}

bool same_blind(const char *a, const char *b, size_t n)
{
    // Folds only ASCII letters, matching the search flags' case rule.
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

int replace_one(const char *text, const char *with)
{
    long s = msg(SCI_GETSELECTIONSTART), e = msg(SCI_GETSELECTIONEND);
    size_t n = strlen(text);
    // A replacement happens only when the selection is exactly one match: its length equals the
    // text's and it compares equal ignoring case.
    const char *sel = n && e - s == (long)n ? (const char *)msg(SCI_GETRANGEPOINTER, (unsigned long)s, e - s) : nullptr;
    if (sel && same_blind(sel, text, n)) {
        msg(SCI_SETTARGETRANGE, (unsigned long)s, e);
        // REPLACETARGET returns the replacement's length, so after is the end of the inserted
        // text.
        long after = s + msg(SCI_REPLACETARGET, (unsigned long)-1, (long)with);
        msg(SCI_SETSEL, (unsigned long)after, after);
        find(text, false);
        replaced_note(1);
        return 1;
    }
    // Without a selected match, the next one is only found and selected; the next call replaces
    // it.
    if (!find(text, false)) not_found(text);
    return 0;
}

// Each search resumes after the inserted text, so a replacement holding the text is not replaced
// again.
int replace_all(const char *text, const char *with)
{
    if (!*text) {
        not_found(text);
        return 0;
    }
    unsigned long n = strlen(text);
    msg(SCI_SETSEARCHFLAGS, 0);
    // All replacements form one undo step.
    msg(SCI_BEGINUNDOACTION);
    int count = 0;
    for (long pos = 0;;) {
        msg(SCI_SETTARGETRANGE, (unsigned long)pos, msg(SCI_GETLENGTH));
        if (msg(SCI_SEARCHINTARGET, n, (long)text) < 0) break;
        msg(SCI_REPLACETARGET, (unsigned long)-1, (long)with);
        // Resuming at the target's end after replacing skips the inserted text: replacing "X" with
        // "XX" in "XX" gives "XXXX" and counts 2.
        pos = msg(SCI_GETTARGETEND);
        count++;
    }
    msg(SCI_ENDUNDOACTION);
    if (count) replaced_note(count);
    else not_found(text);
    return count;
}

// Ctrl+Shift+R: the machine's program replaces the editor's text, the edits kept as a version.
void take_machine(void)
{
    if (!ed.mtext) {
        note(i18n_gettext(nullptr, "No program in the machine"));
        return;
    }
    // Edits are saved only when the editor was modified or differing; the machine's text is saved
    // after it as its own version.
    if (msg(SCI_GETMODIFY) || ed.differs)
        save_version(i18n_mark("version", "Edits in the editor (before taking the machine's program)"), false);
    set_text(ed.mtext);
    snprintf(ed.name, sizeof ed.name, "%s", ed.mname[0] ? ed.mname : i18n_gettext(nullptr, "untitled.nc"));
    ed.differs = false;
    ed.version = 0;
    save_version(i18n_mark("version", "Loaded into the machine"), false);
    // The editor now equals the machine's program, so the map becomes identity; it is built only
    // when none exists.
    for (int n = 1; ed.map && n <= ed.mcount; n++) ed.map[n] = n - 1;
    if (!ed.map) map_build();
    // Machine breakpoints reappear as markers on their editor lines.
    for (int n = 1; ed.flags && n <= ed.mcount; n++)
        if (ed.flags[n]) msg(SCI_MARKERADD, (unsigned long)(n - 1), 3);
    exec_marks(false);
    // Line times are redrawn only when the profile belongs to this program. Resetting the cache
    // forces every margin to be written again.
    if (ed.prof_id == ed.mid) {
        for (int n = 0; ed.mcache && n <= ed.mcount; n++) ed.mcache[n] = -1;
        margins_update();
    }
    ed.revision++;
    ed.check_pending = true;
    later(1, 30);
    note(i18n_gettext(nullptr, "The editor now has the machine's program \"%s\" (the edits before it are saved as a "
                               "version)"),
         ed.mname);
}

void free_program(void)
{
    free(ed.mtext);
    free(ed.flags);
    free(ed.map);
    free(ed.mcache);
    ed.mtext = nullptr, ed.flags = nullptr, ed.map = nullptr, ed.mcache = nullptr;
}

void take_text(const char *name, const char *text, int version, const char *reason, const char *default_name)
{
    char *t = sci_text();
    // Edits are saved under reason only when the editor is non-empty and modified or differing.
    if (t && *t && (msg(SCI_GETMODIFY) || ed.differs)) save_version(reason, false);
    free(t);
    // replace_text keeps undo history, so the taken text can be undone.
    replace_text(text);
    snprintf(ed.name, sizeof ed.name, "%s", name && *name ? name : default_name);
    // A negative version is stored as 0.
    ed.version = version < 0 ? 0 : version;
}


// ---- the status line ------------------------------------------------------------------------------

// Appends to a fixed buffer, stopping at its end.
struct status_buf {
    char *p;
    size_t cap, n;
};

void sb_add(status_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void sb_add(status_buf *b, const char *fmt, ...)
{
    // Stops adding once only the terminator's byte is left.
    if (b->n + 1 >= b->cap) return;
    va_list ap;
    va_start(ap, fmt);
    int k = tr_vsnprintf(b->p + b->n, b->cap - b->n, fmt, ap);
    va_end(ap);
    // tr_vsnprintf returns the length it wanted. When cut, n stops at cap - 1, the terminator, so
    // later adds are refused.
    if (k > 0) b->n = b->n + (size_t)k < b->cap ? b->n + (size_t)k : b->cap - 1;
}

void sb_text(status_buf *b, const char *text) { sb_add(b, "%s", text); }

// A note counts for 12 seconds.
bool note_young(void) { return ed.note[0] && plat_now() - ed.note_t < 12; }

void status_relation(status_buf *b)
{
    // The first matching case wins: an empty editor with no machine program, then differing text,
    // then unsaved edits, then equal text.
    if (!ed.mtext && msg(SCI_GETLENGTH) == 0) {
        sb_text(b, i18n_gettext(nullptr, " · The editor is empty: open a program (Ctrl+O), load an example, or write "
                                         "here; Ctrl+K loads it into the machine"));
    } else if (ed.differs) {
        // During a restart of the same program, the machine runs a start block before the editor's
        // lines.
        bool restart = ed.snap && ed.snap->job.prog == (uint32_t)ed.mid && ed.snap->job.restart > 0;
        sb_add(b,
               restart ? i18n_gettext(nullptr, " · The machine runs \"%s\": a start block, then the program here; the "
                                               "line executing is marked on its lines here (Ctrl+Shift+R takes the "
                                               "machine's)")
                       : i18n_gettext(nullptr, " · The machine now has \"%s\": Ctrl+K loads the program here, "
                                               "Ctrl+Shift+R takes the machine's"),
               ed.mname);
    } else if (msg(SCI_GETMODIFY)) {
        sb_text(b, msg(SCI_MARKERNEXT, 0, 8) >= 0
                       ? i18n_gettext(nullptr, " · Edited, not in the machine yet (Ctrl+K: load and check), "
                                               "breakpoints take effect once loaded")
                       : i18n_gettext(nullptr, " · Edited, not in the machine yet (Ctrl+K: load and check)"));
    } else if (ed.mtext) {
        sb_text(b, i18n_gettext(nullptr, " · The same as the program in the machine"));
    }
}

void status_check(status_buf *b)
{
    // "Checking" shows while a check is scheduled or the last answer is older than the last
    // request.
    if (ed.check_pending || ed.check_ans < ed.check_req) {
        sb_text(b, i18n_gettext(nullptr, " · Checking…"));
        return;
    }
    // Nothing is said before the first report.
    if (!ed.check_seen) return;
    if (ed.findings) {
        char e[64], w[64], n[64];
        tr_snprintf(e, sizeof e, i18n_ngettext("check", "%d error", "%d errors", (uint64_t)ed.errors), ed.errors);
        tr_snprintf(w, sizeof w, i18n_ngettext("check", "%d warning", "%d warnings", (uint64_t)ed.warnings),
                    ed.warnings);
        tr_snprintf(n, sizeof n, i18n_ngettext("check", "%d note", "%d notes", (uint64_t)ed.notes), ed.notes);
        sb_add(b, i18n_gettext(nullptr, " · Check: %s, %s, %s (Alt+↓ next, Ctrl+. applies a suggestion)"), e, w, n);
    } else if (ed.preview_ran) {
        sb_text(b, i18n_gettext(nullptr, " · Check: no problems found (static rules and the preview check)"));
    } else if (ed.preview_too_long) {
        char lines[32];
        sb_add(b,
               i18n_gettext(nullptr, " · Check: no problems found (static rules; as you type the preview check takes "
                                     "up to %s lines - loaded into the machine, the whole program is checked)"),
               loc_int(lines, sizeof lines, 20000));
    } else {
        sb_text(b, i18n_gettext(nullptr, " · Check: no problems found (static rules; the preview check waits until "
                                         "the machine is homed and no program runs)"));
    }
}

void status_paused(status_buf *b, const bridge_state_t *s)
{
    char x[32], y[32], z[32];
    q_num(x, sizeof x, Q_LEN, 3, s->wpos[0]);
    q_num(y, sizeof y, Q_LEN, 3, s->wpos[1]);
    q_num(z, sizeof z, Q_LEN, 3, s->wpos[2]);
    char feed[48], speed[48];
    q_fmt(feed, sizeof feed, Q_FEED, 0, s->feed);
    // The measured spindle speed is shown when a spindle is present, otherwise the commanded S.
    q_fmt(speed, sizeof speed, Q_SPEED, 0, s->spindle.present ? s->spindle.rpm : s->ctl.s);
    sb_add(b, i18n_gettext(nullptr, "Paused at line %d (t = %.3f s): %s · Tool tip (work) X%s Y%s Z%s · Feed %s · "
                                    "Spindle %s"),
           s->break_line, s->break_t, s->break_text, x, y, z, feed, speed);
    if (s->spindle.present) sb_add(b, i18n_gettext(nullptr, " · Load %.0f %%"), s->spindle.load);
    if (s->cut.active) {
        char force[48];
        q_fmt(force, sizeof force, Q_FORCE, 0, s->cut.force);
        sb_add(b, i18n_gettext(nullptr, " · Cutting force %s · Chatter margin %s"), force, Qmargin(false, s->cut.margin));
    }
    sb_text(b, i18n_gettext(nullptr, " · F5 continues"));
}

void split_drop(void)
{
    // The split lines are freed through job_split_free, and the cache is marked invalid.
    if (ed.split) job_split_free(ed.split, ed.split_src, ed.split_count);
    ed.split = nullptr, ed.split_src = nullptr, ed.split_count = 0;
    ed.split_valid = false;
}

// The editor's text as cleaned lines, made again once the text has been edited.
void split_refresh(void)
{
    // The split is remade only once revision moved past the split it holds.
    if (ed.split_valid && ed.split_rev >= ed.revision) return;
    split_drop();
    const char *t = (const char *)msg(SCI_GETCHARACTERPOINTER);
    ed.split = job_split(t ? t : "", &ed.split_src, &ed.split_count);
    ed.split_valid = true;
    ed.split_rev = ed.revision;
}

void status_modal(status_buf *b, int c)
{
    split_refresh();
    gprev_state st;
    // The state is taken at c + 2, and the text below labels it as the state after 1-based line c
    // + 1.
    gprev_state_at(ed.split, ed.split_src, ed.split_count, &ed.ctx, c + 2, &st);
    double u = st.inch ? 1 / 25.4 : 1;
    // The motion code is kept times ten: 10 prints "G1", 382 prints "G38.2".
    sb_add(b, i18n_gettext(nullptr, "After line %d: G%d"), c + 1, st.motion / 10);
    if (st.motion % 10) sb_add(b, ".%d", st.motion % 10);
    // A plane outside 17–19 shows as G17, and a coordinate system outside 0–8 as G54.
    int plane = st.plane >= 17 && st.plane <= 19 ? st.plane : 17;
    sb_add(b, " · %s %s G%d %s · %s", st.inch ? "G20" : "G21", st.incremental ? "G91" : "G90", plane,
           st.inverse_time ? "G93" : "G94", st.wcs >= 0 && st.wcs <= 8 ? gprev_wcs_names[st.wcs] : "G54");
    if (st.inch) sb_add(b, " · F%.2f", st.feed * u);
    else sb_add(b, " · F%.0f", st.feed);
    sb_add(b, " · %s S%.0f", st.spindle == 3 ? "M3" : st.spindle == 4 ? "M4" : "M5", st.speed);
    // A nonzero low byte of coolant shows M8, otherwise a nonzero high byte M7, otherwise M9.
    sb_add(b, " · %s", st.coolant & 0xff ? "M8" : st.coolant >> 8 ? "M7" : "M9");
    // A tool change at or before the line wins over the context's tool; a tool only selected shows
    // as not changed yet.
    int in_spindle = st.changed_to >= 0 ? st.changed_to : ed.ctx.tool;
    if (in_spindle > 0) sb_add(b, " · T%d", in_spindle);
    else if (st.selected >= 0) sb_add(b, i18n_gettext(nullptr, " · T%d (not changed yet)"), st.selected);
    if (st.tlo != 0) sb_add(b, " · TLO %.3f", st.tlo * u);
    sb_add(b, i18n_gettext(nullptr, " · Tool tip (work) X%.3f Y%.3f Z%.3f"), st.work[0] * u, st.work[1] * u,
           st.work[2] * u);
    if (st.ended) sb_text(b, i18n_gettext(nullptr, " · Program ended (M2/M30)"));
    if (st.not_followed > 0)
        sb_add(b,
               i18n_ngettext(nullptr, " · the preview could not interpret %d line before this one: the state may be off",
                             " · the preview could not interpret %d lines before this one: the state may be off",
                             (uint64_t)st.not_followed),
               st.not_followed);
}

// Untranslated words matched against the start of the runner's text; they are translated only for
// display.
const char *const tool_stages[] = {
    i18n_mark("tool stage", "starting"),
    i18n_mark("tool stage", "setting up the first twin"),
    i18n_mark("tool stage", "running the original program"),
    i18n_mark("tool stage", "setting up the second twin"),
    i18n_mark("tool stage", "planning"),
    i18n_mark("tool stage", "running the optimized program"),
    i18n_mark("tool stage", "running the corrected program"),
    i18n_mark("tool stage", "trying it on a twin"),
};

// The runner's progress with its stage word translated and the simulated time in whole seconds.
void tool_progress(char *out, size_t size)
{
    char p[300] = "";
    // The host may leave p unterminated, so its last byte is forced to 0. An empty text reads as
    // "starting…".
    if (ed.h.h_tool_progress) ed.h.h_tool_progress(p, sizeof p);
    p[sizeof p - 1] = 0;
    if (!p[0]) {
        snprintf(out, size, "%s", i18n_gettext("tool stage", "starting…"));
        return;
    }
    int line = 0, lines = 0;
    double sim = 0;
    for (const char *word : tool_stages) {
        size_t n = strlen(word);
        if (strncmp(p, word, n)) continue;
        const char *rest = p + n;
        while (*rest == ':' || *rest == ' ') rest++;
        const char *shown = i18n_gettext("tool stage", word);
        if (sscanf(rest, "line %d of %d, %lf s simulated", &line, &lines, &sim) == 3)
            tr_snprintf(out, size, i18n_gettext("tool stage", "%s: line %d of %d, %.0f s simulated"), shown, line,
                        lines, sim);
        else if (!*rest) snprintf(out, size, "%s", shown);
        else tr_snprintf(out, size, i18n_gettext("tool stage", "%s: %s"), shown, rest);
        return;
    }
    // Text without a known stage word is still reformatted when it has the line pattern, and
    // passed on unchanged when it does not.
    if (sscanf(p, "line %d of %d, %lf s simulated", &line, &lines, &sim) == 3)
        tr_snprintf(out, size, i18n_gettext(nullptr, "line %d of %d, %.0f s simulated"), line, lines, sim);
    else snprintf(out, size, "%s", p);
}

void status_last_run(status_buf *b, int c)
{
    int n = 0;
    // In step, editor line c is machine line c + 1; otherwise the map is searched for the machine
    // line shown on line c.
    if (in_step() && c < ed.mcount) n = c + 1;
    else
        for (int i = 1; ed.map && i <= ed.mcount && !n; i++)
            if (ed.map[i] == c) n = i;
    // Without a profile of the current machine program, the status explains how the line times
    // appear.
    if (!ed.prof || ed.prof_id != ed.mid) {
        sb_text(b, i18n_gettext(nullptr, "After a run (F5), right of the line numbers: each line's time (s); amber: "
                                         "the feed was not reached, red: something happened there"));
        return;
    }
    if (!n || n > ed.prof_count) {
        sb_text(b, i18n_gettext(nullptr, "The last run did not get to this line"));
        return;
    }
    const bridge_pline_t &r = ed.prof[n];
    // A line with no time and no event is reported as taking none.
    if (r.t <= 0 && !r.events) {
        sb_add(b, i18n_gettext(nullptr, "Last run: line %d took no time"), n);
        return;
    }
    sb_add(b, i18n_gettext(nullptr, "Last run: line %d %.3f s (%.1f %%)"), n, (double)r.t,
           ed.prof_total > 0 ? r.t * 100.0 / ed.prof_total : 0.0);
    // With bit 2 set the move is a feed ("F"); with only bit 1 it is a rapid. It is followed by
    // the asked and reached speeds.
    if (r.kind & 3) {
        char asked[48], got[48];
        q_fmt(asked, sizeof asked, Q_FEED, 0, r.f_prog);
        q_fmt(got, sizeof got, Q_FEED, 0, r.f_max);
        sb_add(b, i18n_gettext(nullptr, " · %s %s → actual %s"),
               r.kind & 2 ? "F" : i18n_gettext("motion", "Rapid"), asked, got);
    }
    if (r.limit) sb_add(b, " (%s)", lstat_limit_text(r.limit));
    if (r.removed_mm3 > 0) {
        char force[48], removed[48];
        q_fmt(force, sizeof force, Q_FORCE, 0, r.force_n);
        q_fmt(removed, sizeof removed, Q_VOL, 1, r.removed_mm3);
        sb_add(b, i18n_gettext(nullptr, " · Cutting force %s · Chatter margin %s · Removed %s"), force,
               Qmargin(false, r.margin), removed);
    }
}

// A tool counts as running only while activity is nonzero and the host, when it can say, reports
// it busy.
bool tool_runs(void) { return ed.activity != 0 && (!ed.h.h_tool_busy || ed.h.h_tool_busy()); }

void status_update(void)
{
    if (!ed.ready) return;
    char text[sizeof ed.status];
    status_buf b{text, sizeof text, 0};
    text[0] = 0;
    int c = caret();
    sb_add(&b, i18n_gettext(nullptr, "Line %d, column %d"), c + 1,
           (int)msg(SCI_GETCOLUMN, (unsigned long)msg(SCI_GETCURRENTPOS)) + 1);
    status_relation(&b);
    if (ed.version > 0) sb_add(&b, i18n_gettext(nullptr, " · Version %d"), ed.version);
    status_check(&b);
    sb_text(&b, "\n");
    const bridge_state_t *s = ed.snap;
    // The paused state is shown only when the pause is at a breakpoint line and the editor is in
    // step with the program it refers to.
    if (s && s->paused && s->break_count && s->break_line > 0 && in_step()) status_paused(&b, s);
    else if (ed.check_seen) status_modal(&b, c);
    else sb_text(&b, i18n_gettext(nullptr, "(the state after the caret's line: waiting for the first check)"));
    sb_text(&b, "\n");
    bool tool = tool_runs(), young = false;
    if (tool) {
        char progress[400];
        tool_progress(progress, sizeof progress);
        sb_add(&b,
               ed.activity == 1 ? i18n_gettext(nullptr, "Optimizing: %s · press \"Stop optimizing\" (Ctrl+Shift+O) to "
                                                        "stop it")
                                : i18n_gettext(nullptr, "Generating: %s"),
               progress);
    } else if ((young = note_young())) {
        sb_text(&b, ed.note);
    } else {
        status_last_run(&b, c);
    }
    // The host is told only when the text changed, and the copy includes the terminator.
    if (strcmp(text, ed.status)) {
        memcpy(ed.status, text, b.n + 1);
        status_refresh();
    }
    // A young note triggers an update 12.5 s later, after it has expired; a running tool refreshes
    // the status every 500 ms.
    if (young) later(2, 12500);
    if (tool) later(2, 500);
}

// ---- the optimiser's round trip -------------------------------------------------------------------

void sent_drop(void)
{
    free(ed.sent);
    ed.sent = nullptr;
}

const char *margin_text(json_node *side)
{
    json_node *m = json_get(side, "max_chatter_margin");
    // A missing or non-numeric margin is passed on as NAN.
    return Qmargin(false, m && m->kind == JSON_NUMBER ? m->number : NAN);
}

// The verdict in the user's language when the tool wrote one for it.
void verdict_take(json_node *sc)
{
    const char *loc = json_str(json_get(sc, "verdict_loc"));
    const char *lang = json_str(json_get(sc, "lang"));
    // The localized verdict is used only when present and written for the current language tag;
    // otherwise the plain verdict.
    const char *v = *loc && !strcmp(lang, i18n_tag()) ? loc : json_str(json_get(sc, "verdict"));
    snprintf(ed.verdict, sizeof ed.verdict, "%s", v);
}

void optimize_failed(json_node *r, const char *error)
{
    // The reason is the error string, otherwise the first content item's text, otherwise "?".
    const char *why = error && *error ? error : json_str(json_get(json_at(json_get(r, "content"), 0), "text"));
    snprintf(ed.verdict, sizeof ed.verdict, "%s", *why ? why : "?");
    char line[1808];
    tr_snprintf(line, sizeof line, i18n_gettext(nullptr, "» Optimization failed: %s"), ed.verdict);
    // The "» " prefix is removed when the translated line starts with it, since note adds its own
    // in the log.
    note("%s", strncmp(line, "» ", strlen("» ")) ? line : line + strlen("» "));
}

void optimize_log(json_node *sc)
{
    json_node *before = json_get(sc, "before"), *after = json_get(sc, "after"), *plan = json_get(sc, "plan");
    char fb[48], fa[48], mb[48], ma[48];
    q_fmt(fb, sizeof fb, Q_FORCE, 0, json_num(json_get(before, "max_force_n"), 0));
    q_fmt(fa, sizeof fa, Q_FORCE, 0, json_num(json_get(after, "max_force_n"), 0));
    snprintf(mb, sizeof mb, "%s", margin_text(before));
    snprintf(ma, sizeof ma, "%s", margin_text(after));
    // The change is relative to the time before, and 0 when that is 0.
    double change = ed.t_before != 0 ? (ed.t_after - ed.t_before) * 100 / ed.t_before : 0;
    char line[2000];
    tr_snprintf(line, sizeof line,
                i18n_gettext(nullptr, "» Optimization of %s: %.1f s → %.1f s (%+.1f %%), max cutting force %s → %s, "
                                      "chatter margin %s → %s; feeds changed %d, speeds changed %d, lines merged %d, "
                                      "retracts lowered %d: %s"),
                ed.sent_name, ed.t_before, ed.t_after, change, fb, fa, mb, ma,
                (int)json_num(json_get(plan, "feeds_changed"), 0), (int)json_num(json_get(plan, "speeds_changed"), 0),
                (int)json_num(json_get(plan, "lines_merged"), 0), (int)json_num(json_get(plan, "retracts_lowered"), 0),
                ed.verdict);
    if (ed.h.h_log) ed.h.h_log(line);
}

void optimize_take(json_node *sc)
{
    json_node *before = json_get(sc, "before"), *after = json_get(sc, "after");
    ed.t_before = json_num(json_get(before, "time_s"), 0);
    ed.t_after = json_num(json_get(after, "time_s"), 0);
    verdict_take(sc);
    optimize_log(sc);
    json_node *gcode = json_get(sc, "gcode");
    bool optimized = json_flag(json_get(sc, "optimized"), false);
    int version = (int)json_num(json_path(sc, "saved.version"), 0);
    char *now = sci_text();
    // The result is taken only when the editor still holds the exact text that was sent, ignoring
    // CR.
    bool unchanged = now && ed.sent && equal_but_cr(now, ed.sent);
    free(now);
    if (unchanged && optimized && gcode && gcode->kind == JSON_STRING) {
        ed.opt_taken = true;
        // Both texts get whole-run times, so the compare header opened below shows them before any
        // run.
        run_note(ed.sent, ed.t_before, json_num(json_get(before, "removed_mm3"), 0));
        run_note(gcode->text, ed.t_after, json_num(json_get(after, "removed_mm3"), 0));
        // replace_text makes this one undo step, which is the "Ctrl+Z: back to the original" the
        // note promises.
        replace_text(gcode->text);
        if (version > 0) ed.version = version;
        // Opens the comparison with the newest stored version that differs from the optimized
        // text.
        compare_open(0);
        note(i18n_gettext(nullptr, "The optimized program is in the editor (version %d, Ctrl+Z: back to the "
                                   "original): %.1f s → %.1f s; Ctrl+K loads it into the machine"),
             ed.version, ed.t_before, ed.t_after);
    } else if (optimized) {
        note(i18n_gettext(nullptr, "The optimization succeeded (version %d), but the editor's program was edited "
                                   "meanwhile: it is not taken in (Ctrl+D compare shows that version)"),
             version);
    } else {
        note(i18n_gettext(nullptr, "Not optimized: %s"), ed.verdict);
    }
}

} // namespace

// ---- public operations ----------------------------------------------------------------------------

int sed_init(const sed_hooks_t *hooks)
{
    // Refuses without an editor view. The compare view hook may be absent.
    if (!hooks || !hooks->sci_editor) return 0;
    ed.h = *hooks;
    snprintf(ed.mono, sizeof ed.mono, "%s", hooks->mono_face && *hooks->mono_face ? hooks->mono_face : "Monospace");
    snprintf(ed.sans, sizeof ed.sans, "%s", hooks->sans_face && *hooks->sans_face ? hooks->sans_face : "Sans");
    ed.font_size = hooks->font_size > 0 ? hooks->font_size : 10;
    ed.allowed = true;
    // A palette set by sed_colours before this call is kept.
    if (!ed.pal_set) memcpy(ed.pal, light_palette, sizeof ed.pal);
    sci_setup(0);
    // Both views get the same setup; sci_setup's view argument sets the differences.
    sci_setup(1);
    ed.ready = true;
    status_update();
    return 1;
}

void sed_allow(bool allowed)
{
    ed.allowed = allowed;
    // Disallowing hides a shown editor at once, and the host relays out.
    if (!allowed && ed.shown) {
        ed.shown = false;
        if (ed.h.h_relayout) ed.h.h_relayout();
    }
}

void sed_show(bool shown)
{
    if (!ed.ready) return;
    // Showing needs the editor allowed; a status update follows 10 ms later.
    if (!shown) ed.shown = false;
    else if (ed.allowed) {
        ed.shown = true;
        later(2, 10);
    }
}

bool sed_big(void) { return ed.big; }
bool sed_comparing(void) { return ed.comparing; }
void sed_user_touch(void) { ed.touch = plat_now(); }

void sed_timer(int kind)
{
    if (!ed.ready) return;
    if (kind == 1) check_request();
    else if (kind == 2) status_update();
}

void sed_program(int, int program_id, const char *name, const char *text)
{
    // The first parameter is unused. here moves into here_before for adopt, and here is cleared
    // until load_text sets it again.
    ed.here_before = ed.here;
    ed.here = false;
    free_program();
    ed.mtext = strdup(text ? text : "");
    ed.mid = program_id;
    snprintf(ed.mname, sizeof ed.mname, "%s", name ? name : "");
    int count = 0;
    size_t len = ed.mtext ? strlen(ed.mtext) : 0;
    // Lines are counted as split_lines counts them, so map_build's count check agrees.
    for (size_t i = 0; i < len; i++)
        if (ed.mtext[i] == '\n') count++;
    if (len && ed.mtext[len - 1] != '\n') count++;
    ed.mcount = count;
    ed.flags = (uint8_t *)calloc((size_t)count + 1, 1);
    ed.mcache = (int *)malloc(sizeof(int) * ((size_t)count + 1));
    // -1 marks every margin as not yet written.
    for (int i = 0; ed.mcache && i <= count; i++) ed.mcache[i] = -1;
    ed.settle_pending = false;
    ed.first = ed.last = 0;
    // Before sed_init only the program data is kept; settling waits.
    if (!ed.ready) return;
    msg(SCI_MARKERDELETEALL, 4);
    msg(SCI_MARKERDELETEALL, 16);
    msg(SCI_MARKERDELETEALL, 17);
    msg(SCI_MARGINTEXTCLEARALL);
    // A settle that waits sets settle_pending; the next sed_state forces it.
    if (!program_settle(false)) ed.settle_pending = true;
}

void sed_log(const char *line)
{
    if (!ed.ready || !line) return;
    // Only lines starting "::", "error" or "ALARM" become notes. They are set without logging,
    // since they came from the log.
    if (strncmp(line, "::", 2) && strncmp(line, "error", 5) && strncmp(line, "ALARM", 5)) return;
    snprintf(ed.note, sizeof ed.note, "%s", line);
    ed.note_t = plat_now();
    // The status updates 30 ms later, and only while the editor is shown.
    if (ed.shown) later(2, 30);
}

char *sed_text(void) { return ed.ready ? sci_text() : nullptr; }

bool sed_save_file(const char *path)
{
    if (!ed.ready || !path || !*path) return false;
    char *t = sci_text();
    if (!t) return false;
    int why = 0;
    bool ok = plat_write_file(path, t, strlen(t), &why);
    free(t);
    if (ok) note(i18n_gettext(nullptr, "Written: %s"), path);
    else note(i18n_gettext(nullptr, "Could not write: %s"), path);
    return ok;
}

const char *sed_file_types(void)
{
    static char buf[300];
    // Two file-dialog filters as description|pattern pairs joined by '|'. The static buffer is
    // rewritten on each call.
    snprintf(buf, sizeof buf, "%s (*.nc;*.ngc;*.gcode;*.tap;*.txt)|*.nc;*.ngc;*.gcode;*.tap;*.txt|%s|*.*",
             i18n_gettext(nullptr, "G-code"), i18n_gettext(nullptr, "All files"));
    return buf;
}

void sed_take_program(const char *name, const char *text, int version, const char *log_line)
{
    if (!ed.ready || !text) return;
    if (log_line && *log_line && ed.h.h_log) ed.h.h_log(log_line);
    // The editor's edits are saved before the generated text replaces them; an unnamed result is
    // called "generated.nc".
    take_text(name, text, version, i18n_mark("version", "Edits in the editor (before taking the generated program)"),
              "generated.nc");
    note(i18n_gettext(nullptr,
                      "The generated program is in the editor (version %d): Ctrl+K loads and checks it, F5 runs it"),
         ed.version);
}

void sed_take_version(const char *name, const char *text, int version)
{
    if (!ed.ready || !text) return;
    take_text(name, text, version, i18n_mark("version", "Edits in the editor (before taking a saved version)"),
              i18n_gettext(nullptr, "untitled.nc"));
    note(i18n_gettext(nullptr, "Version %d of \"%s\" is in the editor: Ctrl+K loads and checks it"), ed.version,
         ed.name);
}

void sed_colours(const uint32_t *palette)
{
    // A null palette restores the built-in one. pal_set keeps sed_init from resetting it, and the
    // views are restyled only once set up.
    memcpy(ed.pal, palette ? palette : light_palette, sizeof ed.pal);
    ed.pal_set = true;
    if (!ed.ready) return;
    sci_styles(0);
    sci_styles(1);
}

void sed_relang(void)
{
    if (!ed.ready) return;
    // After a language change, the faces, the compare header, the check texts and the status are
    // made again, and the old note is dropped.
    note_faces(0);
    note_faces(1);
    ed.note[0] = 0;
    if (ed.comparing) {
        version_when(ed.cmp_version);
        compare_head();
    }
    ed.check_pending = true;
    later(1, 30);
    ed.status[0] = 0;
    status_update();
    if (ed.h.h_relayout) ed.h.h_relayout();
}

// line is a 1-based machine line.
bool sed_brk_on(int line) { return ed.flags && line >= 1 && line <= ed.mcount && ed.flags[line]; }

void sed_brk_toggle(int line)
{
    if (!ed.flags || line < 1 || line > ed.mcount) return;
    ed.flags[line] = !ed.flags[line];
    int e = map_line(line);
    // The editor marker follows only while the editor shows the machine's program unedited and the
    // line is mapped; the flag always changes and is sent.
    if (ed.ready && e >= 0 && ed.mtext && !ed.differs && msg(SCI_GETMODIFY) == 0)
        msg(ed.flags[line] ? SCI_MARKERADD : SCI_MARKERDELETE, (unsigned long)e, 3);
    brk_send();
}

void sed_brk_clear(void)
{
    // Clears every breakpoint and pause condition, removes all breakpoint markers, and sends the
    // empty set.
    for (int n = 0; ed.flags && n <= ed.mcount; n++) ed.flags[n] = 0;
    memset(&ed.when, 0, sizeof ed.when);
    if (ed.ready) msg(SCI_MARKERDELETEALL, 3);
    brk_send();
    later(2, 10);
}

bool sed_mark(int line, bool current)
{
    if (!ed.ready || line < 1) return false;
    // line is a 1-based editor line. current asks for marker 4 (bit 16), the executing arrow,
    // otherwise marker 3 (bit 8), the breakpoint.
    return (msg(SCI_MARKERGET, (unsigned long)(line - 1)) & (current ? 16 : 8)) != 0;
}

void sed_state(const bridge_state_t *s)
{
    ed.snap = s;
    if (!ed.ready || !s) return;
    // A settle held back by sed_program is forced now.
    if (ed.settle_pending) {
        ed.settle_pending = false;
        program_settle(true);
    }
    int first = 0, last = 0;
    if (s->job.running) {
        uint32_t tag = s->job.exec;
        if (tag && (tag >> 21) == (uint32_t)(ed.mid % 2048)) first = (int)(tag & 0x1FFFFF);
        else first = s->job.sb.on ? s->job.sb.next : 0;
        // last is at least first.
        last = first > s->job.line ? first : s->job.line;
    }
    // The editor view scrolls to follow only when first changed.
    if (first != ed.first || last != ed.last) {
        bool moved = first != ed.first;
        ed.first = first, ed.last = last;
        exec_marks(moved);
    }
    if (s->break_count != ed.brk_count) {
        ed.brk_count = s->break_count;
        int e = map_line(s->break_line);
        // A new pause moves the caret to the break line when the editor is shown and in step.
        if (s->break_line > 0 && ed.shown && in_step() && e >= 0) show_line(e, true);
        later(2, 20);
    }
    if ((bool)s->job.running != ed.running || (bool)s->paused != ed.paused) {
        ed.running = s->job.running, ed.paused = s->paused;
        // When a run ends with the last check answered, a new check follows 200 ms later.
        if (!s->job.running && ed.check_ans >= ed.check_req && !ed.check_pending) {
            ed.check_pending = true;
            later(1, 200);
        }
        later(2, 20);
    }
}

void sed_profile(const bridge_profile_t *p)
{
    // Only profiles of the current machine program are taken.
    if (!ed.ready || !p || !p->lines || p->prog != ed.mid || p->max_line < 0) return;
    // The copy holds max_line + 1 entries, indexed by line.
    size_t bytes = sizeof(bridge_pline_t) * ((size_t)p->max_line + 1);
    bridge_pline_t *copy = (bridge_pline_t *)realloc(ed.prof, bytes);
    if (!copy) return;
    memcpy(copy, p->lines, bytes);
    ed.prof = copy;
    ed.prof_count = p->max_line, ed.prof_id = p->prog, ed.prof_total = p->total;
    if (ed.mcache) margins_update();
    // A complete, finished run of the machine's text stores its per-line times in that text's
    // slot, replacing any older times.
    if (p->complete && !p->running && ed.mtext) {
        uint64_t h = text_hash(ed.mtext);
        profile_slot *s = slot_for(h);
        free(s->times);
        double removed = 0;
        for (int i = 1; i <= p->max_line; i++) removed += p->lines[i].removed_mm3;
        float *times = (float *)malloc(sizeof(float) * ((size_t)p->max_line + 1));
        // If the allocation fails, the slot keeps whole-run figures only, with a count of 0.
        for (int i = 0; times && i <= p->max_line; i++) times[i] = p->lines[i].t;
        *s = {h, p->total, removed, times ? p->max_line : 0, times, ++ed.stamps};
        if (ed.comparing) compare_head();
    }
    later(2, 50);
}

void sed_select(int line)
{
    // line is a 1-based machine line; the caret moves only when the editor is shown, the line is
    // mapped, and the caret is not on it already.
    if (!ed.ready || !ed.shown) return;
    int e = map_line(line);
    if (e >= 0 && e != caret()) show_line(e, true);
}

// ---- keys, buttons and notifications --------------------------------------------------------------

namespace {

void focus(bool machine)
{
    auto f = machine ? ed.h.h_focus_machine : ed.h.h_focus_editor;
    if (f) f();
}

void compare_key(void) { compare_open(ed.comparing ? ed.cmp_version : 0); }

// The Ctrl shortcuts; false for a key that has none.
bool ctrl_key(int key, bool shift)
{
    int line = caret();
    // Each case returns true after acting, even when a hook is missing; a Ctrl key without a
    // shortcut returns false.
    switch (key) {
    case '.': fix_apply(line); return true;
    case 'B':
        if (shift) {
            menu_at_caret(0);
        } else {
            brk_toggle_line(line);
        }
        return true;
    case 'D': compare_key(); return true;
    case 'F': box_open(0); return true;
    case 'G':
        if (shift && ed.h.h_generate) ed.h.h_generate();
        else if (!shift && ed.h.h_find_box) ed.h.h_find_box(1, "");
        return true;
    case 'H': box_open(2); return true;
    case 'K': load_text(true); return true;
    case 'O':
        if (shift) sed_optimize();
        else if (ed.h.h_open) ed.h.h_open();
        return true;
    case 'R':
        if (!shift) return false;
        take_machine();
        return true;
    case 'S':
        if (!shift) save_version(i18n_mark("version", "Saved in the editor"), true);
        else if (ed.h.h_save_file) ed.h.h_save_file(ed.name[0] ? ed.name : "program.nc");
        return true;
    default: return false;
    }
}

} // namespace

bool sed_key(int key, int mods, bool editor_focused)
{
    if (!ed.ready) return false;
    bool ctrl = mods & SED_MOD_CTRL, shift = mods & SED_MOD_SHIFT, alt = mods & SED_MOD_ALT;
    // Ctrl+E works from either side: from the editor it moves focus to the machine, and from
    // elsewhere it shows the editor, if allowed, and focuses it.
    if (key == 'E' && ctrl && !shift && !alt) {
        if (editor_focused) {
            focus(true);
            return true;
        }
        if (!ed.allowed) return false;
        if (!ed.shown) {
            ed.shown = true;
            later(2, 10);
        }
        focus(false);
        return true;
    }
    if (!editor_focused) return false;
    sed_user_touch();
    // Alt+Up and Alt+Down step through hunks while comparing, and through findings otherwise.
    if (alt && !ctrl && (key == SED_KEY_DOWN || key == SED_KEY_UP)) {
        if (ed.comparing) diff_step(key == SED_KEY_DOWN);
        else finding_step(key == SED_KEY_DOWN);
        return true;
    }
    if (ctrl && !alt && ctrl_key(key, shift)) return true;
    // Shift+F10 or the menu key opens the caret line's menu; the line is 1-based here.
    if ((key == SED_KEY_F10 && shift && !ctrl && !alt) || key == SED_KEY_MENU) {
        menu_at_caret(caret() + 1);
        return true;
    }
    if (key == SED_KEY_ESC && !ctrl && !alt && ed.comparing) {
        compare_close();
        return true;
    }
    return false;
}

bool sed_send_key(int key, int mods)
{
    if (!ed.ready) return false;
    sed_user_touch();
    static const struct {
        int key, mods;
        unsigned command;
    } keys[] = {
        {SED_KEY_HOME, 0, SCI_VCHOME},
        {SED_KEY_END, 0, SCI_LINEEND},
        {SED_KEY_LEFT, 0, SCI_CHARLEFT},
        {SED_KEY_RIGHT, 0, SCI_CHARRIGHT},
        {SED_KEY_UP, 0, SCI_LINEUP},
        {SED_KEY_DOWN, 0, SCI_LINEDOWN},
        {SED_KEY_HOME, SED_MOD_SHIFT, SCI_VCHOMEEXTEND},
        {SED_KEY_END, SED_MOD_SHIFT, SCI_LINEENDEXTEND},
        {SED_KEY_LEFT, SED_MOD_SHIFT, SCI_CHARLEFTEXTEND},
        {SED_KEY_RIGHT, SED_MOD_SHIFT, SCI_CHARRIGHTEXTEND},
        {SED_KEY_UP, SED_MOD_SHIFT, SCI_LINEUPEXTEND},
        {SED_KEY_DOWN, SED_MOD_SHIFT, SCI_LINEDOWNEXTEND},
        {SED_KEY_HOME, SED_MOD_CTRL, SCI_DOCUMENTSTART},
        {SED_KEY_END, SED_MOD_CTRL, SCI_DOCUMENTEND},
        {SED_KEY_BACKSPACE, 0, SCI_DELETEBACK},
        {SED_KEY_DELETE, 0, SCI_CLEAR},
        {SED_KEY_ENTER, 0, SCI_NEWLINE},
        {SED_KEY_ESC, 0, SCI_CANCEL},
        {'Z', SED_MOD_CTRL, SCI_UNDO},
        {'Y', SED_MOD_CTRL, SCI_REDO},
        {'A', SED_MOD_CTRL, SCI_SELECTALL},
    };
    // The modifiers must match exactly, so Ctrl+Shift+Home matches no entry.
    for (const auto &k : keys)
        if (k.key == key && k.mods == mods) {
            msg(k.command);
            return true;
        }
    return false;
}

void sed_send_char(const char *text)
{
    if (!ed.ready || !text) return;
    sed_user_touch();
    // The text replaces the selection, or is inserted at the caret when nothing is selected.
    msg(SCI_REPLACESEL, 0, (long)text);
}

void sed_button(int button)
{
    if (!ed.ready) return;
    // The button numbers match sed_button_text and sed_button_enabled.
    switch (button) {
    case 0: load_text(true); break;
    case 1: save_version(i18n_mark("version", "Saved in the editor"), true); break;
    case 2: compare_key(); break;
    case 3: brk_toggle_line(caret()); break;
    case 4:
        if (ed.h.h_menu) ed.h.h_menu(0, -1, -1);
        break;
    case 5: sed_optimize(); break;
    case 6:
        if (ed.h.h_generate) ed.h.h_generate();
        break;
    case 7:
        ed.big = !ed.big;
        if (ed.h.h_relayout) ed.h.h_relayout();
        break;
    default: break;
    }
}

const char *sed_button_text(int button)
{
    switch (button) {
    case 0: return i18n_gettext(nullptr, "Load and check Ctrl+K");
    case 1: return i18n_gettext(nullptr, "Save version Ctrl+S");
    case 2: return i18n_gettext(nullptr, "Compare Ctrl+D");
    case 3: return i18n_gettext(nullptr, "Breakpoint Ctrl+B");
    case 4: return i18n_gettext(nullptr, "Pause on ▾");
    case 5: return ed.optimising ? i18n_gettext(nullptr, "Stop optimizing") : i18n_gettext(nullptr, "Optimize");
    case 6: return i18n_gettext(nullptr, "Generate…");
    case 7: return ed.big ? i18n_gettext("editor", "Restore") : i18n_gettext("editor", "Expand");
    default: return "";
    }
}

bool sed_button_enabled(int button)
{
    if (button < 0 || button > 7) return false;
    if (button != 6) return true;
    // Only the generate button is ever disabled, while the host reports a tool busy or, with no
    // way to ask, while any activity runs.
    return ed.h.h_tool_busy ? !ed.h.h_tool_busy() : ed.activity == 0;
}

bool sed_notify(const sed_notification_t *n)
{
    if (!ed.ready || !n || (n->view != 0 && n->view != 1)) return false;
    bool editor = n->view == 0;
    switch (n->code) {
    case SCN_STYLENEEDED: style_needed(n->view, n->position); return true;
    case SCN_SAVEPOINTREACHED:
    case SCN_SAVEPOINTLEFT:
        if (editor) later(2, 10);
        return true;
    case SCN_UPDATEUI: {
        if (!editor) return true;
        // An updated value of 0 counts as every kind of update.
        int u = n->updated ? n->updated : ~0;
        if (u & (SC_UPDATE_CONTENT | SC_UPDATE_SELECTION)) later(2, 60);
        if (ed.comparing && (u & SC_UPDATE_V_SCROLL)) sync_scroll();
        return true;
    }
    case SCN_MODIFIED:
        // Only insertions and deletions in the editor shift the map and schedule a check. The
        // check is delayed 400 ms so typing does not send one per key.
        if (!editor || !(n->modification & (SC_MOD_INSERTTEXT | SC_MOD_DELETETEXT))) return true;
        map_shift(n->position, n->lines_added);
        ed.revision++;
        ed.check_pending = true;
        later(1, 400);
        later(2, 80);
        return true;
    case SCN_MARGINCLICK: {
        if (!editor) return true;
        int p = (int)msg(SCI_LINEFROMPOSITION, (unsigned long)n->position);
        // A click in the symbol margin toggles a breakpoint; a click in another margin moves the
        // caret there.
        if (n->margin == 1) brk_toggle_line(p);
        else show_line(p, true);
        return true;
    }
    case SCN_MARGINRIGHTCLICK:
        if (editor && ed.h.h_menu)
            ed.h.h_menu((int)msg(SCI_LINEFROMPOSITION, (unsigned long)n->position) + 1, -1, -1);
        return true;
    default: return false;
    }
}

void sed_lint(const lint_report_t *r)
{
    if (ed.ready && r) lint_take(r);
}

bool sed_has_finding(int line, const char *rule)
{
    long n = ed.ready ? line_count(0) : 0;
    for (int i = 0; i < ed.findings; i++) {
        const lint_finding_t &f = ed.found[i];
        // A line of 0 or less matches findings on any line, and a null rule any rule.
        if (line > 0 && (!ed.ready || finding_line(f, n) != line - 1)) continue;
        if (rule && strcmp(f.rule, rule)) continue;
        return true;
    }
    return false;
}

const char *sed_compare_head(void) { return ed.comparing ? ed.head : ""; }

int sed_menu(int line, sed_item_t *items, int capacity)
{
    // A line of 0 or less gives the pause-conditions menu; a larger line than the editor has gives
    // no items.
    if (!ed.ready || !items || capacity <= 0 || line > line_count(0)) return 0;
    item_list m{items, capacity, 0};
    if (line <= 0) when_items(&m, 0);
    else line_menu(&m, line);
    return m.n;
}

void sed_line_command(int line, int id)
{
    if (!ed.ready) return;
    if (line < 1) {
        // Without a line, only pause-condition ids act.
        if (id > 99) when_do(id);
        return;
    }
    if (line > line_count(0)) return;
    int L = line - 1;
    if (id == 1) brk_toggle_line(L);
    else if (id == 2) {
        // "Run to line" sets a breakpoint on the line when it has none, then starts.
        if (!(msg(SCI_MARKERGET, (unsigned long)L) & 8)) brk_toggle_line(L);
        start();
    } else if (id == 3) start_from(line, true);
    else if (id == 4) fix_apply(L);
    else if (id == 99) {
        sed_brk_clear();
        note(i18n_gettext(nullptr, "Breakpoints and pause conditions all cleared"));
    } else if (id > 99) when_do(id);
}

int sed_listing_menu(int line, sed_item_t *items, int capacity)
{
    // Listing lines are machine lines, so breakpoints go straight to flags and start_from does not
    // load the editor.
    if (!items || capacity <= 0 || line < 1 || line > ed.mcount) return 0;
    item_list m{items, capacity, 0};
    char t[320];
    tr_snprintf(t, sizeof t,
                sed_brk_on(line) ? i18n_gettext(nullptr, "Remove the breakpoint on line %d")
                                 : i18n_gettext(nullptr, "Set a breakpoint on line %d"),
                line);
    item_add(&m, 1, 0, true, false, t);
    tr_snprintf(t, sizeof t,
                i18n_gettext(nullptr, "Run to line %d (stops the simulation's time, the machine's motion stays the "
                                      "same)"),
                line);
    item_add(&m, 2, 0, powered(), false, t);
    tr_snprintf(t, sizeof t, i18n_gettext(nullptr, "Start from line %d (makes a start block and loads it)…"), line);
    item_add(&m, 3, 0, powered() && !machine_running(), false, t);
    bool any = when_any();
    // "Clear all" is offered only while a breakpoint or condition is set.
    for (int n = 1; ed.flags && n <= ed.mcount && !any; n++) any = ed.flags[n];
    if (any) {
        item_add(&m, 0, 0, true, false, "");
        item_add(&m, 4, 0, true, false, i18n_gettext(nullptr, "Clear all breakpoints"));
    }
    return m.n;
}

void sed_listing_command(int line, int id)
{
    if (line < 1 || line > ed.mcount) return;
    if (id == 1) {
        sed_brk_toggle(line);
        if (sed_brk_on(line))
            note(i18n_gettext(nullptr, "Breakpoint on line %d: the simulation stops when the run gets there (the "
                                       "machine's motion is unchanged), F5 continues"),
                 line);
        else note(i18n_gettext(nullptr, "Breakpoint on line %d removed"), line);
    } else if (id == 2) {
        if (!sed_brk_on(line)) sed_brk_toggle(line);
        start();
    } else if (id == 3) start_from(line, false);
    else if (id == 4) {
        sed_brk_clear();
        note(i18n_gettext(nullptr, "Breakpoints and pause conditions all cleared"));
    }
}

const char *sed_restart_question(bool title)
{
    if (title) return i18n_gettext(nullptr, "Start from this line");
    return i18n_gettext(nullptr,
                        "Start from this line: a start block is made from the program's state before this line "
                        "(units, coordinate system, tool, spindle and coolant, a move to the start at a safe height, "
                        "then down), the program from this line on follows, and it is loaded into the window (not "
                        "started).\n\nThe original program stays in its file. Run it in the twin with the workpiece "
                        "as already cut first, then on the real machine.");
}

const char *sed_box_cue(int kind, bool replacing)
{
    // The cue follows the box: replacing, go to line (kind 1), find (kind 2), or the general find
    // box.
    if (replacing) return i18n_gettext(nullptr, "Replace with (Enter: this one and on, Ctrl+Enter: all)");
    if (kind == 1) return i18n_gettext(nullptr, "Go to line number (Enter)");
    if (kind == 2) return i18n_gettext(nullptr, "Find (Enter: the next one, Shift+Enter: the one before)");
    return i18n_gettext(nullptr, "Find (Ctrl+F, Enter: next) · Go to line: Ctrl+G");
}

bool sed_find(const char *text, bool forward)
{
    if (!ed.ready || !text) return false;
    sed_user_touch();
    // forward true searches down; a miss notes the text.
    if (find(text, !forward)) return true;
    not_found(text);
    return false;
}

int sed_replace(const char *text, const char *replacement, bool all)
{
    if (!ed.ready || !text) return 0;
    sed_user_touch();
    // A null replacement deletes the matches.
    const char *with = replacement ? replacement : "";
    return all ? replace_all(text, with) : replace_one(text, with);
}

bool sed_goto(int line)
{
    if (!ed.ready) return false;
    long n = line_count(0);
    // A line outside 1 to the line count is refused with a note giving the range.
    if (line >= 1 && line <= n) {
        sed_user_touch();
        show_line(line - 1, true);
        return true;
    }
    char number[16];
    snprintf(number, sizeof number, "%d", line);
    note(i18n_gettext(nullptr, "There is no line %s (1 to %d)"), number, (int)n);
    return false;
}
void sed_optimize(void)
{
    if (!ed.ready) return;
    // A second press while optimizing cancels through the host instead of starting again.
    if (ed.optimising) {
        if (ed.h.h_tool_cancel) ed.h.h_tool_cancel();
        note(i18n_gettext(nullptr, "Optimization stopped"));
        return;
    }
    // Any running tool blocks a new optimization; the note names the running tool from activity.
    if (ed.h.h_tool_busy ? ed.h.h_tool_busy() : ed.activity != 0) {
        note(ed.activity == 1   ? i18n_gettext(nullptr, "The optimization is still running: wait for it to finish")
             : ed.activity == 2 ? i18n_gettext(nullptr, "The generation is still running: wait for it to finish")
                                : i18n_gettext(nullptr, "The call before is still running: wait for it to finish"));
        return;
    }
    jb_buf setup{};
    // Without a setup the optimiser has no workpiece to run against, so nothing is sent.
    if (!sed_setup_json(ed.snap, &setup) || !setup.text) {
        jb_free(&setup);
        note(i18n_gettext(nullptr, "No workpiece: set up a blank first (or load an example) — the optimizer tries the "
                                   "original and the optimized program in the same setup"));
        return;
    }
    char *t = sci_text();
    if (!t || !*t) {
        free(t);
        jb_free(&setup);
        note(i18n_gettext(nullptr, "The editor is empty: nothing to optimize"));
        return;
    }
    if (!ed.name[0]) snprintf(ed.name, sizeof ed.name, "%s", i18n_gettext(nullptr, "untitled.nc"));
    // The text is saved as a version first, which the result is later compared against.
    save_version(i18n_mark("version", "Before optimizing"), false);
    jb_buf args{};
    jb_puts(&args, "{\"gcode\":");
    jb_str(&args, t);
    jb_puts(&args, ",\"name\":");
    jb_str(&args, ed.name);
    jb_puts(&args, ",\"budget_s\":5,\"setup\":");
    jb_puts(&args, setup.text);
    jb_puts(&args, "}");
    jb_free(&setup);
    sent_drop();
    // ed.sent takes ownership of t, and sent_drop frees it when the result comes or the start
    // fails.
    ed.sent = t;
    snprintf(ed.sent_name, sizeof ed.sent_name, "%s", ed.name);
    bool started = args.text && ed.h.h_optimize && ed.h.h_optimize(t, ed.sent_name, args.text);
    jb_free(&args);
    if (!started) {
        sent_drop();
        note(i18n_gettext(nullptr, "The optimization did not start (the twin's tools would not start)"));
        return;
    }
    // Optimizing is marked only once the host started the call.
    ed.optimising = true;
    ed.activity = 1;
    status_update();
    if (ed.h.h_relayout) ed.h.h_relayout();
}

void sed_optimize_done(const char *result, const char *error)
{
    json_node *r = result ? json_parse(result, nullptr, 0) : nullptr;
    ed.optimising = false;
    ed.activity = 0;
    if (ed.ready) {
        status_update();
        if (ed.h.h_relayout) ed.h.h_relayout();
    }
    ed.optimisations++;
    ed.opt_taken = false;
    ed.t_before = ed.t_after = 0;
    json_node *sc = json_get(r, "structuredContent");
    // A missing result, an error flag, or a result without "before" counts as failed.
    if (!r || json_flag(json_get(r, "isError"), false) || !json_get(sc, "before")) optimize_failed(r, error);
    else optimize_take(sc);
    json_free(r);
    // The sent text is freed after the result has been compared with the editor.
    sent_drop();
}

void sed_tool_note(int activity)
{
    // activity is stored even before sed_init, so the first status sees it.
    ed.activity = activity;
    if (!ed.ready) return;
    status_update();
    if (ed.h.h_relayout) ed.h.h_relayout();
}

bool sed_setup_json(const bridge_state_t *s, jb_buf *b)
{
    if (!s || !b) return false;
    // The setup's place text must parse as a JSON object; otherwise no setup is written.
    json_node *spec = json_parse(s->setup.place, nullptr, 0);
    if (!spec || spec->kind != JSON_OBJECT) {
        json_free(spec);
        return false;
    }
    jb_puts(b, "{\"spec\":");
    jb_json(b, spec);
    json_free(spec);
    jb_puts(b, ",\"tool\":");
    jb_str(b, s->tool_spec);
    json_node *tools = json_parse(s->job.tools, nullptr, 0);
    // The job's tool table is added only when it is a non-empty object.
    if (tools && tools->kind == JSON_OBJECT && tools->count) {
        jb_puts(b, ",\"tools\":");
        jb_json(b, tools);
    }
    json_free(tools);
    // The G54 offsets are written only when the active coordinate system index is 0.
    if (s->ctl.wcs == 0)
        jb_putf(b, ",\"g54\":[%.4f,%.4f,%.4f]", s->ctl.wcs_off[0], s->ctl.wcs_off[1], s->ctl.wcs_off[2]);
    if (s->part_path[0]) {
        jb_puts(b, ",\"part\":");
        jb_str(b, s->part_path);
    }
    jb_puts(b, "}");
    return true;
}

void sed_info(sed_info_t *out)
{
    if (!out) return;
    memset(out, 0, sizeof *out);
    if (!ed.ready) return;
    // Reported as shown only while also allowed.
    out->shown = ed.shown && ed.allowed;
    out->modified = msg(SCI_GETMODIFY) != 0;
    out->in_step = in_step();
    out->differs = ed.differs;
    out->comparing = ed.comparing;
    // A check counts as done when one was sent, none is scheduled, and the last one was answered.
    out->check_done = !ed.check_pending && ed.check_req > 0 && ed.check_ans >= ed.check_req;
    out->caret_line = caret() + 1;
    out->errors = ed.errors, out->warnings = ed.warnings, out->notes = ed.notes;
    int e = ed.first > 0 ? map_line(ed.first) : -1;
    // current_line is the editor line, 1-based, holding the executing machine line, or 0.
    out->current_line = e >= 0 ? e + 1 : 0;
    out->version = ed.version;
    if (ed.comparing) {
        out->compared_version = ed.cmp_version;
        out->hunks = ed.nhunks, out->changed = ed.changed, out->added = ed.added, out->removed = ed.removed;
        out->fs_only = ed.fs_changes;
        const profile_slot *l = slot_of(ed.cmp_text);
        char *t = sci_text();
        const profile_slot *r = slot_of(t);
        free(t);
        out->left_time = l ? l->time : 0;
        out->right_time = r ? r->time : 0;
        // The changed-lines times come from the same slots the compare header reads.
        out->left_changed = hunk_time(l, 0);
        out->right_changed = hunk_time(r, 1);
    }
    out->optimisations = ed.optimisations;
    out->optimised_taken = ed.opt_taken;
    out->time_before = ed.t_before, out->time_after = ed.t_after;
    snprintf(out->verdict, sizeof out->verdict, "%s", ed.verdict);
}

const char *sed_status(void)
{
    // The status is rebuilt before it is returned.
    status_update();
    return ed.status;
}

#ifdef KR5_SED_TEST
void sed_test_reset(void)
{
    free_program();
    free(ed.prof);
    free(ed.sbuf);
    free(ed.found);
    free(ed.cmp_text);
    free(ed.sent);
    split_drop();
    for (auto &s : ed.slots) free(s.times);
    // Each owned buffer is freed before the whole state is zeroed.
    memset(&ed, 0, sizeof ed);
}

sed_test_view sed_test_peek(void)
{
    return {ed.ready, ed.shown,   ed.differs, ed.settle_pending, ed.check_pending, ed.version, ed.mid,
            ed.mcount, ed.first, ed.last,   ed.revision,     ed.name,         ed.map,          ed.flags,
            ed.note};
}

bool sed_test_load(bool announce) { return ed.ready && load_text(announce); }
void sed_test_save(void)
{
    if (ed.ready) save_version(i18n_mark("version", "Saved in the editor"), true);
}
void sed_test_brk_line(int editor_line)
{
    if (ed.ready) brk_toggle_line(editor_line);
}
void sed_test_when_do(int id) { when_do(id); }
void sed_test_style(int view, long position)
{
    if (ed.ready) style_needed(view, position);
}
void sed_test_margins(void)
{
    if (ed.ready) margins_update();
}
void sed_test_run_note(const char *text, double time, double removed) { run_note(text, time, removed); }
int sed_test_slot(const char *text, unsigned *stamp)
{
    uint64_t h = text_hash(text);
    // Returns the slot index holding this text and its stamp, or -1.
    for (int i = 0; i < profile_slots; i++)
        if (ed.slots[i].stamp && ed.slots[i].hash == h) {
            if (stamp) *stamp = ed.slots[i].stamp;
            return i;
        }
    return -1;
}
const char *sed_test_version_when(int version) { return version_when(version); }
int sed_test_when_items(sed_item_t *items, int capacity, int level)
{
    item_list m{items, capacity, 0};
    when_items(&m, level);
    return m.n;
}
void sed_test_modified(long position, int lines_added) { map_shift(position, lines_added); }
void sed_test_compare(int version)
{
    if (ed.ready) compare_open(version);
}
void sed_test_compare_close(void)
{
    if (ed.ready) compare_close();
}
void sed_test_step(bool down)
{
    if (!ed.ready) return;
    if (ed.comparing) diff_step(down);
    else finding_step(down);
}
void sed_test_sync(void)
{
    if (ed.ready) sync_scroll();
}
void sed_test_fix(int editor_line)
{
    if (ed.ready) fix_apply(editor_line);
}
void sed_test_box(int kind)
{
    if (ed.ready) box_open(kind);
}
void sed_test_menu_at_caret(int line)
{
    if (ed.ready) menu_at_caret(line);
}
int sed_test_request(void) { return ed.check_req; }
int sed_test_hunks(void) { return ed.nhunks; }
void sed_test_compare_diff(const char *editor_text)
{
    if (ed.ready && editor_text) compare_diff(editor_text);
}
#endif
