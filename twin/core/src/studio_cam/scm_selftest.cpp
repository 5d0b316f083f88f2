// The model's own check of the kept-values round trip: a fixed features list read into a scratch
// set of operations and written back must say what it said. The job being edited is not touched.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/tr_format.h"
#include "studio_cam/scm_internal.h"

namespace {

// Eleven features in a fixed order; kept_check reads ops and one[] by position, so the checks only
// hold while the entries stay in this order. The list mixes features the panel reads into its own
// fields (the chamfer's rectangle, the drill, the three outlined pockets) with ones held as given
// (the ream, the V-carving, the pocket named by geometry with tool "T3", the second engraving, the
// thread milling).
const char kept_features[] =
    R"([{"op":"chamfer","shape":"rect","x0":0,"y0":0,"x1":60,"y1":40,"width":0.5,"tool":3},)"
    R"({"op":"ream","points":[[20,20]],"d":2,"fit":"H7","depth":10,"tool":4},)"
    R"({"op":"vcarve","text":"A","font":"sans","text_height":5,"center":[10,10]},)"
    R"({"op":"drill","points":[[10,10]],"depth":5},)"
    R"({"op":"engrave","text":"E01","font":"duplex","x":20,"y":5,"height":3,"align":"center","depth":0.1,"cutting":{"rpm":20000}},)"
    R"({"op":"pocket","shape":"circle","cx":30,"cy":20,"d":12,"fit":"H7","depth":3},)"
    R"({"op":"pocket","shape":"polygon","points":[[0,0],[40,0],[20,30]],"depth":2},)"
    R"({"op":"pocket","x0":0,"y0":0,"x1":20,"y1":10,"depth":2},)"
    R"({"op":"pocket","geometry":"heart","tool":"T3","depth":1},)"
    R"({"op":"engrave","text":"E","font":"sans","x":0,"y":0,"height":3,"depth":0.1},)"
    R"({"op":"thread","points":[[20,20],[40,20]],"thread":"M8","depth":10,"tool":4}])";

// The result of the last run: empty when every check passed, otherwise the sentence of the first
// one that failed. scm_test_kept returns this buffer, so the next run overwrites it.
char kept_answer[400];

// Formats into kept_answer through tr_vsnprintf, cut at 400 bytes.
void kept_say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(kept_answer, sizeof kept_answer, fmt, ap);
    va_end(ap);
}

// A null text counts as not containing the piece, so a write that gave nothing fails its checks
// instead of reaching strstr.
bool has(const char *text, const char *piece) { return text && strstr(text, piece); }

// Room for twelve operations when eleven are expected, so a reader that makes one too many shows
// up as a wrong count. one[] holds each operation written alone; calloc leaves unused slots null
// for the final free loop.
struct kept_run {
    scm_op_t ops[12];
    int n;
    char *one[11];   // each operation written alone
};

// Sets the global scm_send_t0 only for this write and puts the old value back, so the job's own
// setting is the same afterwards. The caller frees the text.
char *kept_write(const scm_op_t *ops, int n, bool t0) {
    bool was = scm_send_t0;
    scm_send_t0 = t0;
    char *text = kept_writer(ops, n);
    scm_send_t0 = was;
    return text;
}

// Parses the written text and checks that its first feature is named a polygon with three points,
// the second point's x 40 and the third point's y 30, within 0.001 mm.
bool kept_polygon(const char *text) {
    json_node *list = json_parse(text ? text : "", nullptr, 0);
    json_node *f = json_at(list, 0);
    json_node *pts = json_get(f, "points");
    bool ok = !strcmp(json_str(json_get(f, "shape"), ""), "polygon") && pts && pts->kind == JSON_ARRAY && pts->count == 3 &&
              std::fabs(json_num(json_at(json_at(pts, 1), 0), 0) - 40) < 0.001 &&
              std::fabs(json_num(json_at(json_at(pts, 2), 1), 0) - 30) < 0.001;
    json_free(list);
    return ok;
}

// Once tool 0 before a closing brace: only the V-carving names no tool.
int kept_t0(const char *text) {
    int n = 0;
    // Starts the next search one past each match; a null text counts zero.
    for (const char *p = text; p && (p = strstr(p, "\"tool\":0}")); p++) n++;
    return n;
}

// The expectations in order; the first that fails leaves its sentence.
bool kept_check(kept_run *k, json_node *list) {
    const scm_op_t *o = k->ops;
    char **w = k->one;
    // Written alone, the thread milling must keep its op, thread and tool, with the depth written
    // to four decimals.
    bool thread_ok = has(w[10], "\"op\":\"thread\"") && has(w[10], "\"thread\":\"M8\"") && has(w[10], "\"depth\":10.0000") &&
                     has(w[10], "\"tool\":4");
    // Also requires exactly eleven operations read.
    if (!thread_ok || k->n != 11 || o[10].kind != 8) {
        kept_say("the thread milling not the panel's, or not sent as it is (%d)", has(w[10], "\"tool\":4") ? 1 : 0);
        return false;
    }
    // The pocket given only by x0..y1 must be written with shape "rect" and no geometry key.
    bool rect7 = has(w[7], "\"shape\":\"rect\"") && has(w[7], "\"x1\":20.0000") && !has(w[7], "\"geometry\"");
    // Shape 1 is the x0..y1 rectangle that scm_set_outline fills in.
    if (o[7].kind != 0 || o[7].shape != 1 || !rect7 || o[8].kind != 9 || o[9].kind != 9) {
        kept_say("a rectangle without its shape named %d/%d (%d), a tool by its T %d, a font of another kind %d", o[7].kind, o[7].shape,
                 rect7 ? 1 : 0, o[8].kind, o[9].kind);
        return false;
    }
    // The kind codes expected for the first seven features, in list order.
    static const int kinds[7] = {7, 9, 9, 5, 2, 0, 0};
    for (int i = 0; i < 7; i++)
        if (o[i].kind != kinds[i]) {
            kept_say("taken in as %d operations: %d %d %d %d %d %d %d", 11, o[0].kind, o[1].kind, o[2].kind, o[3].kind, o[4].kind,
                     o[5].kind, o[6].kind);
            return false;
        }
    // A tool given as the text "T3" must stay held as text.
    if (!o[8].has_tool || !o[8].tool_is_text) {
        kept_say("a kept operation's tool named \"T3\" not taken for a change of tool");
        return false;
    }
    // One message buffer is shared by every op_bad call below.
    char msg[200] = "";
    bool poly = kept_polygon(w[6]);
    // Shape 3 is the point polygon, and op_bad must find nothing wrong with it.
    if (o[6].shape != 3 || !poly || op_bad(&o[6], msg)) {
        kept_say("the pocket's polygon given in it: outline %d, sent %d", o[6].shape, poly ? 1 : 0);
        return false;
    }
    // The op and shape keys must be written next to each other, the width to four decimals and no
    // depth at all.
    bool chamfer = has(w[0], "\"op\":\"chamfer\",\"shape\":\"rect\"") && has(w[0], "\"width\":0.5000") && has(w[0], "\"tool\":3") &&
                   !has(w[0], "\"depth\"");
    if (!chamfer || o[0].shape != 1) {
        kept_say("the chamfer of a rectangle not the panel's, or not sent as one");
        return false;
    }
    // Shape 2 is the circle given by cx, cy and d; its fit must be written with it.
    bool circle = has(w[5], "\"shape\":\"circle\"") && has(w[5], "\"cx\":30.0000") && has(w[5], "\"d\":12.0000") && has(w[5], "\"fit\":\"H7\"") &&
                  !has(w[5], "\"geometry\"");
    if (o[5].shape != 2 || !circle || op_bad(&o[5], msg)) {
        kept_say("the pocket's circle given in it: outline %d, sent %d", o[5].shape, circle ? 1 : 0);
        return false;
    }
    // The engraving must carry its alignment, its cutting block and its text when written alone.
    if (!has(w[4], "\"align\":\"center\"") || !has(w[4], "\"cutting\":{\"rpm\":20000}") || !has(w[4], "\"text\":\"E01\"")) {
        kept_say("the engraving's alignment and cutting values not sent with it");
        return false;
    }
    // Alignment "center" must be read into the panel's own field as 1 and so must not also stay
    // among the kept values.
    const char *stored = kept_text(o[4].kept_values);
    if (o[4].align != 1 || !stored || has(stored, "\"align\"")) {
        kept_say("the engraving's alignment not the panel's own (align %d)", o[4].align);
        return false;
    }
    // Titles are compared with the translated names, so the check holds in any language.
    char t0[160], t1[160], t2[160];
    copy(t0, sizeof t0, op_title(&o[0]));
    copy(t1, sizeof t1, op_title(&o[1]));
    copy(t2, sizeof t2, op_title(&o[2]));
    if (strcmp(t0, i18n_gettext("cam", "Chamfer")) || strcmp(t1, i18n_gettext("cam", "Ream")) || strcmp(t2, i18n_gettext("cam", "V-carving"))) {
        kept_say("named %s, %s, %s", t0, t1, t2);
        return false;
    }
    // The V-carving names no tool, so it must read as tool 0.
    if (o[0].tool != 3 || o[1].tool != 4 || o[2].tool != 0 || o[1].depth != 10) {
        kept_say("tools %d %d %d, depth %g", o[0].tool, o[1].tool, o[2].tool, o[1].depth);
        return false;
    }
    if (op_bad(&o[0], msg) || op_bad(&o[1], msg)) {
        kept_say("said to be wrong: %s", msg);
        return false;
    }
    // A kept operation's summary line must be the fixed sentence rather than its values.
    char line[300];
    op_line(&o[2], line, sizeof line);
    if (strcmp(line, i18n_gettext("cam", "as the job gives it"))) {
        kept_say("a kept operation's line reads %s", line);
        return false;
    }
    // The ream and V-carving written back without tool 0 must equal, byte for byte, the same two
    // features written out again by jb_json from the parsed list, so kept features round-trip with
    // their key order.
    char *back = kept_write(o + 1, 2, false);
    jb_buf b = {};
    jb_puts(&b, "[");
    jb_json(&b, json_at(list, 1));
    jb_puts(&b, ",");
    jb_json(&b, json_at(list, 2));
    jb_puts(&b, "]");
    char *want = b.text ? jb_take(&b) : nullptr;
    bool same = back && want && !strcmp(back, want);
    free(want);
    // The sentence quotes back, so it is written before back is freed; %.160s keeps it inside
    // kept_answer.
    if (!same) kept_say("given back as %.160s", back ? back : "(none)");
    free(back);
    if (!same) return false;
    // Written with tool 0 on, of the chamfer, the ream and the V-carving only the V-carving lacks
    // a tool, so exactly one "tool":0} must appear.
    char *t0s = kept_write(o, 3, true);
    bool once = kept_t0(t0s) == 1;
    if (!once) kept_say("sent as %.160s", t0s ? t0s : "(none)");
    free(t0s);
    return once;
}

}   // namespace

// The test writes and reads through these pointers, so another writer or reader can be checked
// without changing the test.
char *(*kept_writer)(const scm_op_t *ops, int n) = features_json_of;
bool (*kept_reader)(json_node *features, scm_op_t *ops, int room, int *count, char *err, size_t errn) = ops_from_features;

// Returns an empty string when everything held, otherwise why; the text lives in kept_answer and
// is overwritten by the next call.
const char *scm_test_kept(void) {
    kept_answer[0] = 0;
    char err[300] = "";
    // A parse failure ends the test with the parser's message as the answer.
    json_node *list = json_parse(kept_features, err, sizeof err);
    if (!list) {
        copy(kept_answer, sizeof kept_answer, err);
        return kept_answer;
    }
    kept_run *k = static_cast<kept_run *>(calloc(1, sizeof(kept_run)));
    if (!k) {
        json_free(list);
        copy(kept_answer, sizeof kept_answer, "out of memory");
        return kept_answer;
    }
    // A reader failure with no message of its own answers "?".
    if (!kept_reader(list, k->ops, 12, &k->n, err, sizeof err)) {
        copy(kept_answer, sizeof kept_answer, err[0] ? err : "?");
    } else {
        // Each operation is written alone for the text checks in kept_check; its result is left in
        // kept_answer.
        for (int i = 0; i < 11 && i < k->n; i++) k->one[i] = kept_write(&k->ops[i], 1, false);
        kept_check(k, list);
    }
    // Frees all eleven slots; those never filled are still null from calloc.
    for (char *t : k->one) free(t);
    free(k);
    json_free(list);
    return kept_answer;
}
