// The set-up model: the draft blank beside the set-up in force, the page's fields read and
// written with exact millimetre values behind them, the buttons that may act, the information
// text, the commands to the twin and the set-up files. The draft follows the twin's set-up
// until the user edits it; then it is kept until it is set up or reverted.
#include "studio_setup/studio_setup_int.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock/tool_std.h"
#include "ui/bridge.h"

// Keeps a draft workpiece setup beside the one the twin has confirmed and turns both into the
// panel the page shows. ss_update copies each twin state into ss_st, and su_sync follows a new
// setup version, making the draft equal to it unless the user has edited it (dirty) or is
// dragging. Setters read the panel's texts back into the draft through su_edited. ss_draft_changed
// then rebuilds the geometry and decides whether the draft differs. ss_panel_done recomputes
// labels, buttons and information text, bumping rev only when the panel really changed, and the
// buttons and file calls send the draft as JSON commands over the bridge or write it to setup
// files.
ss_model_t su;
// The panel the page reads. ss_panel_done rebuilds it and bumps rev.
ss_panel_t ss_pan;
// Forces the next ss_panel_done to bump rev even when nothing changed; it is cleared there.
bool ss_pan_force;
// The exact millimetres behind each length field, and the text written for them, so text the user
// has not touched reads back exactly.
ss_fmm_t ss_fmm[SS_FIELDS];
// A material name the user typed and the material key it was typed for. The name is sent as
// material_as only while the draft uses that key.
char ss_typed_code[24], ss_typed_name[48];
// The last file error. It is shown with attention in the info text until the next edit or
// successful load.
char ss_file_err[300];
// A copy of the latest twin state from ss_update. ss_have turns true with the first one and gates
// everything that reads it.
bridge_state_t ss_st;
bool ss_have;
const scene_t *ss_sc;

// The panel as last published, compared bytewise to decide whether rev moves.
static ss_panel_t su_pan_seen;
// Starts at -1, so the first ss_refresh always runs.
static int32_t su_seen_loc = -1;
static void (*su_log_fn)(const char *line);

// ---- tables -------------------------------------------------------------------------------------

struct su_shape_t {
    const char *name;
    const char *dims[3];
    double defaults[3];
};

// Indexed by setup kind: draft.kind and the panel's shape number are the same index. A nullptr
// dimension hides the third field. The defaults in mm replace the sizes when the shape changes;
// the STL row's zeros are not used that way, since its sizes come from the file.
static const su_shape_t su_shapes[SS_SHAPES] = {
    {i18n_mark("shape", "Block"),
     {i18n_mark("dimension", "Length L"), i18n_mark("dimension", "Width W"), i18n_mark("dimension", "Height H")},
     {60, 40, 20}},
    {i18n_mark("shape", "Round bar (upright)"),
     {i18n_mark("dimension", "Diameter D"), i18n_mark("dimension", "Height H"), nullptr},
     {40, 30, 0}},
    {i18n_mark("shape", "Tube (upright)"),
     {i18n_mark("dimension", "Outer Ø"), i18n_mark("dimension", "Inner Ø"), i18n_mark("dimension", "Height H")},
     {40, 30, 30}},
    {i18n_mark("shape", "Hex bar (upright)"),
     {i18n_mark("dimension", "Across flats S"), i18n_mark("dimension", "Height H"), nullptr},
     {30, 30, 0}},
    {i18n_mark("shape", "Round bar (lying)"),
     {i18n_mark("dimension", "Diameter D"), i18n_mark("dimension", "Length L"), nullptr},
     {25, 80, 0}},
    {i18n_mark("shape", "STL file (import the shape)…"),
     {i18n_mark("dimension", "Size L"), i18n_mark("dimension", "Size W"), i18n_mark("dimension", "Size H")},
     {0, 0, 0}},
};

struct su_fixture_t {
    const char *name;
    int32_t fixture;
    char sides;
};

// Three rows share SETUP_CLAMPS and differ only in sides, so finding a row for a draft must
// compare sides for clamps. Every other fixture has one row, with sides 'u'.
static const su_fixture_t su_fixtures[SS_FIXTURES] = {
    {i18n_mark("fixture", "Clamps · both ends"), SETUP_CLAMPS, 'u'},
    {i18n_mark("fixture", "Clamps · both sides"), SETUP_CLAMPS, 'v'},
    {i18n_mark("fixture", "Clamps · four sides"), SETUP_CLAMPS, 'a'},
    {i18n_mark("fixture", "Vise"), SETUP_VISE, 'u'},
    {i18n_mark("fixture", "V-block (a bar lying down)"), SETUP_VBLOCK, 'u'},
    {i18n_mark("fixture", "Double-sided tape"), SETUP_TAPE, 'u'},
    {i18n_mark("fixture", "Not fixed (just placed)"), SETUP_NONE, 'u'},
    {i18n_mark("fixture", "Ideally fixed (for scripts)"), SETUP_FIXED, 'u'},
};

static const char *const su_btn_names[SS_BUTTONS] = {
    i18n_mark("button", "Place"),        i18n_mark("button", "Move here"),    i18n_mark("button", "Flip"),
    i18n_mark("button", "Remove"),       i18n_mark("button", "Revert"),       i18n_mark("button", "Save setup…"),
    i18n_mark("button", "Open setup…"), i18n_mark("button", "Export workpiece…"),
};

// A null context looks the text up without one.
static const struct {
    const char *context, *text;
} su_labels[] = {
    {nullptr, i18n_mark("", "Shape")},
    {nullptr, i18n_mark("", "Material")},
    {nullptr, i18n_mark("", "Fixture")},
    {nullptr, i18n_mark("", "Tool")},
    {"card", i18n_mark("card", "Tool and tool setter")},
    {"button", i18n_mark("button", "Change tool")},
    {"card", i18n_mark("card", "Part comparison")},
    {"button", i18n_mark("button", "Part STL (compare)…")},
    {"button", i18n_mark("button", "Stop comparing")},
    {"button", i18n_mark("button", "Arrange workpiece")},
};

// Block, tube and STL carry three sizes and the other shapes two, matching the non-null dims in
// su_shapes.
static int su_size_count(uint32_t shape) { return shape == SETUP_BLOCK || shape == SETUP_TUBE || shape == SETUP_STL ? 3 : 2; }

// ---- small helpers ------------------------------------------------------------------------------

void ss_copy(char *dst, size_t size, const char *src)
{
    // A zero size writes nothing, not even a terminator; a null source gives an empty string.
    if (!size) return;
    size_t n = src ? strlen(src) : 0;
    // When the source does not fit, the cut moves back off UTF-8 continuation bytes so no
    // character is split. For example, "abé" (a, b, C3, A9) into 4 bytes first stops at 3, finds
    // A9 there, and copies only "ab".
    if (n >= size) {
        n = size - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;   // not inside a character
    }
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

void ss_log(const char *fmt, ...)
{
    // Without a log callback nothing is formatted.
    if (!su_log_fn) return;
    char line[1400];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    su_log_fn(line);
}

void ss_on_log(void (*fn)(const char *line)) { su_log_fn = fn; }

static const char *su_base_name(const char *path)
{
    // Both separators count, so Windows and POSIX paths give the file name; a path without either
    // is returned whole.
    const char *b = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

int ss_place_text(const setup_spec_t *spec, char *buf, size_t size)
{
    setup_spec_t plain = *spec;
    // material_as is cleared so the text compares and saves only the setup itself, not a typed
    // material name.
    plain.material_as[0] = 0;
    return setup_format(&plain, "place", buf, size);
}

static bool su_same_place(const setup_spec_t *a, const setup_spec_t *b)
{
    char ta[1100], tb[1100];
    ss_place_text(a, ta, sizeof ta);
    ss_place_text(b, tb, sizeof tb);
    // Two specs are equal when their formatted place texts match, so anything setup_format does
    // not write never counts as a change.
    return !strcmp(ta, tb);
}

// Needs a twin state, the twin's permission and no replay in progress.
bool ss_may_set_up(void) { return ss_have && ss_st.setup.allowed && !ss_st.play.replay; }

static int su_material_index(const char *key)
{
    // A key that is no longer in the material list gives -1.
    int n = ss_materials();
    for (int i = 0; i < n; i++)
        if (!strcmp(setup_material_at(i)->key, key)) return i;
    return -1;
}

// ---- draft and fields ---------------------------------------------------------------------------

// Leaves a text that already reads as exactly this value as the user typed it.
static void su_set_num(int field, double value)
{
    char *text = ss_pan.fields[field].text;
    double v;
    // Fields 0 to 5 are lengths in the display unit; field 6 is the angle in degrees.
    if (text[0] && loc_number(text, field < 6 ? q_sym(0) : "°", &v) && v == value) return;
    // %.6g keeps six significant digits. Values closer to zero than 5e-7 print as "0", not as a
    // tiny float remainder or "-0".
    snprintf(text, sizeof ss_pan.fields[field].text, "%.6g", std::fabs(value) < 5e-7 ? 0.0 : value);
}

static void su_set_len(int field, double mm)
{
    // The text is in the display unit while the exact millimetres are kept. For example, 10 mm
    // shown in inches reads "0.393701", which parses back to about 10.000001 mm, so su_read_len
    // returns the kept 10 while the text is untouched.
    su_set_num(field, q_to(0, mm));
    ss_fmm[field].mm = mm;
    ss_copy(ss_fmm[field].text, sizeof ss_fmm[field].text, ss_pan.fields[field].text);
    ss_fmm[field].valid = true;
}

void ss_fill_panel(void)
{
    const setup_spec_t &d = su.draft;
    // An unknown kind shows the first shape rather than indexing past the table.
    ss_pan.shape = d.kind < SS_SHAPES ? (int32_t)d.kind : 0;
    int m = su_material_index(d.material);
    // With an unknown material the previous selection stays.
    if (m >= 0) ss_pan.material = m;
    for (int k = 0; k < su_size_count(d.kind); k++) su_set_len(k, d.size[k]);
    ss_pan.fixture = 0;
    // The first matching row wins; with no match, row 0 stays selected.
    for (int r = 0; r < SS_FIXTURES; r++)
        if (su_fixtures[r].fixture == d.fixture && (d.fixture != SETUP_CLAMPS || su_fixtures[r].sides == d.sides)) {
            ss_pan.fixture = r;
            break;
        }
    // Fields 3 to 6 are the height above the jaws, the X and Y position, and the angle.
    su_set_len(3, d.protrude);
    su_set_len(4, d.at[0]);
    su_set_len(5, d.at[1]);
    su_set_num(6, d.angle);
}

// The exact value behind an untouched field, else what the text reads as; else unchanged.
static void su_read_len(int field, double *value)
{
    const ss_fmm_t &f = ss_fmm[field];
    double v;
    // Text that does not parse leaves the value as it was, so a half-typed number never changes
    // the draft.
    if (f.valid && !strcmp(f.text, ss_pan.fields[field].text))
        *value = f.mm;
    else if (q_parse(0, ss_pan.fields[field].text, &v))
        *value = v;
}

static void su_read_panel(void)
{
    setup_spec_t &d = su.draft;
    // A new shape other than STL resets the draft: the STL path is dropped and the sizes take the
    // shape's defaults. The rest of the panel is refilled from the draft instead of being read, so
    // only the shape change counts.
    if (ss_pan.shape >= 0 && ss_pan.shape < SETUP_STL && (uint32_t)ss_pan.shape != d.kind) {
        d.kind = (uint32_t)ss_pan.shape;
        d.path[0] = 0;
        memcpy(d.size, su_shapes[d.kind].defaults, sizeof d.size);
        // SETUP_ROD keeps a vise but turns any other fixture into a V-block. Moving to any other
        // shape turns a V-block into clamps.
        if (d.kind == SETUP_ROD) {
            if (d.fixture != SETUP_VISE) d.fixture = SETUP_VBLOCK;
        } else if (d.fixture == SETUP_VBLOCK) {
            d.fixture = SETUP_CLAMPS;
        }
        ss_fill_panel();
        return;
    }
    if (ss_pan.material >= 0 && ss_pan.material < ss_materials())
        ss_copy(d.material, sizeof d.material, setup_material_at(ss_pan.material)->key);
    // STL sizes are read-only and come from the file, so they are not read back.
    if (d.kind != SETUP_STL)
        for (int k = 0; k < su_size_count(d.kind); k++) su_read_len(k, &d.size[k]);
    if (ss_pan.fixture >= 0 && ss_pan.fixture < SS_FIXTURES) {
        d.fixture = su_fixtures[ss_pan.fixture].fixture;
        d.sides = su_fixtures[ss_pan.fixture].sides;
    }
    su_read_len(3, &d.protrude);
    su_read_len(4, &d.at[0]);
    su_read_len(5, &d.at[1]);
    double a;
    // The angle is taken only when it parses; otherwise the old angle stays.
    if (loc_number(ss_pan.fields[6].text, "°", &a)) d.angle = a;
}

void ss_draft_changed(bool edit)
{
    setup_build_ctx_t ctx = {};
    // Spindle checks run only once a twin state is known. The tool position is taken from the
    // machine position together with its tip offset.
    ctx.check_spindle = ss_have;
    memcpy(ctx.tool, ss_st.mpos, sizeof ctx.tool);
    ctx.tip_offset = ss_st.tool_offset;
    // A user edit clears the last file error.
    if (edit) ss_file_err[0] = 0;
    su.build = setup_geom_t{};
    // A failed build is marked unbuilt, so Place stays disabled and the info shows the refusal.
    if (!setup_build(&su.draft, &ctx, &su.build)) su.build.built = 0;
    // Changed holds when nothing is on the table, or when the draft's place text differs from the
    // confirmed one.
    su.changed = !su.have_confirmed || !su_same_place(&su.draft, &su.confirmed);
    // Only non-edits refill the fields, so text the user is typing is never rewritten under them.
    if (!edit) ss_fill_panel();
    ss_ghost_rebuild();
}

void ss_refresh(void)
{
    // Runs once per change of loc_serial. Refilling rewrites the fields in the new unit, and
    // su_set_num leaves any text that still means the same value.
    int32_t serial = loc_serial();
    if (serial == su_seen_loc) return;
    su_seen_loc = serial;
    if (ss_have) ss_fill_panel();
    ss_panel_done();
}

static void su_take_confirmed(void)
{
    su.draft = su.confirmed;
    su.draft.material_as[0] = 0;   // what the user typed is the model's own note
}

static void su_sync(void)
{
    // Work is done only on the first call and when the twin's setup version moves on.
    if (su.synced && ss_st.setup.version == su.seen_version) return;
    su.synced = true;
    su.seen_version = ss_st.setup.version;
    setup_spec_t spec;
    char op[16], msg[300];
    // An empty or unparsable place means nothing is confirmed on the table.
    if (ss_st.setup.place[0] && setup_parse(ss_st.setup.place, &spec, op, sizeof op, msg, sizeof msg)) {
        su.confirmed = spec;
        su.have_confirmed = true;
        su.pose_valid = false;
        setup_build_ctx_t ctx = {};
        // The pose is built without checks, since the twin already holds this setup. It stores X,
        // Y, angle and bottom.
        ctx.skip_checks = 1;
        setup_geom_t g = {};
        if (setup_build(&su.confirmed, &ctx, &g) && g.built) {
            su.pose[0] = g.at[0], su.pose[1] = g.at[1], su.pose[2] = g.angle, su.pose[3] = g.bottom;
            su.pose_valid = true;
        }
        // An edited draft survives a new twin setup while it still differs. Once the twin holds
        // the same place, e.g. after Place, the draft no longer counts as edited.
        if (su.dirty) {
            if (!su_same_place(&su.draft, &su.confirmed)) {
                ss_draft_changed(false);
                return;
            }
            su.dirty = false;
        }
    } else {
        su.have_confirmed = su.pose_valid = false;
        // With nothing confirmed, an edited draft is kept as it is.
        if (su.dirty) {
            ss_draft_changed(false);
            return;
        }
    }
    // While dragging, the draft is left to the drag. Otherwise it follows the confirmed setup, or
    // takes the default once when it has no material yet.
    if (!su.drag) {
        if (su.have_confirmed)
            su_take_confirmed();
        else if (!su.draft.material[0])
            setup_default(&su.draft);
    }
    ss_draft_changed(false);
}

void ss_update(const bridge_state_t *s)
{
    if (!s) return;
    // The state is copied, so later calls need not keep the caller's pointer.
    ss_st = *s;
    ss_have = true;
    // Order matters: refresh first fills the fields for a new locale, then su_sync may replace the
    // draft, and ss_panel_done publishes the result.
    ss_refresh();
    su_sync();
    ss_panel_done();
}

// ---- the view record ----------------------------------------------------------------------------

static void su_info_add(const char *piece)
{
    size_t n = strlen(ss_pan.info);
    // Once the buffer is full, further pieces are dropped; ss_copy cuts the last one at a
    // character boundary.
    if (n >= sizeof ss_pan.info - 1) return;
    ss_copy(ss_pan.info + n, sizeof ss_pan.info - n, piece);
}

static void su_info_fmt(bool attention, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void su_info_fmt(bool attention, const char *fmt, ...)
{
    char piece[4000];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    su_info_add(piece);
    // Any attention piece marks the whole info text as a warning.
    if (attention) ss_pan.info_warns = true;
}

static void su_info_line(const char *text)
{
    if (text && text[0]) su_info_fmt(false, "%s\n", text);
}

static void su_info_table(void)
{
    const bridge_state_t &s = ss_st;
    if (su.have_confirmed) {
        // A material key the library does not know is shown as "?".
        const char *shown = setup_material(su.confirmed.material) ? ss_material_shown(su.confirmed.material) : "?";
        char mass[64];
        // The twin's mass is in grams. In imperial it is shown in ounces, e.g. 500 g gives 17.64
        // oz.
        if (q_imperial())
            snprintf(mass, sizeof mass, "%.2f %s", s.setup.mass * 0.0352739619, i18n_gettext("unit", "oz"));
        else
            snprintf(mass, sizeof mass, "%.0f %s", s.setup.mass, i18n_gettext("unit", "g"));
        su_info_fmt(false, i18n_gettext(nullptr, "On the table: %s, %s. %s\n"), shown, mass, s.setup.description);
    } else {
        su_info_add(i18n_gettext(nullptr, "No workpiece on the table.\n"));
    }
    if (ss_file_err[0]) su_info_fmt(true, "%s\n", ss_file_err);
}

static void su_info_draft(void)
{
    // The draft is described only when it is both edited and different; otherwise the twin's own
    // warning is shown.
    if (su.changed && su.dirty) {
        if (su.build.built)
            su_info_fmt(false, i18n_gettext(nullptr, "To set up: %s\n"), su.build.description);
        else
            su_info_fmt(true, i18n_gettext(nullptr, "It cannot be set up like this: %s\n"), su.build.refusal);
        su_info_line(su.build.warning);
    } else {
        su_info_line(ss_st.setup.warning);
    }
}

static void su_info_holding(void)
{
    const bridge_state_t &s = ss_st;
    // Slips take precedence over the margin note. The distance is the length of the X and Y slip,
    // e.g. 3 and 4 mm give 5 mm.
    if (s.setup.slips > 0) {
        unsigned n = (unsigned)s.setup.slips;
        const char *f = i18n_ngettext(nullptr,
                                      "The workpiece slipped in the fixture %u time, by %s: the sizes cut so far are "
                                      "wrong\n",
                                      "The workpiece slipped in the fixture %u times, by %s: the sizes cut so far are "
                                      "wrong\n",
                                      n);
        su_info_fmt(true, f, n, Q(0, 1, std::hypot(s.setup.slip[0], s.setup.slip[1])));
    } else if (su.have_confirmed && s.setup.margin[0] > 0 && s.setup.margin[1] > s.setup.margin[0]) {
        su_info_fmt(true,
                    i18n_gettext(nullptr, "The holding margin is only %.1f× (holding force / peak cutting force, ≥ "
                                          "%.0f advised)\n"),
                    s.setup.margin[0], s.setup.margin[1]);
    }
    if (!s.setup.allowed)
        su_info_fmt(false, i18n_gettext(nullptr, "No setting up now: %s\n"), s.setup.why);
    else
        su_info_line(s.setup.msg);
    // A refused request marks the info as a warning only while setting up is allowed.
    if (s.setup.refused && s.setup.allowed) ss_pan.info_warns = true;
}

static void su_buttons(void)
{
    bool may = ss_may_set_up(), built = su.build.built;
    bool on = su.have_confirmed;
    bool *b = ss_pan.buttons;
    // Buttons follow su_btn_names. Place needs a draft that builds; Move here also needs the same
    // piece on the table and a change. Flip and Remove need a confirmed setup, and Remove also
    // works during an active cut.
    b[0] = may && built;
    b[1] = may && on && built && setup_same_piece(&su.draft, &su.confirmed) && su.changed;
    b[2] = may && on;
    b[3] = may && (on || (ss_have && ss_st.cut.active));
    // Revert depends only on the draft, not on the twin's permission.
    b[4] = su.changed && su.dirty;
    // Save and Open only work with files and are always offered.
    b[5] = b[6] = true;
    // Export needs a cut in progress outside replay, the same test as ss_export.
    b[7] = ss_have && ss_st.cut.active && !ss_st.play.replay;
    ss_pan.can_set_up = may;
    // This is -1 before any twin state.
    ss_pan.tool = ss_have ? tool_std_find(ss_st.tool_spec) : -1;
    ss_pan.arranging = su.arranging;
}

void ss_panel_done(void)
{
    // An out-of-range shape falls back to the first row's labels.
    const su_shape_t &sh = su_shapes[ss_pan.shape >= 0 && ss_pan.shape < SS_SHAPES ? ss_pan.shape : 0];
    for (int k = 0; k < 3; k++) {
        ss_field_t &f = ss_pan.fields[k];
        ss_copy(f.label, sizeof f.label, sh.dims[k] ? i18n_gettext("dimension", sh.dims[k]) : "");
        f.shown = sh.dims[k] != nullptr;
        f.enabled = true;
        // STL sizes show the file's extent and cannot be typed.
        f.read_only = ss_pan.shape == SETUP_STL;
    }
    static const char *const rest[4] = {i18n_mark("dimension", "Above the jaws"), i18n_mark("dimension", "Position X"),
                                        "Y", i18n_mark("dimension", "Angle °")};
    for (int k = 3; k < SS_FIELDS; k++) {
        ss_field_t &f = ss_pan.fields[k];
        // The Y label is used as is, not translated.
        ss_copy(f.label, sizeof f.label, k == 5 ? rest[2] : i18n_gettext("dimension", rest[k - 3]));
        f.shown = true;
        // The height above the jaws applies only to a vise.
        f.enabled = k != 3 || su.draft.fixture == SETUP_VISE;
        f.read_only = false;
    }
    char unit[40] = "";
    if (q_imperial()) snprintf(unit, sizeof unit, " (%s)", q_sym(0));
    tr_snprintf(ss_pan.title, sizeof ss_pan.title, i18n_gettext(nullptr, "Workpiece and setup%s"), unit);
    su_buttons();
    // The info text is rebuilt from scratch each time, and only once a twin state is known.
    ss_pan.info[0] = 0;
    ss_pan.info_warns = false;
    if (ss_have) {
        su_info_table();
        su_info_draft();
        su_info_holding();
    }
    // rev is copied from the last published panel before the compare, so rev itself never counts
    // as a difference. Any other change, or a forced publish, increments it and stores the new
    // panel.
    ss_pan.rev = su_pan_seen.rev;
    if (ss_pan_force || memcmp(&ss_pan, &su_pan_seen, sizeof ss_pan)) {
        ss_pan.rev++;
        su_pan_seen = ss_pan;
    }
    ss_pan_force = false;
}

const ss_panel_t *ss_panel(void)
{
    // Refreshing first lets a locale change show on the next read.
    ss_refresh();
    return &ss_pan;
}

// ---- setters ------------------------------------------------------------------------------------

static void su_edited(void)
{
    // The panel is read into the draft before the rebuild with edit true, so the user's texts stay
    // as typed.
    su_read_panel();
    su.dirty = true;
    ss_draft_changed(true);
    ss_panel_done();
}

bool ss_set_shape(int shape)
{
    ss_refresh();
    // The range check allows STL, but STL can be chosen only while the draft already is one, since
    // its sizes come from a file through ss_stl or ss_open.
    if (shape < 0 || shape > SETUP_STL) return false;
    if (shape == SETUP_STL && su.draft.kind != SETUP_STL) return false;
    // Choosing the shape already shown is no edit.
    if (ss_pan.shape == shape) return true;
    ss_pan.shape = shape;
    su_edited();
    return true;
}

void ss_set_material(int index)
{
    ss_refresh();
    if (index < 0 || index >= ss_materials()) return;
    // Picking from the list drops a typed material name, so it is no longer sent as material_as.
    ss_typed_code[0] = ss_typed_name[0] = 0;
    ss_pan.material = index;
    su_edited();
}

void ss_set_fixture(int row)
{
    ss_refresh();
    if (row < 0 || row >= SS_FIXTURES) return;
    ss_pan.fixture = row;
    su_edited();
}

void ss_set_field(int field, const char *text)
{
    ss_refresh();
    if (field < 0 || field >= SS_FIELDS || !text) return;
    ss_field_t &f = ss_pan.fields[field];
    // Hidden, disabled and read-only fields ignore text, e.g. the jaw height without a vise.
    if (!f.shown || !f.enabled || f.read_only) return;
    char cut[32];
    // The text is cut to 32 bytes at a character boundary before comparing. Unchanged text is no
    // edit, so the exact millimetres behind it stay.
    ss_copy(cut, sizeof cut, text);
    if (!strcmp(cut, f.text)) return;
    memcpy(f.text, cut, sizeof cut);
    su_edited();
}

const char *ss_field_reads(int field)
{
    if (field < 0 || field >= SS_FIELDS) return "";
    const char *t = ss_pan.fields[field].text;
    // Field 6 is read as an angle and the rest as lengths in the display unit.
    return field == 6 ? loc_reads(t, "°") : q_reads(0, t);
}

const char *ss_field_why(int field)
{
    if (field < 0 || field >= SS_FIELDS) return "";
    const char *t = ss_pan.fields[field].text;
    return field == 6 ? loc_why(t, "°") : q_why(0, t);
}

// ---- commands to the twin -----------------------------------------------------------------------

static void su_command(bridge_cmd_kind_t kind, char *text)
{
    bridge_cmd_t c = {};
    c.kind = kind;
    c.text = text;
    bridge_command(&c);
}

void ss_setup_send(const char *op)
{
    char text[1100];
    // Only place and move carry the draft; other ops send just their name, e.g. {"op":"flip"}.
    bool place = !strcmp(op, "place") || !strcmp(op, "move");
    if (!place) {
        snprintf(text, sizeof text, "{\"op\":\"%s\"}", op);
    } else {
        setup_spec_t plain = su.draft;
        plain.material_as[0] = 0;
        setup_format(&plain, op, text, sizeof text);
        // The typed material name goes along only while the draft still uses the material it was
        // typed for.
        if (ss_typed_name[0] && !strcmp(ss_typed_code, su.draft.material)) {
            jb_buf b = {};
            jb_puts(&b, ",\"material_as\":");
            jb_str(&b, ss_typed_name);
            char *member = jb_take(&b);
            // The member is spliced in before the last closing brace, giving
            // ...,"material_as":"..."}. If the result would not fit, the text is sent without it.
            char *end = strrchr(text, '}');
            if (member && end && strlen(text) + strlen(member) < sizeof text) {
                memmove(end + strlen(member), end, strlen(end) + 1);
                memcpy(end, member, strlen(member));
            }
            free(member);
        }
    }
    su_command(BRIDGE_SETUP, text);
    char line[1300];
    tr_snprintf(line, sizeof line, i18n_gettext(nullptr, "Setup %s"), text);
    ss_log("» %s", line);
}

bool ss_export(const char *path, int kind)
{
    // kind is the index of the export dialog's filters: 0 to 2 are STL in program, blank and
    // machine coordinates, and 3 is a PNG height map in program coordinates. Exports need an
    // active cut outside replay.
    if (!path || !path[0] || kind < 0 || kind > 3 || !ss_have || !ss_st.cut.active || ss_st.play.replay) return false;
    static const char *const frames[4] = {"program", "blank", "machine", "program"};
    size_t n = strlen(path);
    bool png = n >= 4 && !strcasecmp(path + n - 4, ".png");
    jb_buf b = {};
    jb_puts(&b, "{\"path\":");
    // A height-map path without .png gets the extension added; STL paths are sent as given.
    if (kind == 3 && !png) {
        jb_buf p = {};
        jb_puts(&p, path);
        jb_puts(&p, ".png");
        char *with = jb_take(&p);
        if (!with) return false;
        jb_str(&b, with);
        free(with);
    } else {
        jb_str(&b, path);
    }
    jb_putf(&b, ",\"format\":\"%s\",\"res\":0,\"frame\":\"%s\"}", kind == 3 ? "png" : "stl", frames[kind]);
    char *text = jb_take(&b);
    if (!text) return false;
    su_command(BRIDGE_EXPORT, text);
    free(text);
    return true;
}

bool ss_part(const char *path)
{
    if (!path || !path[0]) return false;
    char copy[1024];
    // The path is cut to 1023 bytes at a character boundary.
    ss_copy(copy, sizeof copy, path);
    su_command(BRIDGE_PART, copy);
    ss_log("» %s", i18n_gettext(nullptr, "Part comparison: the part's origin is at the program's zero"));
    return true;
}

void ss_part_clear(void)
{
    // An empty path turns the comparison off.
    char none[1] = "";
    su_command(BRIDGE_PART, none);
    ss_log("» %s", i18n_gettext(nullptr, "Part comparison off"));
}

int ss_tools(void) { return TOOL_STD_COUNT; }

const char *ss_tool_name(int index)
{
    return index < 0 || index >= TOOL_STD_COUNT ? "" : i18n_gettext("tool", tool_std[index].title);
}

const char *ss_tool_spec(int index) { return index < 0 || index >= TOOL_STD_COUNT ? "" : tool_std[index].spec; }

int ss_tool_in_spindle(void) { return ss_have ? tool_std_find(ss_st.tool_spec) : -1; }

bool ss_tool_change(int index)
{
    ss_refresh();
    // Tool changes obey the same permission as setting up.
    if (index < 0 || index >= TOOL_STD_COUNT || !ss_may_set_up()) return false;
    char spec[64];
    ss_copy(spec, sizeof spec, tool_std[index].spec);
    su_command(BRIDGE_TOOL, spec);
    char line[600];
    tr_snprintf(line, sizeof line,
                i18n_gettext(nullptr, "Tool change: %s - if the tool length changed, measure it first (\"Set tool "
                                      "offset\") or set the work's Z zero again"),
                ss_tool_name(index));
    ss_log("» %s", line);
    return true;
}

// ---- buttons ------------------------------------------------------------------------------------

static void su_revert(void)
{
    // Without a confirmed setup the draft stays as it is but no longer counts as edited.
    if (su.have_confirmed) su_take_confirmed();
    su.dirty = false;
    ss_draft_changed(false);
}

bool ss_run(int button)
{
    ss_refresh();
    // The buttons are recomputed first, so only a button enabled in the current state can act.
    // Buttons above 4 are not run here.
    ss_panel_done();
    if (button < 0 || button > 4 || !ss_pan.buttons[button]) return false;
    // Buttons 0 to 3 map to these ops in order; button 4 reverts.
    static const char *const ops[4] = {"place", "move", "flip", "remove"};
    if (button < 4)
        ss_setup_send(ops[button]);
    else
        su_revert();
    ss_panel_done();
    return true;
}

// ---- files --------------------------------------------------------------------------------------

static void su_file_error(const char *msg)
{
    ss_copy(ss_file_err, sizeof ss_file_err, msg);
    ss_log(":: %s", ss_file_err);
}

static bool su_stl_set(const char *path)
{
    // The path must fit the draft's path buffer with its terminator.
    if (strlen(path) >= sizeof su.draft.path) {
        su_file_error(i18n_gettext(nullptr, "The STL file's path is too long"));
        return false;
    }
    setup_spec_t copy = su.draft;
    copy.kind = SETUP_STL;
    memcpy(copy.path, path, strlen(path) + 1);
    double hx, hy, h;
    char msg[300];
    // The extent is read through a copy, so any failure leaves the draft as it was.
    if (!stock_shape_extent(&copy, &hx, &hy, &h, msg, sizeof msg)) {
        su_file_error(msg);
        return false;
    }
    ss_file_err[0] = 0;
    // Half-extents become sizes: hx 15, hy 10 and h 8 give a 30 by 20 by 8 mm blank.
    copy.size[0] = 2 * hx, copy.size[1] = 2 * hy, copy.size[2] = h;
    // A V-block fixture is changed to clamps for an STL blank.
    if (copy.fixture == SETUP_VBLOCK) copy.fixture = SETUP_CLAMPS;
    su.draft = copy;
    su.dirty = true;
    ss_draft_changed(false);
    return true;
}

bool ss_stl(const char *path)
{
    ss_refresh();
    bool ok = path && path[0] && su_stl_set(path);
    // On failure the fields are refilled from the unchanged draft, so they show the draft again.
    if (!ok) ss_fill_panel();
    // ss_draft_changed with edit true clears the file error, so the error is saved here and put
    // back after a failure.
    char err[sizeof ss_file_err];
    memcpy(err, ss_file_err, sizeof err);
    su.dirty = true;
    ss_draft_changed(true);
    if (!ok) memcpy(ss_file_err, err, sizeof err);   // a failed file stays told until the next edit
    // Publishing is forced so the page refreshes even when the panel's bytes did not change.
    ss_pan_force = true;
    ss_panel_done();
    return ok;
}

bool ss_open(const char *path)
{
    ss_refresh();
    if (!path || !path[0]) return false;
    size_t n = strlen(path);
    bool ok;
    // A name ending in ".stl" in any case, with at least one character before it, is loaded as a
    // blank. Anything else is read as a setup file.
    if (n > 4 && !strcasecmp(path + n - 4, ".stl")) {
        ok = su_stl_set(path);
    } else {
        ok = false;
        int why = 0;
        char msg[300];
        FILE *f = plat_fopen_regular(path, false, &why);
        if (!f) {
            tr_snprintf(msg, sizeof msg, i18n_gettext(nullptr, "Could not open %s"), su_base_name(path));
            su_file_error(msg);
        } else {
            char text[2048];
            // At most 2047 bytes are read, so a longer setup text is parsed as cut off.
            size_t got = fread(text, 1, sizeof text - 1, f);
            fclose(f);
            text[got] = 0;
            setup_spec_t spec;
            char op[16];
            if (!setup_parse(text, &spec, op, sizeof op, msg, sizeof msg)) {
                su_file_error(msg);
            } else {
                ss_file_err[0] = 0;
                su.draft = spec;
                // A material_as saved in the file is dropped, and the draft stays edited until it
                // is placed or reverted.
                su.draft.material_as[0] = 0;
                su.dirty = true;
                ss_draft_changed(false);
                ok = true;
            }
        }
    }
    ss_panel_done();
    return ok;
}

bool ss_save(const char *path)
{
    if (!path || !path[0]) return false;
    char text[1100];
    // One byte is kept back for the newline, so the file ends with a line break.
    int n = ss_place_text(&su.draft, text, sizeof text - 1);
    text[n++] = '\n';
    int why = 0;
    // Success leaves the panel alone; only a failure shows the error.
    if (plat_write_file(path, text, (size_t)n, &why)) return true;
    char msg[300];
    tr_snprintf(msg, sizeof msg, i18n_gettext(nullptr, "Could not save %s"), su_base_name(path));
    su_file_error(msg);
    ss_panel_done();
    return false;
}

const char *ss_json(void)
{
    // One static buffer, overwritten by each call.
    static char text[1100];
    ss_place_text(&su.draft, text, sizeof text);
    return text;
}

// ---- names and dialogs --------------------------------------------------------------------------

const char *ss_label(int index)
{
    if (index < 0 || index >= (int)(sizeof su_labels / sizeof su_labels[0])) return "";
    return i18n_gettext(su_labels[index].context, su_labels[index].text);
}

const char *ss_button_label(int index)
{
    return index < 0 || index >= SS_BUTTONS ? "" : i18n_gettext("button", su_btn_names[index]);
}

const char *ss_shape_name(int index)
{
    return index < 0 || index >= SS_SHAPES ? "" : i18n_gettext("shape", su_shapes[index].name);
}

const char *ss_fixture_name(int index)
{
    return index < 0 || index >= SS_FIXTURES ? "" : i18n_gettext("fixture", su_fixtures[index].name);
}

static void su_filter(ss_dialog_t *d, const char *label, const char *pattern)
{
    // Filters are appended in the order the dialog shows them.
    int i = d->n_filters++;
    ss_copy(d->label[i], sizeof d->label[i], label);
    ss_copy(d->pattern[i], sizeof d->pattern[i], pattern);
}

const ss_dialog_t *ss_dialog(int kind)
{
    // One static dialog is reused, so each call overwrites the previous result.
    static ss_dialog_t d;
    // Kinds are 0 save setup, 1 open setup or STL, 2 STL blank, 3 export and 4 part STL.
    if (kind < 0 || kind > 4) return nullptr;
    d = ss_dialog_t{};
    switch (kind) {
    case 0:
        d.save = true;
        ss_copy(d.name, sizeof d.name, i18n_gettext(nullptr, "setup.json"));
        ss_copy(d.ext, sizeof d.ext, "json");
        su_filter(&d, i18n_gettext(nullptr, "Setup (*.json)"), "*.json");
        break;
    case 1: su_filter(&d, i18n_gettext(nullptr, "Setup (*.json) or STL blank (*.stl)"), "*.json;*.stl"); break;
    case 2: su_filter(&d, i18n_gettext(nullptr, "STL blank (*.stl, mm)"), "*.stl"); break;
    case 3:
        d.save = true;
        ss_copy(d.name, sizeof d.name, i18n_gettext(nullptr, "workpiece.stl"));
        ss_copy(d.ext, sizeof d.ext, "stl");
        su_filter(&d,
                  i18n_gettext(nullptr,
                               "STL, program coordinates: the zero of the work coordinate system in use (*.stl)"),
                  "*.stl");
        su_filter(&d, i18n_gettext(nullptr, "STL, blank coordinates: the front left corner at its lowest point (*.stl)"),
                  "*.stl");
        su_filter(&d, i18n_gettext(nullptr, "STL, machine coordinates (*.stl)"), "*.stl");
        su_filter(&d, i18n_gettext(nullptr, "Height map PNG, 16-bit gray (*.png)"), "*.png");
        // The export dialog returns without an "All files" filter, so its filter index equals the
        // kind ss_export takes.
        return &d;
    default:
        ss_copy(d.message, sizeof d.message,
                i18n_gettext(nullptr, "The part the program should make (mm, its origin at the program's zero)"));
        su_filter(&d, i18n_gettext(nullptr, "Part STL (*.stl)"), "*.stl");
        break;
    }
    // Every other dialog ends with an "All files" filter.
    su_filter(&d, i18n_gettext(nullptr, "All files"), "*");
    return &d;
}

ss_selftest_t ss_selftest(void)
{
    ss_selftest_t t = {};
    t.have_confirmed = su.have_confirmed;
    // These are pointers into the live model, so they change as the model does.
    t.confirmed = &su.confirmed;
    t.draft = &su.draft;
    t.build = &su.build;
    t.changed = su.changed, t.dirty = su.dirty, t.arranging = su.arranging;
    t.drag = su.drag, t.hover = su.hover, t.live = su.live;
    t.ghost = ss_ghost() != nullptr;
    // Triangle counts are vertex counts divided by three.
    t.ghost_triangles = ss_gh_mesh.n_vertices / 3;
    t.handle_triangles = ss_hd_mesh.n_vertices / 3;
    return t;
}
