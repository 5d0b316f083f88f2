// Set-ups of a job: a part machined from more than one side is one job whose "setups" each become
// a program of their own. The checks (first fault only), the set-ups' program names, set-up k as
// a plain job with its values over the job's, how set-up k holds the blank, and the generation of
// a plain job's program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cam/cam_job.h"
#include "foundation/json.h"
#include "prog/progstore.h"
#include "stock/material.h"
#include "stock/setup_spec.h"

// Validates a job's setups list, names each setup's program, merges setup k over the job into a
// plain job, reports how setup k holds the blank, and turns a plain job into a program through
// gen_program. cam_job_setups is the single validator: cam_job_setup runs it again on each call,
// so setup k is built only when every setup passes. k is 1-based throughout, from js_setup to the
// program names. cam_job_generate refuses a job that still has setups, so each setup is first
// expanded with cam_job_setup.
static const int JS_MOST = 8;
static const char *const JS_EXAMPLE =
    "{\"name\": \"plate.nc\", \"setups\": [{\"features\": [{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 8, \"y0\": "
    "8, \"x1\": 24, \"y1\": 22, \"depth\": 3}]}, {\"turn\": \"u\", \"features\": [{\"op\": \"face\", \"x0\": 0, "
    "\"y0\": 0, \"x1\": 40, \"y1\": 30, \"depth\": 1}]}]}";
// The only keys js_check accepts in a setup.
static const char *const JS_MEMBERS[] = {"features", "name",    "turn",    "fixture", "zero",
                                         "tool",     "tools",   "cutting", "safe_z"};

static const char *js_job_name(json_node *job)
{
    json_node *n = json_get(job, "name");
    // A missing, non-string or empty name gives generated.nc.
    return n && n->kind == JSON_STRING && n->text[0] ? n->text : "generated.nc";
}

static json_node *js_setup(json_node *job, int k)
{
    json_node *list = json_get(job, "setups");
    // k is 1-based; a missing list, or any k outside 1 to the list's length, gives null.
    if (!list || list->kind != JSON_ARRAY || k < 1 || (size_t)k > list->count) return nullptr;
    return list->items[k - 1];
}

// A JSON null counts as not given, so "turn": null is allowed even in setup 1.
static bool js_given(json_node *v) { return v && v->kind != JSON_NULL; }

void cam_job_setup_name(json_node *job, int k, char *out, size_t n)
{
    if (!out || !n) return;
    // The setup's own non-empty name wins; otherwise the job name's stem with -k.nc is used, e.g.
    // stem plate with k = 2 gives plate-2.nc.
    json_node *own = json_get(js_setup(job, k), "name");
    if (own && own->kind == JSON_STRING && own->text[0]) {
        snprintf(out, n, "%s", own->text);
        return;
    }
    char stem[200];
    name_stem(js_job_name(job), stem);
    snprintf(out, n, "%s-%d.nc", stem, k);
}

static bool js_same_folder(const char *a, const char *b)
{
    char fa[200], fb[200];
    progstore_folder_name(a, fa, sizeof fa);
    progstore_folder_name(b, fb, sizeof fb);
    // Two names clash when progstore_folder_name maps them to folder names that are equal ignoring
    // case.
    return !strcasecmp(fa, fb);
}

static bool js_fixture_name(const char *name)
{
    // The valid names are setup_fixture_name's six, indices 0 to 5.
    for (int i = 0; i < 6; i++)
        if (!strcmp(name, setup_fixture_name(i))) return true;
    return false;
}

// The fixture's checks; true when it passes.
static bool js_fixture(json_node *fx, int k, char *err, size_t errn)
{
    // A fixture is either a name string or an object whose kind holds the name; anything else
    // gives an empty name, which fails.
    json_node *kind = fx->kind == JSON_OBJECT ? json_get(fx, "kind") : nullptr;
    const char *name = fx->kind == JSON_STRING ? fx->text : kind && kind->kind == JSON_STRING ? kind->text : "";
    if (!js_fixture_name(name)) {
        snprintf(err, errn,
                 "setup %d: fixture \"%.40s\" - one of fixed, none, tape, clamps, vise, vblock, or an object, e.g. "
                 "{\"kind\": \"vise\", \"protrude\": 4} (the top 4 mm over the jaws), {\"kind\": \"clamps\", \"sides\": "
                 "\"v\"} (along the long sides)",
                 k, name);
        return false;
    }
    for (size_t i = 0; fx->kind == JSON_OBJECT && i < fx->count; i++) {
        const char *key = fx->keys[i];
        json_node *v = fx->items[i];
        // Every other member must suit the kind: sides only for clamps, with u, v or a; protrude
        // only for a vise, above 0 and below 1000. Any other member, or one on the wrong kind,
        // fails.
        if (!strcmp(key, "kind")) continue;
        bool ok = false;
        if (!strcmp(key, "sides") && !strcmp(name, "clamps"))
            ok = v->kind == JSON_STRING && (!strcmp(v->text, "u") || !strcmp(v->text, "v") || !strcmp(v->text, "a"));
        else if (!strcmp(key, "protrude") && !strcmp(name, "vise"))
            ok = v->kind == JSON_NUMBER && v->number > 0 && v->number < 1000;
        if (!ok) {
            snprintf(err, errn,
                     "setup %d: fixture's \"%.40s\" - a vise takes protrude (mm, the top over the jaws), clamps take "
                     "sides (\"u\" at the ends, \"v\" along the long sides, \"a\" all four): e.g. {\"kind\": \"vise\", "
                     "\"protrude\": 4}",
                     k, key);
            return false;
        }
    }
    return true;
}

// Set-up k's own checks (steps 1 to 12); true when it passes.
static bool js_check(json_node *job, json_node *s, int k, char *err, size_t errn)
{
    if (!s || s->kind != JSON_OBJECT) {
        snprintf(err, errn,
                 "setup %d: an object with its features - e.g. {\"turn\": \"u\", \"features\": [{\"op\": \"face\", "
                 "\"x0\": 0, \"y0\": 0, \"x1\": 40, \"y1\": 30, \"depth\": 1}]}",
                 k);
        return false;
    }
    // Unknown keys fail first, before features is looked at.
    for (size_t i = 0; i < s->count; i++) {
        bool known = false;
        for (const char *m : JS_MEMBERS) known = known || !strcmp(s->keys[i], m);
        if (known) continue;
        snprintf(err, errn,
                 "setup %d: \"%.40s\" is not a setup's - it takes features, name, turn, fixture, zero, tool, tools, "
                 "cutting and safe_z: e.g. {\"turn\": \"u\", \"zero\": \"front-left-top\", \"features\": [...]}",
                 k, s->keys[i]);
        return false;
    }
    json_node *features = json_get(s, "features");
    if (!features || features->kind != JSON_ARRAY || !features->count) {
        snprintf(err, errn,
                 "setup %d: features - its operations, as a job's: e.g. {\"features\": [{\"op\": \"face\", \"x0\": 0, "
                 "\"y0\": 0, \"x1\": 40, \"y1\": 30, \"depth\": 1}]}",
                 k);
        return false;
    }
    json_node *name = json_get(s, "name");
    // A name must be a non-empty string under 200 bytes, the size of the buffers names are written
    // into.
    if (name && (name->kind != JSON_STRING || !name->text[0] || strlen(name->text) >= 200)) {
        char stem[200];
        name_stem(js_job_name(job), stem);
        snprintf(err, errn, "setup %d: name - its program's, e.g. \"%s-top.nc\" (left out: \"%s-%d.nc\")", k, stem,
                 stem, k);
        return false;
    }
    // change records a turn other than none, any fixture or any zero; setup 1 may have none of
    // these.
    bool change = false;
    json_node *turn = json_get(s, "turn");
    if (js_given(turn)) {
        const char *t = turn->kind == JSON_STRING ? turn->text : nullptr;
        if (!t || (strcmp(t, "u") && strcmp(t, "v") && strcmp(t, "none"))) {
            snprintf(err, errn,
                     "setup %d: turn \"%.20s\" - \"u\" (turned over about the blank's u axis, its length: front and "
                     "back change places) or \"v\" (about its v axis: left and right), \"none\" not turned - e.g. "
                     "{\"turn\": \"u\", \"features\": [...]}",
                     k, t ? t : "?");
            return false;
        }
        change = strcmp(t, "none") != 0;
    }
    json_node *fixture = json_get(s, "fixture");
    if (js_given(fixture)) {
        if (!js_fixture(fixture, k, err, errn)) return false;
        change = true;
    }
    json_node *zero = json_get(s, "zero");
    if (js_given(zero)) {
        const char *z = zero->kind == JSON_STRING ? zero->text : "";
        if (strcmp(z, "front-left-top") && strcmp(z, "center-top")) {
            snprintf(err, errn,
                     "setup %d: zero - where G54 is set on the blank: \"front-left-top\" or \"center-top\" "
                     "(setup_work_zero's corners), e.g. {\"turn\": \"u\", \"zero\": \"center-top\", \"features\": "
                     "[...]}",
                     k);
            return false;
        }
        change = true;
    }
    if (k == 1 && change) {
        snprintf(err, errn,
                 "setup 1 is the machine's setup as it is (its blank, its fixture, its G54): turn, fixture and zero say "
                 "how a later setup differs from the one before - e.g. %s",
                 JS_EXAMPLE);
        return false;
    }
    // tool, tools, cutting and safe_z are only type-checked here; their contents are left to
    // generation.
    json_node *tool = json_get(s, "tool");
    if (tool && (tool->kind != JSON_STRING || !tool->text[0])) {
        snprintf(err, errn, "setup %d: tool - the tool's spec, e.g. \"flat 6 n3 L20\"", k);
        return false;
    }
    json_node *tools = json_get(s, "tools");
    if (tools && tools->kind != JSON_OBJECT) {
        snprintf(err, errn, "setup %d: tools - its tool table, e.g. {\"1\": \"flat 6 n3 L20\", \"2\": \"drill 5\"}", k);
        return false;
    }
    json_node *cutting = json_get(s, "cutting");
    if (cutting && cutting->kind != JSON_OBJECT) {
        snprintf(err, errn, "setup %d: cutting - its values over the job's, e.g. {\"rpm\": 12000, \"ap\": 0.5}", k);
        return false;
    }
    json_node *safe = json_get(s, "safe_z");
    if (safe && safe->kind != JSON_NUMBER) {
        snprintf(err, errn, "setup %d: safe_z - the clearance height over Z0 (mm), e.g. 5", k);
        return false;
    }
    return true;
}

int cam_job_setups(json_node *job, char *err, size_t errn)
{
    // Returns 0 when the job has no setups, -1 with err at the first fault, and otherwise the
    // number of setups.
    json_node *list = json_get(job, "setups");
    if (!list) return 0;
    if (json_get(job, "nest")) {
        snprintf(err, errn,
                 "setups or nest, not both yet: a nest is one setup's parts - e.g. {\"name\": \"plates.nc\", \"nest\": "
                 "{\"plate\": [0, 0, 100, 80], \"depth\": 3.3, \"parts\": [{\"geometry\": \"bracket\", \"count\": 4}]}}");
        return -1;
    }
    if (json_get(job, "features")) {
        snprintf(err, errn, "features or setups, not both: a job in setups has its features in each setup - e.g. %s",
                 JS_EXAMPLE);
        return -1;
    }
    if (list->kind != JSON_ARRAY || !list->count || list->count > (size_t)JS_MOST) {
        const char *why = list->kind != JSON_ARRAY ? "not a list" : !list->count ? "none given" : "too many";
        snprintf(err, errn, "setups: a list of 1 to %d setups (%s), each with its features - e.g. %s", JS_MOST, why,
                 JS_EXAMPLE);
        return -1;
    }
    const char *job_name = js_job_name(job);
    // Each name is kept so that every later setup can be compared against all earlier ones.
    char names[JS_MOST][200];
    for (int k = 1; k <= (int)list->count; k++) {
        if (!js_check(job, list->items[k - 1], k, err, errn)) return -1;
        char *own = names[k - 1];
        cam_job_setup_name(job, k, own, sizeof names[0]);
        // A setup whose program falls into the job's own folder is rejected, e.g. a setup named
        // exactly like the job.
        if (js_same_folder(own, job_name)) {
            char stem[200];
            name_stem(job_name, stem);
            snprintf(err, errn,
                     "setup %d: its program '%.100s' has the job's name - the job's versions are kept under it: name "
                     "the program otherwise, e.g. \"%.100s-%d.nc\" (the name left out)",
                     k, own, stem, k);
            return -1;
        }
        for (int j = 1; j < k; j++)
            if (js_same_folder(names[j - 1], own)) {
                snprintf(err, errn,
                         "setups %d and %d: both programs are '%.100s' (one folder of versions) - name them apart, "
                         "e.g. \"name\": \"plate-side%d.nc\"",
                         j, k, own, k);
                return -1;
            }
    }
    return (int)list->count;
}

static void js_member(jb_buf *b, int *n, const char *key, const json_node *value)
{
    // n counts the members written, placing a comma before all but the first.
    jb_puts(b, (*n)++ ? "," : "");
    jb_str(b, key);
    jb_puts(b, ":");
    jb_json(b, value);
}

// The job's cutting values with the set-up's over them, then the set-up's own.
static void js_cutting(jb_buf *b, json_node *job_cut, json_node *own)
{
    // When either side is missing or not an object, the setup's value, if present, replaces the
    // job's whole.
    if (!job_cut || !own || job_cut->kind != JSON_OBJECT || own->kind != JSON_OBJECT) {
        jb_json(b, own ? own : job_cut);
        return;
    }
    int n = 0;
    jb_puts(b, "{");
    // Job keys keep their order, taking the setup's value where it has one, and setup-only keys
    // follow: job {rpm: 10000, feed: 800} with setup {rpm: 12000, ap: 0.5} gives {rpm: 12000,
    // feed: 800, ap: 0.5}.
    for (size_t i = 0; i < job_cut->count; i++) {
        json_node *over = json_get(own, job_cut->keys[i]);
        js_member(b, &n, job_cut->keys[i], over ? over : job_cut->items[i]);
    }
    for (size_t i = 0; i < own->count; i++)
        if (!json_get(job_cut, own->keys[i])) js_member(b, &n, own->keys[i], own->items[i]);
    jb_puts(b, "}");
}

json_node *cam_job_setup(json_node *job, int k, char *err, size_t errn)
{
    // Every call rechecks all setups, so a fault in any one of them blocks every k.
    int count = cam_job_setups(job, err, errn);
    if (count < 0) return nullptr;
    if (k < 1 || k > count) {
        snprintf(err, errn, "cam_job: no setup %d in the job (%d setup%s)", k, count, count == 1 ? "" : "s");
        return nullptr;
    }
    json_node *s = js_setup(job, k);
    char name[200];
    cam_job_setup_name(job, k, name, sizeof name);
    // A setup's own value replaces the job's outright for these keys; cutting is merged instead,
    // and name becomes the setup's program name.
    static const char *const over[] = {"tool", "tools", "safe_z"};
    jb_buf b = {};
    int n = 0;
    jb_puts(&b, "{");
    for (size_t i = 0; i < job->count; i++) {
        const char *key = job->keys[i];
        // setups is left out so the result is a plain job that cam_job_generate accepts; the
        // setup's turn, fixture and zero are not copied either.
        if (!strcmp(key, "setups")) continue;
        jb_puts(&b, n++ ? "," : "");
        jb_str(&b, key);
        jb_puts(&b, ":");
        json_node *own = json_get(s, key);
        bool taken = false;
        for (const char *o : over) taken = taken || !strcmp(key, o);
        if (!strcmp(key, "name")) jb_str(&b, name);
        else if (!strcmp(key, "cutting")) js_cutting(&b, job->items[i], own);
        else jb_json(&b, taken && own ? own : job->items[i]);
    }
    // features comes only from the setup, since cam_job_setups rejects a job that has its own.
    js_member(&b, &n, "features", json_get(s, "features"));
    // The leading comma is always right here, because features has just been written.
    if (!json_get(job, "name")) {
        jb_puts(&b, ",\"name\":");
        jb_str(&b, name);
    }
    static const char *const added[] = {"tool", "tools", "safe_z", "cutting"};
    // Setup values for keys the job lacks are added here, since the loop above sees only the job's
    // keys.
    for (const char *key : added)
        if (!json_get(job, key) && json_get(s, key)) js_member(&b, &n, key, json_get(s, key));
    jb_puts(&b, "}");
    json_node *out = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    if (!out) snprintf(err, errn, "cam_job: out of memory");
    return out;
}

int cam_job_setup_info(json_node *job, int k, cam_setup_info_t *info)
{
    *info = cam_setup_info_t{};
    json_node *s = js_setup(job, k);
    if (!s || s->kind != JSON_OBJECT) return 0;
    cam_job_setup_name(job, k, info->name, sizeof info->name);
    const char *turn = json_str(json_get(s, "turn"), "");
    // A turn of none, or no turn at all, gives 0.
    info->turn = !strcmp(turn, "u") ? 'u' : !strcmp(turn, "v") ? 'v' : 0;
    json_node *fx = json_get(s, "fixture");
    if (fx && fx->kind == JSON_STRING) snprintf(info->fixture, sizeof info->fixture, "%s", fx->text);
    if (fx && fx->kind == JSON_OBJECT) {
        snprintf(info->fixture, sizeof info->fixture, "%s", json_str(json_get(fx, "kind"), ""));
        // sides keeps only its first character, or 0 when absent.
        info->sides = json_str(json_get(fx, "sides"), "")[0];
        info->protrude = json_num(json_get(fx, "protrude"), 0);
    }
    const char *zero = json_str(json_get(s, "zero"), "");
    // Without its own zero, a later setup that has a turn (none included) or a fixture reports
    // front-left-top; setup 1, or a setup with neither, reports no zero.
    if (*zero) snprintf(info->zero, sizeof info->zero, "%s", zero);
    else if (k > 1 && (js_given(json_get(s, "turn")) || js_given(fx)))
        snprintf(info->zero, sizeof info->zero, "front-left-top");
    return 1;
}

char *cam_job_generate(json_node *job, const gen_params_t *params,
                       void (*progress)(void *user, int index, int count, const char *op), void *user,
                       const std::atomic<int32_t> *cancel, gen_info_t *info, char *err, size_t errn)
{
    if (info) *info = gen_info_t{};
    if (!job || job->kind != JSON_OBJECT) {
        snprintf(err, errn,
                 "cam_job: the job is program_generate's arguments, an object - e.g. {\"features\": [{\"op\": "
                 "\"pocket\", \"geometry\": \"heart\", \"depth\": 2}], \"tool\": \"flat 6 n2 L15.5\"}");
        return nullptr;
    }
    if (json_get(job, "setups")) {
        snprintf(err, errn, "cam_job: the job is in setups, a program each - cam_job_setup gives setup k as a job of its own");
        return nullptr;
    }
    gen_params_t p;
    // The caller's params are copied, so the job's members override the copy and never the
    // caller's struct.
    if (params) p = *params;
    else gen_defaults(&p);
    json_node *tool = json_get(job, "tool");
    if (tool && tool->kind == JSON_STRING) snprintf(p.tool, sizeof p.tool, "%s", tool->text);
    json_node *material = json_get(job, "material");
    if (material && material->kind == JSON_STRING) {
        // material_code's code is used when there is one; when it differs from the given text, the
        // text is also kept in material_text, cut to 40 characters.
        const char *code = material_code(material->text);
        snprintf(p.material, sizeof p.material, "%s", code ? code : material->text);
        if (strcmp(p.material, material->text) != 0) snprintf(p.material_text, sizeof p.material_text, "%.40s", material->text);
    }
    json_node *name = json_get(job, "name");
    if (name && name->kind == JSON_STRING) snprintf(p.name, sizeof p.name, "%s", name->text);
    json_node *cutting = json_get(job, "cutting");
    struct {
        const char *key;
        double *value;
    } values[] = {{"rpm", &p.rpm}, {"feed", &p.feed}, {"ap", &p.ap}, {"ae", &p.ae}, {"finish_ap", &p.finish_ap}};
    for (auto &v : values) {
        json_node *x = json_get(cutting, v.key);
        // Only numeric cutting values override the params; values of any other kind are ignored.
        if (x && x->kind == JSON_NUMBER) *v.value = x->number;
    }
    json_node *safe = json_get(job, "safe_z");
    if (safe && safe->kind == JSON_NUMBER) p.safe_z = safe->number;
    p.progress = progress, p.user = user, p.cancel = cancel;
    gen_info_t own = {};
    // When the caller passes no info, a local one takes gen_program's info and is freed right
    // after.
    char *text = gen_program(json_get(job, "features"), &p, info ? info : &own, err, errn);
    if (!info) gen_info_free(&own);
    return text;
}
