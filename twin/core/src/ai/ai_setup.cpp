// The set-up functions the set-up, status and program tools share: the set-up view, sending a
// set-up and telling a taken, a refused and an ignored one apart, the refusal answers, the spec
// rewritten for a turn or a hold, a blank's work zero, the spindle's tool against the one asked
// for and the Z room over the blank; and the tools for the spindle's tool and the design part.
#include "ai/ai_setup.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "stock/stock.h"

namespace {

// Material keys paired with the readable names shown to the assistant. Lookups compare the key
// exactly, so the key column must match what the twin writes in a spec.
const char *const SETUP_MATERIALS[][2] = {
    {"6061-T6", "aluminium 6061-T6"}, {"7075-T6", "aluminium 7075-T6"}, {"ADC12", "die-cast aluminium ADC12"},
    {"HPb59-1", "free-cutting brass (~C36000)"}, {"H59", "lead-free brass H59"}, {"T2", "copper C110"},
    {"Q235", "mild steel (~1018)"}, {"45", "medium-carbon steel (~1045, annealed)"}, {"304", "stainless steel 304"},
    {"HT200", "grey cast iron"}, {"POM", "POM (acetal)"}, {"PMMA", "cast acrylic"}, {"PA6", "nylon 6"},
    {"HDPE", "HDPE"}, {"MDF", "MDF"}, {"hardwood", "hardwood (beech / oak)"}, {"wax", "machining wax"},
};

// json_path and json_get take non-const nodes, so read-only callers cast const away through this.
json_node *setup_mut(const json_node *j) { return const_cast<json_node *>(j); }

// A member of the frame copied as it is; null when missing.
void setup_copy_member(jb_buf *b, const json_node *j, const char *path)
{
    // A null frame or a missing path both write JSON null, so the member is always present.
    json_node *v = j ? json_path(setup_mut(j), path) : nullptr;
    if (v) jb_json(b, v);
    else jb_puts(b, "null");
}

// Removes the 15-character prefix only when the text starts with it: "setup refused: too tall"
// becomes "too tall", and any other text is returned unchanged.
const char *setup_strip_refused(const char *text)
{
    return strncmp(text, "setup refused: ", 15) ? text : text + 15;
}

// The spec's members in their order, with some of them written anew by the caller.
template <typename F> void setup_spec_copy(jb_buf *b, const json_node *spec, F replace)
{
    // Rebuilds the object key by key. When replace writes a value and returns true, that value
    // replaces the original; otherwise the original is copied. Keys absent from the spec are never
    // added. A null or non-object spec gives "{}".
    jb_puts(b, "{");
    int n = 0;
    if (spec && spec->kind == JSON_OBJECT)
        for (size_t i = 0; i < spec->count; i++) {
            jb_puts(b, n++ ? "," : "");
            jb_str(b, spec->keys[i]);
            jb_puts(b, ":");
            if (!replace(b, spec->keys[i])) jb_json(b, spec->items[i]);
        }
    jb_puts(b, "}");
}

// The work offset plus the G92 offset on one axis (0 X, 1 Y, 2 Z). Missing members count as 0.
double setup_wcs_sum(const json_node *f, int axis)
{
    char a[32], g[32];
    snprintf(a, sizeof a, "ctl.wcs_off.%d", axis);
    snprintf(g, sizeof g, "ctl.g92.%d", axis);
    return jnum(f, a, 0) + jnum(f, g, 0);
}

// Reads element axis of an array member, such as "pos.2" for Z, with 0 when it is missing.
double setup_axis(const json_node *f, const char *key, int axis)
{
    char p[32];
    snprintf(p, sizeof p, "%s.%d", key, axis);
    return jnum(f, p, 0);
}

// Appends to a text that stops where its buffer ends.
void setup_words(char *out, size_t size, size_t *n, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Keeps *n as the length written so far, and never moves it past size-1. With size 10 and a
// 15-character text, vsnprintf reports 15, n stops at 9, and every later call returns at once.
void setup_words(char *out, size_t size, size_t *n, const char *fmt, ...)
{
    if (*n + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(out + *n, size - *n, fmt, ap);
    va_end(ap);
    // A negative result from vsnprintf leaves n where it was.
    if (k > 0) *n = *n + (size_t)k < size ? *n + (size_t)k : size - 1;
}

// The refusal's common members: "reason", "setup" and, after the caller's, "twin_message".
void setup_put_reason(jb_buf *b, const char *reason, const json_node *f)
{
    // Starts with a comma, so the caller has already opened the object and written its first
    // member.
    jb_puts(b, ",\"reason\":");
    jb_str(b, reason);
    jb_puts(b, ",\"setup\":");
    put_setup_view(b, f);
}

void setup_put_message(jb_buf *b, const json_node *f)
{
    // Closes the object that the refusal answer opened.
    jb_puts(b, ",\"twin_message\":");
    jb_str(b, jstr(f, "setup.msg", ""));
    jb_puts(b, "}");
}

// A number of the frame's array member at that index.
double setup_at(const json_node *j, const char *key, int index)
{
    // A missing array or index gives 0.
    json_node *a = j ? json_path(setup_mut(j), key) : nullptr;
    return json_num(json_at(a, (size_t)index), 0);
}

}   // namespace

// A null key gives "". An unknown key is returned as it is, so a material not in the table still
// shows its own name.
const char *material_name(const char *key)
{
    if (!key) return "";
    for (auto &row : SETUP_MATERIALS)
        if (!strcmp(row[0], key)) return row[1];
    return key;
}

// A frame with setup.on at 0 or missing gives only {"on_table":false}. Otherwise the spec's
// members are reported, with the fixture's extra members depending on its kind.
void put_setup_view(jb_buf *b, const json_node *f)
{
    if (jnum(f, "setup.on", 0) == 0) {
        jb_puts(b, "{\"on_table\":false}");
        return;
    }
    const char *material = jstr(f, "setup.spec.material", "");
    jb_puts(b, "{\"on_table\":true,\"shape\":");
    jb_str(b, jstr(f, "setup.spec.shape", ""));
    jb_puts(b, ",\"size_mm\":");
    setup_copy_member(b, f, "setup.spec.size");
    jb_puts(b, ",\"material\":");
    jb_str(b, material);
    jb_puts(b, ",\"material_name\":");
    jb_str(b, material_name(material));
    const char *as = jstr(f, "setup.spec.material_as", "");
    if (*as) {
        jb_puts(b, ",\"material_as\":");
        jb_str(b, as);
    }
    const char *fixture = jstr(f, "setup.spec.fixture", "");
    jb_puts(b, ",\"fixture\":");
    jb_str(b, fixture);
    if (!strcmp(fixture, "clamps")) {
        const char *sides = jstr(f, "setup.spec.sides", "");
        // Only the first letter of sides is looked at: 'a' reports "all", 'v' reports "v", and
        // anything else, including an empty value, reports "u".
        jb_puts(b, sides[0] == 'a' ? ",\"sides\":\"all\"" : sides[0] == 'v' ? ",\"sides\":\"v\"" : ",\"sides\":\"u\"");
    } else if (!strcmp(fixture, "vise")) {
        // Any vise other than "low" is reported as "precision". Protrusion defaults to 5 when
        // absent.
        jb_puts(b, strcmp(jstr(f, "setup.spec.vise", ""), "low") ? ",\"vise\":\"precision\"" : ",\"vise\":\"low\"");
        jb_puts(b, ",\"protrude_mm\":");
        jb_num(b, jnum(f, "setup.spec.protrude", 5));
    }
    jb_puts(b, ",\"at_mm\":");
    setup_copy_member(b, f, "setup.spec.at");
    jb_puts(b, ",\"angle_deg\":");
    jb_num(b, jnum(f, "setup.spec.angle", 0));
    jb_puts(b, ",\"mass_g\":");
    jb_num(b, jnum(f, "setup.mass_g", 0));
    jb_puts(b, ",\"slips\":");
    jb_num(b, jnum(f, "setup.slips", 0));
    const char *warn = jstr(f, "setup.warn", "");
    jb_puts(b, ",\"warning\":");
    if (*warn) jb_str(b, warn);
    else jb_puts(b, "null");
    jb_puts(b, "}");
}

// Tells a taken setup from a refused or ignored one by the frame's setup version. The version is
// read before sending and compared afterwards. If the send itself fails and the version has not
// moved, the failure counts as a refusal carrying the twin's text. The returned node belongs to
// the caller, and *frame points inside it.
json_node *setup_send(ai_call *c, const char *spec, json_node **frame, bool *refused, bool *changed, char *reason,
                      size_t size)
{
    *frame = nullptr;
    *refused = *changed = false;
    // A zero size leaves reason untouched; snprintf with size 0 also writes nothing.
    if (size) reason[0] = 0;
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return nullptr;
    note_status(c, json_get(a, "frame"));
    double before = jnum(a, "frame.setup.version", 0);
    json_free(a);
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"setup\",\"json\":");
    jb_str(&b, spec);
    jb_puts(&b, "}");
    json_node *sent = rqj(c, &b, 30);
    if (!sent) {
        // The second state request may overwrite twin_error, so the send's error is kept aside and
        // put back when it is not a refusal.
        char kept[sizeof c->twin_error];
        memcpy(kept, c->twin_error, sizeof kept);
        json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
        // A failed second request, or a version that did change, both take the plain failure path.
        if (s && jnum(s, "frame.setup.version", 0) == before) {
            *refused = true;
            snprintf(reason, size, "%s", setup_strip_refused(kept));
            *frame = json_get(s, "frame");
            return s;
        }
        json_free(s);
        memcpy(c->twin_error, kept, sizeof kept);
        fail(c, "%s", kept);
        return nullptr;
    }
    json_free(sent);
    // The twin is given a moment to act on the setup before its state is read.
    settle(c, 0.001);
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!s) return nullptr;
    *frame = json_get(s, "frame");
    note_status(c, *frame);
    *refused = jflag(*frame, "setup.refused");
    *changed = jnum(*frame, "setup.version", 0) != before;
    return s;
}

// True only when the version changed and the twin did not refuse. Otherwise the reason is picked
// in order: the twin's error text, then the frame's setup.reason_en, then "did not take it up" for
// a setup that was ignored.
bool setup_must(ai_call *c, const char *spec, const char *what)
{
    json_node *frame = nullptr;
    bool refused = false, changed = false;
    char reason[600];
    json_node *s = setup_send(c, spec, &frame, &refused, &changed, reason, sizeof reason);
    if (!s) return fail(c, "%s: %.300s", what, c->twin_error);
    bool taken = changed && !refused;
    char why[600];
    if (reason[0]) snprintf(why, sizeof why, "%s", reason);
    else if (refused) snprintf(why, sizeof why, "%s", jstr(frame, "setup.reason_en", "refused"));
    else snprintf(why, sizeof why, "the twin did not take it up");
    json_free(s);
    return taken || fail(c, "%s: %.300s", what, why);
}

// Returns the first obstacle found, or null when setting up may go ahead. The checks run in order:
// a running program, then the spindle (commanded on, or above 1 rpm either way), then a moving
// state.
const char *setup_blocked(const json_node *f)
{
    if (jnum(f, "job.running", 0) != 0) return "a program is running: stop it first (machine_control stop)";
    if (jnum(f, "ctl.sp", 0) != 0 || fabs(jnum(f, "spindle.rpm", 0)) > 1)
        return "the spindle is turning: stop it first (M5 with machine_mdi) and let it run down";
    const char *state = jstr(f, "state", "");
    if (!strcmp(state, "Run") || !strcmp(state, "Jog") || !strcmp(state, "Home"))
        return "the machine is moving: wait for it to stop";
    return nullptr;
}

// Replaces whatever the answer held with a refusal and marks the call as an error. It returns
// true, so the caller's answer is this refusal rather than a separate failure.
bool place_refused(ai_call *c, const json_node *f, const char *reason)
{
    const char *why = setup_strip_refused(reason ? reason : "");
    jb_free(&c->out);
    jb_puts(&c->out, "{\"placed\":false,\"refused\":true");
    setup_put_reason(&c->out, why, f);
    jb_puts(&c->out, ",\"changed\":false");
    setup_put_message(&c->out, f);
    c->is_error = 1;
    say(c, "The twin refused the setup: %s", why);
    return true;
}

// When the blank was turned but could not be laid over, the reason is prefixed with that, so the
// assistant knows it was left turned.
void flip_refused(ai_call *c, const char *turn, const json_node *f, bool turned, const char *reason)
{
    char why[600];
    snprintf(why, sizeof why, "%s%s", turned ? "turned 180 degrees about Z, but not over: " : "", reason ? reason : "");
    jb_free(&c->out);
    jb_puts(&c->out, "{\"flipped\":false,\"turn\":");
    jb_str(&c->out, turn ? turn : "");
    jb_puts(&c->out, ",\"refused\":true");
    setup_put_reason(&c->out, why, f);
    setup_put_message(&c->out, f);
    c->is_error = 1;
    say(c, "Not turned over on %s: %s.", who(c), why);
}

// Turns the spec into a move of the same blank, keeping every other member. Only members present
// in the spec are rewritten.
void spec_turned(jb_buf *b, const json_node *spec, double angle)
{
    setup_spec_copy(b, spec, [&](jb_buf *o, const char *key) {
        if (!strcmp(key, "op")) return jb_puts(o, "\"move\""), true;
        if (!strcmp(key, "angle")) return jb_num(o, angle), true;
        return false;
    });
}

// Keeps the blank but changes how it is held. Sides is replaced only when a letter is given, and
// protrude only when above 0. Z becomes null.
void spec_held(jb_buf *b, const json_node *spec, const char *fixture, char sides, double protrude)
{
    setup_spec_copy(b, spec, [&](jb_buf *o, const char *key) {
        if (!strcmp(key, "op")) return jb_puts(o, "\"move\""), true;
        if (!strcmp(key, "fixture")) return jb_str(o, fixture), true;
        if (!strcmp(key, "sides") && sides) return jb_strn(o, &sides, 1), true;
        if (!strcmp(key, "protrude") && protrude > 0) return jb_num(o, protrude), true;
        if (!strcmp(key, "z")) return jb_puts(o, "null"), true;
        return false;
    });
}

// Machine coordinates for the work zero on the blank. "center-top" uses the blank's centre; any
// other corner starts at the local corner (-len/2, -wid/2). At multiples of 90 degrees, the corner
// nearest the table's front left is used instead. The result is rounded to 0.001 mm, and Z is
// returned.
double zero_mpos(const json_node *f, const json_node *stock, const char *corner, const double offset[3],
                 double out[3])
{
    // Index 4 of the stock's block array is used as the blank's top Z; size holds length and
    // width, and at holds the centre.
    double top = setup_at(stock, "block", 4), len = setup_at(stock, "size", 0), wid = setup_at(stock, "size", 1);
    double cx = setup_at(stock, "at", 0), cy = setup_at(stock, "at", 1);
    double a = jnum(stock, "angle_deg", 0) * M_PI / 180, ca = cos(a), sa = sin(a);
    bool centre = corner && !strcmp(corner, "center-top");
    double u = centre ? 0 : -len / 2, v = centre ? 0 : -wid / 2;
    if (!centre && fabs(remainder(jnum(stock, "angle_deg", 0), 90)) <= 1e-6) {
        // Square on the table: the corner at the machine's front left, whichever of the blank's it is.
        const double corners[4][2] = {{-len / 2, -wid / 2}, {len / 2, -wid / 2}, {-len / 2, wid / 2}, {len / 2, wid / 2}};
        double best = INFINITY;
        for (auto &k : corners) {
            // The smallest x+y after rotation is the front-left corner. At 90 degrees with a 40 x
            // 20 blank, corner (-20, 10) lands at (-10, -20), with a sum of -30, and wins. Within
            // 1e-9, the earlier corner is kept.
            double sum = (k[0] * ca - k[1] * sa) + (k[0] * sa + k[1] * ca);
            if (sum < best - 1e-9) best = sum, u = k[0], v = k[1];
        }
    }
    // The offset is added after rotation, so it is in table axes. Z adds the tool's offset to the
    // top.
    double table[3] = {cx + u * ca - v * sa + offset[0], cy + u * sa + v * ca + offset[1],
                       top + jnum(f, "tool_offset", 0) + offset[2]};
    for (int i = 0; i < 3; i++) {
        double d = setup_axis(f, "pos", i) - setup_axis(f, "mpos", i);
        // pos minus mpos converts table coordinates to machine coordinates on each axis.
        out[i] = round((table[i] - d) * 1000) / 1000;
    }
    return out[2];
}

// Starts from a zeroed room, with valid false. The homed and shadow flags are always filled. The
// rest is filled only when a blank is set up, the machine is homed, the summary request answers,
// and stock.block has more than five numbers.
void room_of(ai_room *r, ai_call *c, const json_node *f)
{
    *r = ai_room{};
    r->homed = jnum(f, "homed", 0) == 7;
    r->home_z = jnum(f, "ctl.home.2", 0);
    r->shadow = f && json_get(setup_mut(f), "shadow");
    if (jnum(f, "setup.on", 0) == 0 || !r->homed) return;
    json_node *a = rq(c, "{\"cmd\":\"summary\"}", 60);
    if (!a) return;
    json_node *sum = json_get(a, "summary");
    limits_from(sum, &r->limits);
    json_node *block = json_path(sum, "stock.block");
    if (block && block->kind == JSON_ARRAY && block->count > 5) {
        double xmin = json_num(json_at(block, 0), 0), xmax = json_num(json_at(block, 1), 0);
        double ymin = json_num(json_at(block, 2), 0), ymax = json_num(json_at(block, 3), 0);
        double top = json_num(json_at(block, 4), 0);
        double d[3];
        for (int i = 0; i < 3; i++) d[i] = setup_axis(f, "pos", i) - setup_axis(f, "mpos", i);
        double tlo = jnum(f, "ctl.tlo", 0), env_z = jnum(f, "ctl.env_max.2", 0);
        double work_z = setup_wcs_sum(f, 2) + tlo;
        r->tool_offset = jnum(f, "tool_offset", 0);
        // Free height over the blank at the top of Z travel: with env_z 0, d 100, tool offset 10
        // and top 50, that gives 40 mm.
        r->above_blank = env_z + d[2] - r->tool_offset - top;
        r->program_z_max = env_z - work_z;
        // How far the program's Z0 sits above the blank's top, with this tool.
        r->z0_above_top = d[2] + work_z - r->tool_offset - top;
        r->probe = !strncmp(jstr(f, "tool_spec", ""), "probe", 5);
        double x0 = setup_wcs_sum(f, 0) + d[0], y0 = setup_wcs_sum(f, 1) + d[1];
        // X0 Y0 may be up to 1 mm outside the blank's edges and still count as on it.
        r->xy0_on_blank = x0 >= xmin - 1 && x0 <= xmax + 1 && y0 >= ymin - 1 && y0 <= ymax + 1;
        r->g54_unset = true;
        // G54 counts as unset only when all three of its offsets are within 1e-6 of zero.
        for (int i = 0; i < 3; i++) r->g54_unset &= fabs(setup_axis(f, "ctl.wcs_off", i)) <= 1e-6;
        r->work_z = (double)(((float)jnum(f, "ctl.g92.2", 0) + (float)setup_axis(f, "ctl.wcs_off", 2)) + (float)tlo);
        // Negative readings are raised to 0.
        r->fixture_over_top = fmax(jnum(sum, "setup.fixture_over_top_mm", 0), 0);
        r->seed = jnum(sum, "seed", 0);
        r->valid = true;
    }
    json_free(a);
}

// Builds warning sentences, each beginning with a space. Too little clearance comes first; "little
// room" (under 5 mm) is added only when asked for. An unset G54 returns early, which skips the
// other G54 warnings. A Z0 more than 1 mm off the top is explained by the first case that fits.
void room_words_as(const ai_room *r, char *out, size_t size, bool little_room)
{
    size_t n = 0;
    if (size) out[0] = 0;
    if (r->above_blank <= 0)
        setup_words(out, size, &n, " The blank's top is %.2f mm above the highest the tool tip can go: the tool cannot clear it - a shorter "
            "stick-out, a lower fixture or a thinner blank.", -r->above_blank);
    else if (little_room && r->above_blank < 5) {
        if (fabs(r->z0_above_top) <= 1)
            setup_words(out, size, &n, " Only %.2f mm above the blank's top at the top of the Z travel (this tool): clearance moves must stay "
                "at or below Z%.2f in the program's coordinates.", r->above_blank, r->program_z_max);
        else
            setup_words(out, size, &n, " Only %.2f mm above the blank's top at the top of the Z travel (this tool): clearance moves must stay "
                "within that over the blank.", r->above_blank);
    }
    if (r->g54_unset) {
        setup_words(out, size, &n, " G54 is not set on this blank yet: setup_work_zero puts it there.");
        return;
    }
    if (fabs(r->z0_above_top) > 1) {
        // The gap is put down to the tool when the tool offset cancels it. With an offset of 12
        // and Z0 at -12.3 from the top, the sum is -0.3, so G54 is on the top for the length
        // reference tool.
        if (fabs(r->tool_offset) > 1 && fabs(r->z0_above_top + r->tool_offset) <= 1)
            setup_words(out, size, &n, " G54 is on this blank's top for the length reference tool; this tool's tip reaches %.2f mm %s with no "
                "tool length offset - the probe cycles and inspect_part allow for it, a program run with this tool "
                "would not.", fabs(r->tool_offset), r->tool_offset > 0 ? "lower" : "higher");
        else if (r->probe)
            setup_words(out, size, &n, " With the touch probe in, its tip at the program's Z0 is %.2f mm %s this blank's top (its stick-out, no "
                "tool length offset): the probe cycles and inspect_part allow for it - keep G54 as it was when the part "
                "was cut.", fabs(r->z0_above_top), r->z0_above_top >= 0 ? "above" : "below");
        else
            setup_words(out, size, &n, " The program's Z0 (G54) is %.2f mm %s this blank's top - set for another blank or tool? "
                "setup_work_zero puts it on the blank.", fabs(r->z0_above_top), r->z0_above_top >= 0 ? "above" : "below");
    }
    if (!r->xy0_on_blank) setup_words(out, size, &n, " The program's X0 Y0 (G54) is not over this blank.");
}

// Values are rounded to 0.01. The warning is JSON null when no sentence applies, and the
// little-room sentence is always included.
void put_room(jb_buf *b, const ai_room *r)
{
    char words[700];
    room_words_as(r, words, sizeof words, true);
    jb_puts(b, "{\"above_blank_mm\":");
    jb_num(b, round(r->above_blank * 100) / 100);
    jb_puts(b, ",\"program_z_max\":");
    jb_num(b, round(r->program_z_max * 100) / 100);
    jb_puts(b, ",\"program_z0_above_blank_top_mm\":");
    jb_num(b, round(r->z0_above_top * 100) / 100);
    jb_putf(b, ",\"program_xy0_on_blank\":%s,\"warning\":", r->xy0_on_blank ? "true" : "false");
    if (words[0]) jb_str(b, words);
    else jb_puts(b, "null");
    jb_puts(b, ",\"meaning\":\"above_blank_mm: the tool tip at the top of the Z travel over the blank's top (the tool "
               "in the spindle now); program_z_max: the highest Z a program can command in its coordinates now\"}");
}

// Removes each " L" token that starts with a digit or '.', up to the next space: "flat 6 n3 L20"
// becomes "flat 6 n3". Output stops at 159 characters or size-1, whichever comes first.
void spec_no_stickout(const char *spec, char *out, size_t size)
{
    size_t n = 0;
    for (const char *p = spec ? spec : ""; *p && n + 1 < size && n < 159;) {
        if (p[0] == ' ' && p[1] == 'L' && (isdigit((unsigned char)p[2]) || p[2] == '.')) {
            p += 2;
            while (*p && *p != ' ') p++;
            continue;
        }
        out[n++] = *p++;
    }
    if (size) out[n] = 0;
}

// The parsed form of the spec is compared with the spindle's, with stick-out left out of both. A
// stick-out, when the spec gives one, must then agree within 0.002 mm.
bool tool_took(const json_node *f, const char *spec, char *reason, size_t size)
{
    const char *held = jstr(f, "tool_spec", "");
    stock_tool_t t = {};
    char msg[200];
    if (!stock_parse_tool(spec, &t, msg, sizeof msg)) {
        snprintf(reason, size, "the spec does not read (the spindle holds '%s')", held);
        return false;
    }
    char want[160], have[160];
    spec_no_stickout(t.spec, want, sizeof want);
    spec_no_stickout(held, have, sizeof have);
    if (strcmp(want, have)) {
        snprintf(reason, size, "the spindle holds '%s'", held);
        return false;
    }
    double out = jnum(f, "tool_stickout", 0);
    if (t.stick_out > 0 && fabs(out - t.stick_out) > 0.002) {
        snprintf(reason, size, "the spindle holds '%s' sticking out %.3f mm, not %.3f mm", held, out, t.stick_out);
        return false;
    }
    return true;
}

// Reads the state once and fails with the reason when the spindle's tool is not the one asked for.
bool tool_must(ai_call *c, const char *spec, const char *what)
{
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(a, "frame");
    note_status(c, f);
    char why[400] = "";
    bool ok = tool_took(f, spec, why, sizeof why);
    json_free(a);
    return ok || fail(c, "%s %.80s was not taken: %s", what, spec, why);
}

// ---- the tools ------------------------------------------------------------------------------------

const char SETUP_TOOL_DESC[] =
    "The tool in a machine's spindle (spec) and/or its tool table for programs that change tools with M6 (tools: "
    "{\"1\": spec, ...}; the change and the length measurement then happen by themselves). new: true - a new tool of "
    "that spec: its wear book (an estimate, machine_status's tool_wear) starts again. " SETUP_TOOL_SPEC_HELP;
// JSON schema text for the tool's arguments; the escaping must keep it valid JSON.
const char SETUP_TOOL_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"spec\":{\"type\":\"string\",\"description\":\"the tool for the spindle, e.g. "
    "'flat 6 n3 L20'\"},\"new\":{\"type\":\"boolean\",\"default\":false,\"description\":\"a new tool: its wear book from "
    "0\"},\"tools\":{\"type\":\"object\",\"additionalProperties\":{\"type\":\"string\"},\"description\":\"the tool table "
    "for M6: {\\\"1\\\": \\\"flat 6 n3 L20\\\", ...}\"},\"machine\":{\"type\":\"string\"}},\"additionalProperties\":false}";
const char SETUP_TOOL_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"tool\":{"
    "\"type\":\"string\"},\"tool_table\":{\"type\":[\"object\",\"null\"]}}}";
const char SETUP_PART_DESC[] =
    "The design part (an STL of the finished part, mm) to compare a machine's workpiece with. origin: machine mm of "
    "the part's origin; omitted: the program zero (as CAM writes it). An empty stl takes it away.";
const char SETUP_PART_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"stl\":{\"type\":\"string\"},\"origin\":{\"type\":\"array\",\"items\":{\"type"
    "\":\"number\"}},\"machine\":{\"type\":\"string\"}},\"required\":[\"stl\"],\"additionalProperties\":false}";
const char SETUP_PART_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"part\":{"
    "\"type\":[\"string\",\"null\"]}}}";

namespace {

// Sends the table with "auto" set. The answer is freed at once, and afterwards the pointer is only
// tested for null.
bool setup_table_sent(ai_call *c, const json_node *tools)
{
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"tooltable\",\"tools\":");
    jb_json(&b, tools);
    jb_puts(&b, ",\"auto\":true}");
    json_node *a = rqj(c, &b, 30);
    json_free(a);
    return a || fail(c, "the tool table was not taken: %s", c->twin_error);
}

// cmd is "tool" or "tool_new".
bool setup_tool_sent(ai_call *c, const char *cmd, const char *spec)
{
    jb_buf b = {};
    jb_putf(&b, "{\"cmd\":\"%s\",\"spec\":", cmd);
    jb_str(&b, spec);
    jb_puts(&b, "}");
    json_node *a = rqj(c, &b, 30);
    json_free(a);
    return a || fail(c, "%s", c->twin_error);
}

// "new" may be a number (nonzero is true) or a flag.
bool setup_new_asked(const json_node *args)
{
    json_node *v = args ? json_get(setup_mut(args), "new") : nullptr;
    if (!v) return false;
    if (v->kind == JSON_NUMBER) return json_num(v, 0) != 0;
    return json_flag(v, false);
}

// Reports the spindle's tool, its geometry, its offset and the table. The room member is null when
// no valid room could be worked out. The same room warnings are also appended to the summary line.
void setup_tool_answer(ai_call *c, const json_node *f, bool table)
{
    jb_puts(&c->out, "{\"tool\":");
    jb_str(&c->out, jstr(f, "tool_spec", ""));
    jb_puts(&c->out, ",\"geometry\":");
    setup_copy_member(&c->out, f, "tool_geom");
    jb_puts(&c->out, ",\"stick_out_offset_mm\":");
    jb_num(&c->out, jnum(f, "tool_offset", 0));
    jb_puts(&c->out, ",\"tool_table\":");
    setup_copy_member(&c->out, f, "job.tools");
    jb_puts(&c->out, ",\"note\":\"G54's Z was set with the tool that was in the spindle then: after changing the tool "
                     "by hand, set the work zero again (setup_work_zero); M6 changes in a program measure the tool "
                     "themselves\",\"room\":");
    ai_room room;
    room_of(&room, c, f);
    char words[700] = "";
    if (room.valid) {
        put_room(&c->out, &room);
        room_words_as(&room, words, sizeof words, true);
    } else {
        jb_puts(&c->out, "null");
    }
    jb_puts(&c->out, "}");
    say(c, "%s: tool in the spindle %s (tip %.2f mm below the length reference tool's)%s.%s", who(c),
        jstr(f, "tool_spec", ""), jnum(f, "tool_offset", 0), table ? "; tool table loaded" : "", words);
}

// A copy of the user's STL in this process's private folder: the twin reads only from the
// temporary or the work folder.
bool setup_part_copy(ai_call *c, const char *path, char *copy, size_t size)
{
    // The process id plus a counter shared by all threads give each copy a new name, and the file
    // must not already exist.
    static std::atomic<unsigned> seq;
    const char *dir = plat_private_dir();
    if (!dir) return fail(c, "no private temporary folder for a copy of %s", path);
    snprintf(copy, size, "%s/ferrowvale-part-%lu-%u.stl", dir, (unsigned long)plat_pid(), ++seq);
    if (!plat_create_new(copy) || !copy_file(path, copy)) {
        plat_remove(copy);
        return fail(c, "the design part %s cannot be read (a binary or text STL file)", path);
    }
    return true;
}

}   // namespace

// Needs spec, tools or both. One confirmation covers both. The table is sent before the spindle
// tool, and "tool_new" follows only when new is asked. After settling, the spindle's tool is
// checked against the spec.
int t_setup_tool(ai_call *c)
{
    json_node *s = c->args ? json_get(c->args, "spec") : nullptr;
    // A spec that is not a string is treated as absent.
    const char *spec = s && s->kind == JSON_STRING ? s->text : nullptr;
    json_node *tools = c->args ? json_get(c->args, "tools") : nullptr;
    bool table = tools && tools->kind == JSON_OBJECT;
    if (!spec && !table)
        return fail(c, "setup_tool wants spec (the tool in the spindle) and/or tools ({\"1\": spec, ...}: the tool "
                       "table for M6). " SETUP_TOOL_SPEC_HELP);
    if (!use_twin(c, true)) return 0;
    // One question covers a tool table sent with the tool.
    bool yes = spec ? confirm(c, "tool", i18n_mark("ai", "Put the tool '%s' into the spindle"), spec)
                    : confirm(c, "tool", i18n_mark("ai", "Load a tool table (%lu tool(s)) for M6 tool changes"),
                              (unsigned long)tools->count);
    if (!yes) return 0;
    if (table && !setup_table_sent(c, tools)) return 0;
    if (spec && !setup_tool_sent(c, "tool", spec)) return 0;
    if (spec && setup_new_asked(c->args) && !setup_tool_sent(c, "tool_new", spec)) return 0;
    settle(c, 0.001);
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(a, "frame");
    note_status(c, f);
    char why[400] = "";
    // With only a table, there is no spindle tool to check.
    if (spec && !tool_took(f, spec, why, sizeof why)) {
        json_free(a);
        return fail(c, "the tool was not accepted: '%.120s' (%.200s). " SETUP_TOOL_SPEC_HELP, spec, why);
    }
    setup_tool_answer(c, f, table);
    json_free(a);
    return 1;
}

// An empty stl removes the part, with no question and no copy, and the twin is sent an empty path.
// Otherwise the local path is checked, the user asked, and a private copy sent. The answer and the
// machine's record keep the user's path, not the copy's.
int t_set_part(ai_call *c)
{
    json_node *stl = c->args ? json_get(c->args, "stl") : nullptr;
    if (!stl || stl->kind != JSON_STRING)
        return fail(c, "setup_part wants stl (a path on this computer; \"\" takes the part away)");
    const char *path = stl->text;
    json_node *origin = json_get(c->args, "origin");
    char err[400];
    if (*path && !path_local(path, false, err, sizeof err)) return fail(c, "%s", err);
    if (!use_twin(c, true)) return 0;
    if (*path && !confirm(c, "part", i18n_mark("ai", "Compare the workpiece with the design part %s"), path)) return 0;
    char copy[700] = "";
    if (*path && !setup_part_copy(c, path, copy, sizeof copy)) return 0;
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"part\",\"path\":");
    jb_str(&b, copy);
    if (origin) {
        jb_puts(&b, ",\"origin\":");
        jb_json(&b, origin);
    }
    jb_puts(&b, "}");
    json_node *a = rqj(c, &b, 30);
    if (!a) return fail(c, "%s", c->twin_error);
    jb_puts(&c->out, "{\"part\":");
    if (*path) jb_str(&c->out, path);
    else jb_puts(&c->out, "null");
    jb_puts(&c->out, ",\"origin_mm\":");
    // The origin is taken from the twin's answer rather than the argument, so an omitted origin
    // shows where the part was placed.
    setup_copy_member(&c->out, a, "origin");
    jb_puts(&c->out, "}");
    json_free(a);
    settle(c, 0.001);
    // The machine record is written under the pool lock.
    plat_mutex_lock(pool.lock);
    snprintf(c->machine->design_part, sizeof c->machine->design_part, "%s", path);
    plat_mutex_unlock(pool.lock);
    if (*path) say(c, "Design part set: %s.", path);
    else say(c, "Design part taken away%s.", "");
    return 1;
}
