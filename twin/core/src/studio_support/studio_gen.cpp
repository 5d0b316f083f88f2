// The Generate-program dialog's model over the one sgn_dlg record, and the checks before a
// generation is handed to the background tool runner.
#include "studio_support/studio_gen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/tr_format.h"
#include "studio/sgn.h"

namespace {

// Cuts at n - 1 bytes without splitting a UTF-8 character.
void sgn_cut_utf8(char *dst, size_t n, const char *src)
{
    // A zero size writes nothing, not even the terminating NUL.
    if (!n) return;
    size_t len = strlen(src);
    if (len >= n) {
        // Steps back over continuation bytes (10xxxxxx) so the cut lands before a character's lead
        // byte. For example, with src "aé" (61 C3 A9) and n 3, len starts at 2, which is on A9; it
        // steps to 1, where C3 is a lead byte, so dst becomes "a".
        len = n - 1;
        while (len > 0 && ((unsigned char)src[len] & 0xC0) == 0x80) len--;
    }
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Takes ownership of a malloc'd text. The old list is freed, and both the owned pointer and the
// view then point at the new text.
void sgn_set_owned(char *text)
{
    free(sgn_dlg.features);
    sgn_dlg.features = text;
    sgn_dlg.features_view = text;
}

// "[\n  " + template + "\n]\n", or null when memory ran out.
char *sgn_fresh_list(const char *tpl)
{
    // The 8 extra bytes cover "[\n  " (4), "\n]\n" (3) and the terminator.
    size_t n = strlen(tpl) + 8;
    char *s = (char *)malloc(n);
    if (s) snprintf(s, n, "[\n  %s\n]\n", tpl);
    return s;
}

// True only for a JSON array with at least one element. Null, unparseable or non-array text gives
// false.
bool sgn_list_with_one(const char *text)
{
    json_node *v = json_parse(text ? text : "", nullptr, 0);
    bool ok = v && v->kind == JSON_ARRAY && v->count > 0;
    json_free(v);
    return ok;
}

void sgn_say(char *msg, size_t n, const char *text)
{
    // A null msg or zero size drops the text, so callers may pass no message buffer.
    if (msg && n) sgn_cut_utf8(msg, n, text);
}

const char *sgn_busy_text(void)
{
    return i18n_gettext(nullptr, "The optimization or generation before is still running: wait for it to finish");
}

} // namespace

bool sgn_open(const bridge_state_t *state)
{
    // While a tool call runs, it returns false before anything in sgn_dlg changes.
    if (sgn_tool_busy()) {
        sgn_line(i18n_gettext(nullptr, "» Generate program: the optimization or generation before is still running, "
                                       "wait for it to finish"));
        return false;
    }
    // A null state zeroes the set-up, so place[0] is 0 and verifying is offered off below.
    if (state) sgn_dlg.state = *state;
    else memset(&sgn_dlg.state, 0, sizeof sgn_dlg.state);
    info_set();
    char tpl[400] = "";
    // The list starts with one template of kind 1, the rectangular pocket in sgn_kind_name. If
    // allocation fails, the previous features text stays.
    sgn_template(&sgn_dlg.state, 1, tpl, sizeof tpl);
    char *text = sgn_fresh_list(tpl);
    if (text) sgn_set_owned(text);
    snprintf(sgn_dlg.name, sizeof sgn_dlg.name, "generated.nc");
    // Verifying is offered, and switched on, only when the set-up names a place.
    sgn_dlg.verify = sgn_dlg.verify_possible = sgn_dlg.state.setup.place[0] != 0;
    sgn_dlg.reason[0] = 0;
    sgn_dlg.open = 1;
    sgn_dlg.features_rev++;
    sgn_dlg.rev++;
    return true;
}

const sgn_dialog_t *sgn_dialog(void)
{
    // When info_serial differs from the current language serial, the info texts are made again and
    // a stale reason is cleared.
    if (sgn_dlg.open && sgn_dlg.info_serial != i18n_serial()) {
        info_set();
        sgn_dlg.rev++;
        sgn_dlg.reason[0] = 0;
    }
    // Callers never see a null view: it falls back to the owned text or "".
    if (!sgn_dlg.features_view) sgn_dlg.features_view = sgn_dlg.features ? sgn_dlg.features : "";
    return &sgn_dlg;
}

void sgn_set_features(const char *text)
{
    char *copy = strdup(text ? text : "");
    // If strdup fails, the old list stays. Neither revision counter is bumped here.
    if (copy) sgn_set_owned(copy);
}

void sgn_set_name(const char *text)
{
    sgn_cut_utf8(sgn_dlg.name, sizeof sgn_dlg.name, text ? text : "");
}

bool sgn_set_verify(bool on)
{
    // Verify can be switched on only when it is possible. The return tells the caller whether it
    // is.
    sgn_dlg.verify = on && sgn_dlg.verify_possible;
    return sgn_dlg.verify_possible;
}

// Matches the kinds 0 to 8 that sgn_kind_name names.
int sgn_kinds(void) { return 9; }

const char *sgn_kind_name(int kind)
{
    switch (kind) {
    case 0: return i18n_gettext(nullptr, "Face (face)");
    case 1: return i18n_gettext(nullptr, "Rectangular pocket (pocket rect)");
    case 2: return i18n_gettext(nullptr, "Circular pocket (pocket circle)");
    case 3: return i18n_gettext(nullptr, "Slot (slot)");
    case 4: return i18n_gettext(nullptr, "Outside contour (contour outside)");
    case 5: return i18n_gettext(nullptr, "Inside contour of a hole (contour inside)");
    case 6: return i18n_gettext(nullptr, "Drilling (drill: a drill or a center drill)");
    case 7: return i18n_gettext(nullptr, "Boring (bore: helical)");
    case 8: return i18n_gettext(nullptr, "Engraving (engrave)");
    default: return "";
    }
}

bool sgn_add_feature(int kind)
{
    char tpl[400] = "";
    // Negative kinds are refused before the unsigned cast. A false result from sgn_template also
    // refuses the kind.
    if (kind < 0 || !sgn_template(&sgn_dlg.state, (unsigned)kind, tpl, sizeof tpl)) return false;
    const char *old = sgn_dlg.features;
    const char *open = old ? strchr(old, '[') : nullptr;
    const char *close = old ? strrchr(old, ']') : nullptr;
    char *text;
    // Without a '[' before a last ']', the whole text is replaced by a fresh one-item list, and
    // what was typed is dropped.
    if (!open || !close || close < open) {
        text = sgn_fresh_list(tpl);
    } else {
        // The list counts as empty when only whitespace lies between the first '[' and the last
        // ']'. This decides whether a comma is needed before the new item.
        bool empty = true;
        for (const char *p = open + 1; p < close; p++)
            if (!strchr(" \t\r\n", *p)) empty = false;
        size_t keep = (size_t)(close - old);
        while (keep > 0 && strchr(" \t\r\n", old[keep - 1]) && old[keep - 1]) keep--;
        // The size is the kept prefix, a separator of at most 4 bytes, the template, a newline,
        // the tail from ']', and the terminator.
        size_t n = keep + 4 + strlen(tpl) + 1 + strlen(close) + 1;
        text = (char *)malloc(n);
        if (text) snprintf(text, n, "%.*s%s%s\n%s", (int)keep, old, empty ? "\n  " : ",\n  ", tpl, close);
    }
    if (!text) return false;
    sgn_set_owned(text);
    sgn_dlg.features_rev++;
    sgn_dlg.rev++;
    return true;
}

bool sgn_generate(void)
{
    // Works only while the dialog is open. No title or description is passed.
    if (!sgn_dlg.open) return false;
    char msg[800] = "";
    bool started = sgn_start_job(sgn_dlg.features, sgn_dlg.name, nullptr, nullptr, sgn_dlg.verify, &sgn_dlg.state, msg,
                                 sizeof msg);
    // The revision changes on both outcomes: the dialog either closes or shows a reason.
    sgn_dlg.rev++;
    if (started) {
        sgn_dlg.open = 0;
        sgn_dlg.reason[0] = 0;
        return true;
    }
    // The failure message, cut to fit, becomes the reason the dialog shows.
    sgn_cut_utf8(sgn_dlg.reason, sizeof sgn_dlg.reason, msg);
    return false;
}

void sgn_close(void)
{
    // Closing a closed dialog leaves the revision unchanged.
    if (!sgn_dlg.open) return;
    sgn_dlg.open = 0;
    sgn_dlg.rev++;
}

const char *sgn_label(int index)
{
    switch (index) {
    case 0: return i18n_gettext(nullptr, "Generate program (from features)");
    case 1: return i18n_gettext(nullptr, "Add feature ▾");
    case 2:
        return i18n_gettext(
            nullptr,
            "face {x0,y0,x1,y1,depth}; pocket {shape:\"rect\",x0,y0,x1,y1,r,depth} or {shape:\"circle\",cx,cy,d,depth}; "
            "slot {x0,y0,x1,y1 (center line),width,depth}; contour {shape:\"rect\"|\"circle\",…,side:\"outside\"|"
            "\"inside\",depth}; drill {points:[[x,y],…],depth[,peck]} (a drill or a center drill in the spindle); bore "
            "{points,d,depth} (helical with an end mill, d at most twice its diameter); engrave {text,x,y,height,depth} "
            "(A–Z, 0–9). The tool always enters the material on a ramp or a helix, climb milling; walls keep 0.2 mm for "
            "a last pass to size.");
    case 3: return i18n_gettext(nullptr, "Program name");
    case 4:
        return i18n_gettext(nullptr, "Try it on a background twin set up as the window is (where it would chatter: "
                                     "another speed, more steps, generated again)");
    case 5: return i18n_gettext(nullptr, "Generate");
    case 6: return i18n_gettext(nullptr, "Cancel");
    default: return "";
    }
}

bool sgn_start_job(const char *features, const char *name, const char *title, const char *description, bool verify,
                   const bridge_state_t *state, char *msg, size_t n)
{
    // Clears msg first, so a successful start leaves it empty.
    sgn_say(msg, n, "");
    char err[160] = "";
    json_node *list = json_parse(features ? features : "", err, sizeof err);
    char text[1200];
    if (!list) {
        tr_snprintf(text, sizeof text, i18n_gettext(nullptr, "The features are not valid JSON: %s"), err);
        sgn_say(msg, n, text);
        return false;
    }
    bool ok = false;
    // Checks run in order: shape, busy tool, features_ok, then the start itself. The first one
    // that fails sets the message.
    if (list->kind != JSON_ARRAY || list->count == 0) {
        sgn_say(msg, n, i18n_gettext(nullptr, "The features must be a list: [{...}, {...}]"));
    } else if (sgn_tool_busy()) {
        sgn_say(msg, n, sgn_busy_text());
    } else if (!features_ok(list, state, text, sizeof text)) {
        sgn_say(msg, n, text);
    } else if (!generate_call("features", features, nullptr, name && *name ? name : "generated.nc", title, description,
                              verify, state, text, sizeof text)) {
        // generate_call can fail without writing text, and a generic message covers that case.
        sgn_say(msg, n, text[0] ? text : i18n_gettext(nullptr, "The generation did not start (the twin's tools would not start)"));
    } else {
        ok = true;
    }
    // Once parsing succeeded, the tree is freed on every outcome.
    json_free(list);
    return ok;
}

bool sgn_start(const char *features, const char *name, bool verify, const bridge_state_t *state, char *msg, size_t n)
{
    // The same start with no title or description.
    return sgn_start_job(features, name, nullptr, nullptr, verify, state, msg, n);
}

bool sgn_start_setups(const char *setups, const char *name, const char *title, const char *description, bool verify,
                      const bridge_state_t *state, char *msg, size_t n)
{
    sgn_say(msg, n, "");
    // No parse error text is kept. Unparseable text, a non-array and an empty list all give the
    // one message below.
    json_node *list = json_parse(setups ? setups : "", nullptr, 0);
    json_node *first = list && list->kind == JSON_ARRAY && list->count ? list->items[0] : nullptr;
    json_node *features = json_get(first, "features");
    char text[1200];
    bool ok = false;
    if (!features || features->kind != JSON_ARRAY || !features->count) {
        sgn_say(msg, n, i18n_gettext(nullptr, "The setups must be a list, each with its features: [{\"features\": [...]}, ...]"));
    } else if (sgn_tool_busy()) {
        sgn_say(msg, n, sgn_busy_text());
    } else if (!features_ok(features, state, text, sizeof text)) {
        sgn_say(msg, n, text);
    } else if (!generate_call("setups", setups, nullptr, name && *name ? name : "generated.nc", title, description,
                              verify, state, text, sizeof text)) {
        sgn_say(msg, n, text[0] ? text : i18n_gettext(nullptr, "The generation did not start (the twin's tools would not start)"));
    } else {
        ok = true;
    }
    json_free(list);
    return ok;
}

bool sgn_start_nest(const char *features, const char *nest, const char *name, const char *title,
                    const char *description, bool verify, const bridge_state_t *state, char *msg, size_t n)
{
    sgn_say(msg, n, "");
    json_node *nv = json_parse(nest ? nest : "", nullptr, 0);
    json_node *parts = nv && nv->kind == JSON_OBJECT ? json_get(nv, "parts") : nullptr;
    // The nest must be a JSON object whose "parts" is a non-empty array, and the features a
    // non-empty array. Only these shapes are checked here; features_ok is not called.
    bool laid = sgn_list_with_one(features) && parts && parts->kind == JSON_ARRAY && parts->count > 0;
    // The tree is freed before the start, because generate_call takes the nest as text.
    json_free(nv);
    char text[1200];
    if (!laid) {
        sgn_say(msg, n, i18n_gettext(nullptr, "The nest must be laid out first: its features and its parts"));
        return false;
    }
    if (sgn_tool_busy()) {
        sgn_say(msg, n, sgn_busy_text());
        return false;
    }
    // Runs in "features" mode, with the nest text passed beside the features.
    if (!generate_call("features", features, nest, name && *name ? name : "generated.nc", title, description, verify,
                       state, text, sizeof text)) {
        sgn_say(msg, n, text[0] ? text : i18n_gettext(nullptr, "The generation did not start (the twin's tools would not start)"));
        return false;
    }
    return true;
}

// Returns sgn_dlg.generated; nothing in this file changes it.
int32_t sgn_generated(void) { return sgn_dlg.generated; }
