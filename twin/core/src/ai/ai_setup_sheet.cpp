// The setup-sheet tool: gathers the job kept with a program, each set-up's stored program version
// and what each of its features became, the blank as the call's machine has it set up (else the
// job's), and hands them to the setup sheet, which renders, writes and audits the page.
#include "ai/ai_setup_sheet.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "cam/cam_job.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "inspect/ssheet.h"
#include "prog/progstore.h"

// SHEET_ERR sizes every error buffer that the job, generation and sheet calls here fill, at 700
// characters.
enum { SHEET_ERR = 700 };

// Everything the sheet points into, freed together.
struct sheet_call {
    ssheet_t sheet;
    json_node *job;
    json_node *parts[SSHEET_SETUPS];   // each program's job part, owned
    char names[SSHEET_SETUPS][200];
    char *programs[SSHEET_SETUPS];
    gen_info_t infos[SSHEET_SETUPS];
    cam_setup_info_t setup_infos[SSHEET_SETUPS];
    // Each entry holds one turn letter and its terminating zero, so a set-up's turn can point at
    // it as a string.
    char turns[SSHEET_SETUPS][2];
    // This scratch space is handed to ssheet_heights, with room for 400 characters per set-up.
    char texts[SSHEET_SETUPS * 400];
    json_node *blank;   // the machine's set-up, or null
    char *tools;        // the machine's tool table as JSON text, or null
    char tool[100];
    char machine[24];   // empty when no machine was used
};

// The loop walks all SSHEET_SETUPS slots, not only the filled ones. The unused slots are still
// zero from the calloc in t_setup_sheet.
static void sheet_call_free(sheet_call *s)
{
    for (int i = 0; i < SSHEET_SETUPS; i++) {
        json_free(s->parts[i]);
        free(s->programs[i]);
        gen_info_free(&s->infos[i]);
    }
    json_free(s->job);
    json_free(s->blank);
    free(s->tools);
}

// Serialises a node into an owned JSON text. A missing node and a JSON null both give null, so
// callers treat them the same.
static char *sheet_text(json_node *v)
{
    if (!v || v->kind == JSON_NULL) return nullptr;
    jb_buf b = {};
    jb_json(&b, v);
    return jb_take(&b);
}

// The blank and the tools as the call's machine has them, when a machine runs already; a machine
// that cannot be reached is no error.
static void sheet_machine(ai_call *c, sheet_call *s)
{
    // Nothing is gathered unless use_twin succeeds, and the job's own blank and tools then stand.
    if (use_twin(c, false)) {
        json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
        json_node *f = json_get(st, "frame");
        if (f) {
            // The set-up spec is taken only while setup.on is non-zero. It is serialised and
            // parsed again, so s->blank owns its own tree after st is freed.
            if (jnum(f, "setup.on", 0) != 0) {
                char *spec = sheet_text(json_path(f, "setup.spec"));
                s->blank = spec ? json_parse(spec, nullptr, 0) : nullptr;
                free(spec);
            }
            json_node *table = json_path(f, "job.tools");
            // An empty or non-object tool table leaves s->tools null, so sheet_with_machine adds
            // no table.
            if (table && table->kind == JSON_OBJECT && table->count > 0) s->tools = sheet_text(table);
            snprintf(s->tool, sizeof s->tool, "%.99s", jstr(f, "tool_spec", ""));
            snprintf(s->machine, sizeof s->machine, "%s", c->machine_name);
        }
        json_free(st);
        release_twin(c);
    }
    // Clears any error that use_twin or rq left, because the sheet carries on without the machine.
    c->error[0] = 0;
}

// The job part with the machine's tool table and tool where the job names none.
static json_node *sheet_with_machine(json_node *part, const sheet_call *s)
{
    // Only members the part lacks are added, so a part that names its own tools or tool keeps
    // them.
    bool add_tools = s->tools && !json_get(part, "tools"), add_tool = s->tool[0] && !json_get(part, "tool");
    if (!add_tools && !add_tool) return part;
    jb_buf b = {};
    jb_json(&b, part);
    if (!b.text || b.len < 2) {
        jb_free(&b);
        return part;
    }
    // Drops the final brace so members can be appended. For example, {"zero":"center-top"} becomes
    // {"zero":"center-top","tool":"flat 6 n3"} once the closing brace is written again.
    b.text[--b.len] = 0;   // the closing brace
    // A comma goes in only when the part already has members, so an empty {} becomes
    // {"tools":...}.
    const char *sep = part->count ? "," : "";
    if (add_tools) {
        jb_putf(&b, "%s\"tools\":", sep);
        jb_puts(&b, s->tools);
        sep = ",";
    }
    if (add_tool) {
        jb_putf(&b, "%s\"tool\":", sep);
        jb_str(&b, s->tool);
    }
    jb_puts(&b, "}");
    json_node *merged = json_parse(b.text, nullptr, 0);
    jb_free(&b);
    // On a parse failure the original part is returned untouched. On success the original is
    // freed, and the caller must use the returned node in its place.
    if (!merged) return part;
    json_free(part);
    return merged;
}

// A version's side record in the program's list of versions.
static json_node *sheet_version_record(json_node *list, int version)
{
    // Returns the first item whose version matches. A missing or non-array list gives null, and
    // records without a version read as -1, so they never match.
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++)
        if ((int)json_num(json_get(list->items[i], "version"), -1) == version) return list->items[i];
    return nullptr;
}

// The generator's options with the job part's tool table; the rest the generation reads from the
// job itself.
static void sheet_params(json_node *part, gen_params_t *p)
{
    // Starts from the generator's defaults and keeps at most 16 tools from the table.
    gen_defaults(p);
    json_node *table = json_get(part, "tools");
    p->tool_count = 0;
    for (size_t i = 0; table && table->kind == JSON_OBJECT && i < table->count && p->tool_count < 16; i++) {
        char *end = nullptr;
        // A key must be a whole positive decimal number that fits in int32, and its value must be
        // a string. For example, "3":"flat 6 n3" is taken, while keys such as "T3", "0" or "3a"
        // are skipped.
        long number = strtol(table->keys[i], &end, 10);
        if (end == table->keys[i] || *end || number <= 0 || number > 0x7fffffff || table->items[i]->kind != JSON_STRING)
            continue;
        p->tools[p->tool_count].number = (int32_t)number;
        snprintf(p->tools[p->tool_count].spec, sizeof p->tools[0].spec, "%.63s", table->items[i]->text);
        p->tool_count++;
    }
}

// What each feature of program k became: the "ops" record of its version, or of the version the
// optimiser started from, or the job part generated again when that gives the same text.
static bool sheet_ops(ai_call *c, sheet_call *s, int k)
{
    const char *name = s->names[k];
    int version = s->sheet.setups[k].version;
    jb_buf lb = {};
    progstore_list(name, &lb);
    json_node *list = lb.text ? json_parse(lb.text, nullptr, 0) : nullptr;
    jb_free(&lb);
    // The line count of the asked version, or -1 when it has no record. Each optimiser hop below
    // is checked against this count.
    int first_lines = (int)json_num(json_get(sheet_version_record(list, version), "lines"), -1);
    bool found = false;
    // The loop steps only to earlier parents. The cap of 1000 hops bounds the walk even so.
    for (int v = version, hops = 0; v > 0 && hops < 1000 && !found; hops++) {
        char *extra = progstore_get_extra(name, v, "ops");
        json_node *ops = extra ? json_parse(extra, nullptr, 0) : nullptr;
        free(extra);
        found = ops && ssheet_ops_read(ops, &s->infos[k]);
        json_free(ops);
        if (found) break;
        json_node *rec = sheet_version_record(list, v);
        int parent = (int)json_num(json_get(rec, "parent"), 0);
        json_node *parent_rec = sheet_version_record(list, parent);
        // The walk steps to the parent only when the optimiser wrote this version and the parent
        // has as many lines as the first version. The parent's default of -2 keeps a missing count
        // from equalling first_lines' -1. For example, version 7 by the optimiser, with parent 5
        // and both at 120 lines, reads version 5's ops.
        bool optimised = !strcmp(json_str(json_get(rec, "author"), ""), "optimizer") && parent > 0 && parent < v &&
                         (int)json_num(json_get(parent_rec, "lines"), -2) == first_lines;
        if (!optimised) break;
        v = parent;
    }
    json_free(list);
    if (found) return true;
    char err[SHEET_ERR] = "";
    // Clears whatever a failed read left in the infos before generating the job part again.
    gen_info_free(&s->infos[k]);
    gen_params_t params;
    sheet_params(s->parts[k], &params);
    char *again = cam_job_generate(s->parts[k], &params, nullptr, nullptr, nullptr, &s->infos[k], err, sizeof err);
    // The regenerated infos count only when the regenerated text equals the stored program
    // exactly. Otherwise the call fails.
    bool same = again && !strcmp(again, s->programs[k]);
    free(again);
    if (same) return true;
    return fail(c,
                "version %d of %.150s: what each feature became is not kept with it (program_generate keeps it beside "
                "the versions it writes from now on; one edited by hand has none) - program_generate the job again, or "
                "give the version it wrote",
                version, name);
}

// Program k: its name, job part, last version, text, operations and, in set-ups, how it is held.
static bool sheet_program(ai_call *c, sheet_call *s, int k, int setups)
{
    const char *program = arg_str(c->args, "program", "");
    char err[SHEET_ERR] = "";
    // With set-ups, part k is set-up k+1 of the job under its own program name. Without them, the
    // whole job is copied as the single part under the tool's program name.
    if (setups) {
        cam_job_setup_name(s->job, k + 1, s->names[k], sizeof s->names[k]);
        s->parts[k] = cam_job_setup(s->job, k + 1, err, sizeof err);
    } else {
        snprintf(s->names[k], sizeof s->names[k], "%s", program);
        char *whole = sheet_text(s->job);
        s->parts[k] = whole ? json_parse(whole, nullptr, 0) : nullptr;
        free(whole);
        if (!s->parts[k]) snprintf(err, sizeof err, "out of memory");
    }
    const char *name = s->names[k];
    if (!s->parts[k]) return fail(c, "program %s: %s", name, err);
    // Names taken from the job are checked too, because they are looked up in the program store.
    if (!file_name_ok(name))
        return fail(c, "setup %d's program: letters, digits, blanks, . _ - only (at most 100, not beginning with a dot, "
                       "no \"..\") - not \"%.100s\"",
                    k + 1, name);
    // The program's last saved version is always used, whatever job version was loaded.
    int version = progstore_last(name);
    if (version < 1) return fail(c, "program %s: %s", name, "no version saved");
    s->programs[k] = progstore_load(name, version, err, sizeof err);
    if (!s->programs[k]) return fail(c, "program %s: %s", name, err);
    // The merge comes before u->job takes the pointer, because sheet_with_machine may free the old
    // part.
    s->parts[k] = sheet_with_machine(s->parts[k], s);
    ssheet_setup_t *u = &s->sheet.setups[k];
    u->job = s->parts[k];
    u->name = name;
    u->version = version;
    u->program = s->programs[k];
    u->ops = &s->infos[k];
    json_node *zero = json_get(s->parts[k], "zero");
    u->zero = zero && zero->kind == JSON_STRING ? zero->text : nullptr;
    s->sheet.n_setups = k + 1;
    if (!sheet_ops(c, s, k)) return false;
    cam_setup_info_t *in = &s->setup_infos[k];
    // Without set-ups, or when the job gives no hold for this one, the turn, fixture and
    // protrusion stay unset.
    if (!setups || !cam_job_setup_info(s->job, k + 1, in)) return true;
    if (in->turn) {
        s->turns[k][0] = in->turn;
        u->turn = s->turns[k];
    }
    u->fixture = in->fixture;
    u->protrude = in->protrude;
    // A set-up with no zero of its own takes the previous set-up's zero and is marked inherited.
    // The first set-up keeps its part's "zero".
    if (in->zero[0]) {
        u->zero = in->zero;
    } else if (k > 0) {
        u->zero = s->sheet.setups[k - 1].zero;
        u->zero_inherited = true;
    }
    return true;
}

static bool sheet_args(ai_call *c, int *paper)
{
    const char *program = arg_str(c->args, "program", "");
    if (!program[0])
        return fail(c, "setup_sheet wants program: the name program_generate was given (its job is kept with it)");
    if (!file_name_ok(program))
        return fail(c, "program: letters, digits, blanks, . _ - only (at most 100, not beginning with a dot, no "
                       "\"..\") - not \"%.100s\"",
                    program);
    // paper stays 0 when absent, leaving the choice to the region. "a4" gives 1 and "letter" gives
    // 2, and any other value, including a non-string, fails.
    json_node *p = json_get(c->args, "paper");
    *paper = 0;
    if (!p) return true;
    if (p->kind == JSON_STRING && !strcmp(p->text, "a4")) *paper = 1;
    else if (p->kind == JSON_STRING && !strcmp(p->text, "letter")) *paper = 2;
    else return fail(c, "paper: a4 or letter (left out: the region's - Letter in the United States and Canada)");
    return true;
}

static void sheet_answer(ai_call *c, sheet_call *s, const char *path, const char *sha, size_t bytes, int paper)
{
    const char *program = arg_str(c->args, "program", "");
    // With paper 0, ssheet_paper_auto decides, and its 2 means letter.
    bool letter = paper == 2 || (paper == 0 && ssheet_paper_auto() == 2);
    jb_buf *b = &c->out;
    jb_puts(b, "{\"file\":");
    jb_str(b, path);
    jb_puts(b, ",\"sha256\":");
    jb_str(b, sha);
    jb_putf(b, ",\"bytes\":%lu,\"paper\":\"%s\",\"programs\":[", (unsigned long)bytes, letter ? "letter" : "a4");
    for (int k = 0; k < s->sheet.n_setups; k++) {
        const ssheet_setup_t *u = &s->sheet.setups[k];
        char hex[65];
        // Each hash is taken over the program text that was loaded, so it can be matched against
        // the text that runs.
        sha256_hex(u->program, strlen(u->program), hex);
        jb_puts(b, k ? ",{\"name\":" : "{\"name\":");
        jb_str(b, u->name);
        jb_putf(b, ",\"version\":%d,\"sha256\":\"%s\"}", u->version, hex);
    }
    jb_puts(b, "],\"z_clearance\":");
    ssheet_z_json(&s->sheet, b);
    jb_puts(b, "}");
    char words[600] = "";
    ssheet_z_words(&s->sheet, words, sizeof words);
    say(c,
        "The setup sheet of %s: %s - print it for the operator. Its Z clearance: %s. The times on it are the twin's "
        "estimates from the program, not measured.",
        program, path, words);
}

// Fills the sheet, renders and writes it; false with the call failed.
static bool sheet_write(ai_call *c, sheet_call *s, int paper, int setups)
{
    char date[40] = "", maker[120];
    plat_time_iso(date, sizeof date, plat_utc());
    // Keeps the first ten characters of the ISO timestamp, which is its date part.
    date[10] = 0;
    snprintf(maker, sizeof maker, "%s %s", i18n_gettext(nullptr, "Ferrowvale Studio"), "1.2.1");
    ssheet_t *sh = &s->sheet;
    sh->job = s->job;
    sh->name = arg_str(c->args, "program", "");
    // The machine's set-up blank, when read, comes before the job's "blank".
    sh->blank = s->blank ? s->blank : json_get(s->job, "blank");
    sh->probe = "probe 2 L30";
    sh->holder = "ER11";
    sh->machine = "KR-5";
    sh->paper = paper;
    sh->written_by = maker;
    sh->date = date;
    ssheet_heights(sh, sh->blank, s->setup_infos, setups > 0, s->texts);
    char err[SHEET_ERR] = "";
    size_t len = 0;
    char *html = ssheet_html(sh, &len, err, sizeof err);
    if (!html) return fail(c, "%s", err[0] ? err : "the setup sheet could not be made");
    char path[1400] = "", sha[65] = "";
    // On success, ssheet_write fills in the path and hash that the audit and the answer report.
    bool ok = ssheet_write(html, len, sh->name, nullptr, path, sizeof path, sha, err, sizeof err);
    free(html);
    if (!ok) return fail(c, "%s", err);
    // The client's name is recorded, or "AI" when it is empty. The machine is recorded only when
    // sheet_machine reached one.
    ssheet_audit(sh, path, sha, len, c->client[0] ? c->client : "AI", s->machine[0] ? s->machine : nullptr);
    audit_flush();
    sheet_answer(c, s, path, sha, len, paper);
    return true;
}

int t_setup_sheet(ai_call *c)
{
    int paper = 0;
    // The arguments are checked before anything is allocated, so a bad call returns without
    // cleanup.
    if (!sheet_args(c, &paper)) return 0;
    const char *program = arg_str(c->args, "program", "");
    sheet_call *s = (sheet_call *)calloc(1, sizeof *s);
    if (!s) return fail(c, "out of memory");
    ssheet_init(&s->sheet);
    char err[SHEET_ERR] = "";
    cam_job_meta_t meta;
    int ok = 1, setups = 0;
    // A version of 0, used when none is given, asks for the job's last version.
    s->job = cam_job_load(program, (int)arg_num(c->args, "version", 0), &meta, err, sizeof err);
    if (!s->job) ok = fail(c, "program %s: no job kept with it (%s) - program_generate keeps one", program, err);
    // A negative count is an error. Zero means the job is one program without set-ups.
    if (ok && (setups = cam_job_setups(s->job, err, sizeof err)) < 0) ok = fail(c, "program %s: %s", program, err);
    if (ok) {
        s->sheet.version = meta.version;
        sheet_machine(c, s);
        // Set-ups past SSHEET_SETUPS are not taken.
        int count = setups > 0 ? setups : 1;
        for (int k = 0; ok && k < count && k < SSHEET_SETUPS; k++) ok = sheet_program(c, s, k, setups);
    }
    if (ok) ok = sheet_write(c, s, paper, setups);
    // Every path after the calloc reaches here, including failed ones.
    sheet_call_free(s);
    free(s);
    return ok;
}
