// The CAM self-test's checks of CAM jobs: jobs in set-ups, job versions kept beside the programs of
// the program store, the examples' own jobs, and a job's generation with its progress reports,
// cancellation and per-feature cutting values. Every store a check makes lives in a folder of
// this run under the temporary folder and is removed whole, whatever the check found.
#include "cam_cli/selftest_jobs.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/builtin.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

namespace {

// The plate job: three set-ups, the second turned over in the vise, the third its own program.
const char *const sj_plate =
    "{\"name\": \"plate.nc\", \"tool\": \"flat 6 n3 L20\", \"material\": \"6061-T6\", \"cutting\": {\"rpm\": 12000, "
    "\"ap\": 0.8}, \"safe_z\": 4, \"title\": \"Plate\", \"setups\": [{\"features\": [{\"op\": \"pocket\", \"shape\": "
    "\"rect\", \"x0\": 8, \"y0\": 8, \"x1\": 24, \"y1\": 22, \"r\": 3, \"depth\": 3}, {\"op\": \"bore\", \"points\": "
    "[[32, 8], [32, 22]], \"d\": 8, \"depth\": 10.5}]}, {\"turn\": \"u\", \"cutting\": {\"ap\": 0.5}, \"fixture\": "
    "{\"kind\": \"vise\", \"protrude\": 4}, \"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 40, \"y1\": "
    "30, \"depth\": 1}, {\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 20, \"cy\": 15, \"d\": 12, \"depth\": 2}]}, "
    "{\"name\": \"plate back.nc\", \"turn\": \"v\", \"zero\": \"center-top\", \"tool\": \"flat 4 n2 L15\", "
    "\"features\": [{\"op\": \"slot\", \"x0\": -10, \"y0\": 0, \"x1\": 10, \"y1\": 0, \"width\": 6, \"depth\": 1}]}]}";

// What set-up 2 of the plate job must be as a job of its own.
const char *const sj_flat2 =
    "{\"name\": \"plate-2.nc\", \"tool\": \"flat 6 n3 L20\", \"material\": \"6061-T6\", \"cutting\": {\"rpm\": 12000, "
    "\"ap\": 0.5}, \"safe_z\": 4, \"title\": \"Plate\", \"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": "
    "40, \"y1\": 30, \"depth\": 1}, {\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 20, \"cy\": 15, \"d\": 12, "
    "\"depth\": 2}]}";

// Each of these names is reported once per run by setups_test, even when the plate job cannot be
// read.
const char *const sj_setups_name =
    "a job in setups (C4.1): counted, each setup's program named (its own, else the job's -k), turn / fixture "
    "/ zero as said (front-left-top after a turn); setup 2 as a job of features - the job's members, the "
    "setup's cutting over the job's - makes the very program; setup 3 its own tool";
const char *const sj_wrong_name =
    "a job in setups: what is wrong said with the setup and an example (features as well, none, not a list, "
    "a setup without features, a wrong turn, turn or zero on setup 1, two programs alike in their folder, the "
    "job's own name, an unknown key, a fixture, its sides, a zero, safe_z); no setup 4; the job as a whole "
    "not generated";
const char *const sj_kept_name =
    "a job in setups kept: each setup's program with its version and hash beside the job; the same again not "
    "saved, a program's new version a new one, read back the same; a job of features as before (no "
    "programs); the shapes it names by setup";

// The compact JSON of a tree, or "" (the caller frees it).
char *sj_compact(const json_node *n)
{
    // jb_take hands the buffer over; nothing written gives null, replaced by a fresh empty string
    // so the caller can always free and compare the result.
    jb_buf b = {};
    if (n) jb_json(&b, n);
    char *text = jb_take(&b);
    return text ? text : strdup("");
}

// The compact JSON of a JSON text; "" when it does not read (the caller frees it).
char *sj_compact_text(const char *text)
{
    // An unreadable text leaves n null and gives the empty string, which never matches a real
    // tree's JSON.
    char err[200];
    json_node *n = json_parse(text, err, sizeof err);
    char *out = sj_compact(n);
    json_free(n);
    return out;
}

bool sj_same_text(const char *a, const char *b)
{
    // Either side null is never the same, so two failed results do not pass as equal.
    return a && b && strcmp(a, b) == 0;
}

void sj_setups_check(json_node *plate)
{
    char err[1000] = "";
    // The plate must count 3 setups; err is not read here.
    int count = cam_job_setups(plate, err, sizeof err);
    char names[3][200] = {};
    // Setups without a name of their own get the job's with -k before the extension: plate.nc
    // gives plate-1.nc and plate-2.nc, while setup 3 keeps its plate back.nc.
    for (int k = 1; k <= 3; k++) cam_job_setup_name(plate, k, names[k - 1], sizeof names[k - 1]);
    cam_setup_info_t info[3] = {};
    bool info_ok = true;
    for (int k = 1; k <= 3; k++)
        if (!cam_job_setup_info(plate, k, &info[k - 1])) info_ok = false;
    // Setup 1 has no turn, fixture or zero; setup 2 is turned u in a vise protruding 4, its zero
    // front-left-top though it names none; setup 3 is turned v, zero center-top, no fixture.
    info_ok = info_ok && !info[0].turn && !info[0].fixture[0] && !info[0].zero[0] && info[1].turn == 'u' &&
              strcmp(info[1].fixture, "vise") == 0 && info[1].protrude == 4 &&
              strcmp(info[1].zero, "front-left-top") == 0 && info[2].turn == 'v' && !info[2].fixture[0] &&
              strcmp(info[2].zero, "center-top") == 0;
    // Set-up 2 flattened must be the flat job, and make the very same program.
    char why[1000] = "";
    // Setup 2 as a job must equal sj_flat2: the job's tool, material, safe_z and title, its rpm
    // 12000 kept with the setup's ap 0.5 over the job's 0.8, the setup's features, and the name
    // plate-2.nc.
    json_node *two = cam_job_setup(plate, 2, why, sizeof why);
    char *two_json = two ? sj_compact(two) : nullptr;
    char *flat_json = sj_compact_text(sj_flat2);
    bool flat_same = sj_same_text(two_json, flat_json);
    char gerr[400] = "";
    gen_info_t gi;
    // gi is reused for each generation and freed after each.
    char *prog_two = two ? cam_job_generate(two, nullptr, nullptr, nullptr, nullptr, &gi, gerr, sizeof gerr) : nullptr;
    gen_info_free(&gi);
    json_node *flat = json_parse(sj_flat2, gerr, sizeof gerr);
    char *prog_flat = flat ? cam_job_generate(flat, nullptr, nullptr, nullptr, nullptr, &gi, gerr, sizeof gerr) : nullptr;
    gen_info_free(&gi);
    // Both programs must match byte for byte and carry the program's name as a comment;
    // sj_same_text fails first when prog_two is null, so strstr never sees null.
    bool prog_same = sj_same_text(prog_two, prog_flat) && strstr(prog_two, "(plate-2.nc)");
    // Set-up 3 its own tool and program name.
    json_node *three = cam_job_setup(plate, 3, gerr, sizeof gerr);
    // Setup 3's own tool must replace the job's flat 6 in the job it gives.
    json_node *tool = three ? json_get(three, "tool") : nullptr;
    bool tool_ok = tool && tool->kind == JSON_STRING && strcmp(tool->text, "flat 4 n2 L15") == 0;
    char *prog_three = three ? cam_job_generate(three, nullptr, nullptr, nullptr, nullptr, &gi, gerr, sizeof gerr) : nullptr;
    gen_info_free(&gi);
    bool three_ok = tool_ok && prog_three && strstr(prog_three, "(plate back.nc)");
    bool held = count == 3 && strcmp(names[0], "plate-1.nc") == 0 && strcmp(names[1], "plate-2.nc") == 0 &&
                strcmp(names[2], "plate back.nc") == 0 && info_ok && flat_same && prog_same && three_ok;
    // Shown after the results: the flattened setup's JSON when it differs, or why cam_job_setup
    // gave nothing.
    const char *after = flat_same ? "" : two_json ? two_json : why;
    // A setup without a turn shows '-'.
    check(sj_setups_name, held, "%d setups %s / %s / %s; turn %c %c, zero '%s' '%s' '%s'; flattened %s, program %s, setup 3 %s%s%.250s",
          count, names[0], names[1], names[2], info[1].turn ? info[1].turn : '-', info[2].turn ? info[2].turn : '-',
          info[0].zero, info[1].zero, info[2].zero, flat_same ? "the same" : "NOT the same",
          prog_same ? "the same" : "NOT the same", three_ok ? "made" : prog_three ? "NOT its own tool" : gerr,
          flat_same ? "" : " - ", after);
    free(prog_two), free(prog_flat), free(prog_three), free(two_json), free(flat_json);
    json_free(two), json_free(flat), json_free(three);
}

// A wrong job's text and a piece of the message it must give.
struct sj_case_t {
    const char *job, *said;
};

void sj_wrong_check(json_node *plate)
{
    // Each case must be refused with -1 by cam_job_setups, its message holding the said piece and
    // an example ("e.g."), and cam_job_setup must refuse its setup 1 too; in the eighth case setup
    // 1's derived p-1.nc and setup 2's P-1.nc differ only in case and must still clash.
    const sj_case_t cases[] = {
        {"{\"features\": [], \"setups\": [{\"features\": [{\"op\": \"face\"}]}]}", "features or setups, not both"},
        {"{\"setups\": []}", "setups: a list of 1 to 8 setups (none given)"},
        {"{\"setups\": {\"features\": []}}", "setups: a list of 1 to 8 setups (not a list)"},
        {"{\"setups\": [{\"features\": [{\"op\": \"face\"}]}, {\"turn\": \"u\"}]}", "setup 2: features"},
        {"{\"setups\": [{\"features\": [{\"op\": \"face\"}]}, {\"turn\": \"x\", \"features\": [{\"op\": \"face\"}]}]}",
         "setup 2: turn \"x\""},
        {"{\"setups\": [{\"turn\": \"u\", \"features\": [{\"op\": \"face\"}]}]}", "setup 1 is the machine's setup"},
        {"{\"setups\": [{\"zero\": \"center-top\", \"features\": [{\"op\": \"face\"}]}]}", "setup 1 is the machine's setup"},
        {"{\"name\": \"p.nc\", \"setups\": [{\"features\": [{\"op\": \"face\"}]}, {\"name\": \"P-1.nc\", \"features\": "
         "[{\"op\": \"face\"}]}]}",
         "setups 1 and 2: both programs are 'P-1.nc'"},
        {"{\"name\": \"p.nc\", \"setups\": [{\"name\": \"p.nc\", \"features\": [{\"op\": \"face\"}]}]}",
         "setup 1: its program 'p.nc' has the job's name"},
        {"{\"setups\": [{\"features\": [{\"op\": \"face\"}]}, {\"depth\": 2, \"features\": [{\"op\": \"face\"}]}]}",
         "setup 2: \"depth\" is not a setup's"},
        {"{\"setups\": [{\"features\": [{\"op\": \"face\"}]}, {\"fixture\": \"chuck\", \"features\": [{\"op\": \"face\"}]}]}",
         "setup 2: fixture \"chuck\""},
        {"{\"setups\": [{\"features\": [{\"op\": \"face\"}]}, {\"fixture\": {\"kind\": \"vise\", \"sides\": \"v\"}, "
         "\"features\": [{\"op\": \"face\"}]}]}",
         "setup 2: fixture's \"sides\""},
        {"{\"setups\": [{\"features\": [{\"op\": \"face\"}]}, {\"zero\": \"back-right\", \"features\": [{\"op\": "
         "\"face\"}]}]}",
         "setup 2: zero"},
        {"{\"setups\": [{\"features\": [{\"op\": \"face\"}], \"safe_z\": \"5\"}]}", "setup 1: safe_z"},
    };
    const int n = (int)(sizeof cases / sizeof cases[0]);
    int bad = 0, got = 0;
    char msg[1000] = "";
    // The loop stops at the first failure; bad is its case number from 1, with n + 1 and n + 2 for
    // the two checks after it, and got and msg stay as that case left them for the message.
    for (int i = 0; i < n && !bad; i++) {
        char perr[200];
        json_node *job = json_parse(cases[i].job, perr, sizeof perr);
        msg[0] = 0;
        got = job ? cam_job_setups(job, msg, sizeof msg) : 0;
        if (!job) snprintf(msg, sizeof msg, "%s", perr);
        char serr[1000] = "";
        json_node *one = job ? cam_job_setup(job, 1, serr, sizeof serr) : nullptr;
        if (got != -1 || !strstr(msg, cases[i].said) || !strstr(msg, "e.g.") || one) bad = i + 1;
        json_free(one);
        json_free(job);
    }
    if (!bad) {
        // The plate has 3 setups, so asking for a fourth must give nothing and say how many there
        // are.
        json_node *four = cam_job_setup(plate, 4, msg, sizeof msg);
        got = four ? 1 : 0;
        if (four || !strstr(msg, "no setup 4 in the job (3 setups)")) bad = n + 1;
        json_free(four);
    }
    if (!bad) {
        gen_info_t gi;
        // A job in setups is not generated whole; the message must point to cam_job_setup.
        char *prog = cam_job_generate(plate, nullptr, nullptr, nullptr, nullptr, &gi, msg, sizeof msg);
        gen_info_free(&gi);
        got = prog ? 1 : 0;
        if (prog || !strstr(msg, "cam_job_setup gives setup k")) bad = n + 2;
        free(prog);
    }
    if (!bad) check(sj_wrong_name, 1, "all said");
    else check(sj_wrong_name, 0, "case %d: %d, %.400s", bad, got, msg);
}

// The first 16 characters of the hash of the program's version in the store's list.
void sj_hash_of(const char *name, int version, char hash[17])
{
    // Empty when the version or its hash is not in the list.
    hash[0] = 0;
    jb_buf b = {};
    progstore_list(name, &b);
    char key[32];
    snprintf(key, sizeof key, "\"version\":%d", version);
    // The store's list is searched as text: the first "version":N, then the first hash after it.
    const char *at = b.text ? strstr(b.text, key) : nullptr;
    const char *h = at ? strstr(at, "\"hash\":\"") : nullptr;
    if (h) {
        // Skips "hash":", 8 characters, to the hash itself; at most 16 characters are copied,
        // stopping at its closing quote.
        h += 8;
        size_t k = 0;
        while (k < 16 && h[k] && h[k] != '"') k++;
        memcpy(hash, h, k);
        hash[k] = 0;
    }
    jb_free(&b);
}

// Saves the text as a program of the current store and returns progstore_save's result, which the
// kept check takes as the new version; the unchanged flag and path are dropped.
int sj_store(const char *name, const char *text)
{
    bool unchanged = false;
    char path[600], msg[400];
    return progstore_save(name, text, "generator", "setups_test", 0, nullptr, &unchanged, path, sizeof path, msg,
                          sizeof msg);
}

void sj_kept_check(json_node *plate, const char *root)
{
    // Two programs stored first, each at version 1, for the job in setups to refer to.
    sj_store("plate-1.nc", "G0 X0\n");
    sj_store("plate-2.nc", "G0 X1\n");
    const char *names[2] = {"plate-1.nc", "plate-2.nc"};
    int32_t versions[2] = {1, 1};
    int v[3] = {0, 0, 0};
    bool same[3] = {false, false, false};
    char err[800] = "";
    // The same job with the same program versions twice: the second must say same and stay version
    // 1.
    v[0] = cam_job_save_setups("plate.nc", plate, "ai:Claude", nullptr, names, versions, 2, &same[0], err, sizeof err);
    v[1] = cam_job_save_setups("plate.nc", plate, "ai:Claude", nullptr, names, versions, 2, &same[1], err, sizeof err);
    // A new text for plate-2.nc must become its version 2; the job saved with that version becomes
    // job version 2 with its note.
    int prog2 = sj_store("plate-2.nc", "G0 X2\n");
    versions[1] = 2;
    v[2] = cam_job_save_setups("plate.nc", plate, "ai:Claude", "setup 2 again", names, versions, 2, &same[2], err,
                               sizeof err);
    char hash[17];
    sj_hash_of("plate-2.nc", 2, hash);
    jb_buf list = {};
    cam_job_list("plate.nc", &list);
    char want2[120];
    // The closing "]" makes setup 2's entry the last in the programs list, and its hash must be
    // the one the store lists for plate-2.nc version 2.
    snprintf(want2, sizeof want2, "{\"setup\":2,\"name\":\"plate-2.nc\",\"version\":2,\"hash\":\"%s\"}]", hash);
    const char *lt = list.text ? list.text : "";
    // hash[0] fails the list when the store gave no hash to compare against.
    bool list_ok = hash[0] && strstr(lt, "\"programs\":[{\"setup\":1,\"name\":\"plate-1.nc\",\"version\":1,\"hash\":\"") &&
                   strstr(lt, want2) && strstr(lt, "{\"version\":1,") && strstr(lt, "{\"version\":2,");
    // Read back the same.
    cam_job_meta_t meta = {};
    // Version 2 read back must be the plate tree itself, with its note as saved.
    json_node *back = cam_job_load("plate.nc", 2, &meta, err, sizeof err);
    char *back_json = back ? sj_compact(back) : nullptr;
    char *plate_json = sj_compact(plate);
    bool back_ok = sj_same_text(back_json, plate_json) && strcmp(meta.note, "setup 2 again") == 0;
    // A job of features is kept as before, with its one program.
    bool plain_same = false;
    char perr[200];
    json_node *plain = json_parse("{\"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 9, \"y1\": 9, "
                                  "\"depth\": 0.1}]}",
                                  perr, sizeof perr);
    // A plain job of features saved with program 1 must be version 1.
    int pv = plain ? cam_job_save("plain.nc", plain, "operator", nullptr, 1, &plain_same, err, sizeof err) : -1;
    char path[700];
    // Its file under the store's root: the job's name without .nc, then a four-digit version.
    snprintf(path, sizeof path, "%s/plain/job-v0001.json", root);
    char *file = read_file_text(path, false);
    // Only the first 599 characters are searched.
    if (file && strlen(file) > 599) file[599] = 0;
    // The file must carry the single "program" and no "programs" list.
    bool plain_ok = pv == 1 && file && strstr(file, "\"program\":1,\"job\":{") && !strstr(file, "programs");
    // The shapes named, set-up by set-up.
    json_node *shaped = json_parse(
        "{\"setups\": [{\"features\": [{\"op\": \"pocket\", \"geometry\": \"heart@1\", \"depth\": 2}]}, {\"turn\": "
        "\"u\", \"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 9, \"y1\": 9, \"depth\": 0.1}, {\"op\": "
        "\"pocket\", \"geometry\": \"disc\", \"depth\": 1}]}]}",
        perr, sizeof perr);
    jb_buf shapes = {};
    if (shaped) cam_job_shapes(shaped, &shapes);
    const char *st = shapes.text ? shapes.text : "";
    bool shapes_ok = strcmp(st, "[{\"setup\":1,\"feature\":1,\"geometry\":\"heart@1\",\"name\":\"heart\",\"version\":1,"
                                "\"last\":0,\"mesh\":false},{\"setup\":2,\"feature\":2,\"geometry\":\"disc\",\"name\":"
                                "\"disc\",\"version\":0,\"last\":0,\"mesh\":false}]") == 0;
    // Versions 1, then 1 again as the same, program 2 at its version 2, the job at version 2 as
    // new, and every part above.
    bool held = v[0] == 1 && !same[0] && v[1] == 1 && same[1] && prog2 == 2 && v[2] == 2 && !same[2] && list_ok &&
                back_ok && plain_ok && shapes_ok;
    check(sj_kept_name, held, "v %d %d %d (same %d %d %d), program 2 v%d, back %s, plain %s; %.250s; %.150s", v[0], v[1],
          v[2], same[0], same[1], same[2], prog2, back_ok ? "the same" : "NOT the same",
          plain_ok ? "as before" : "NOT as before", lt, st);
    free(file), free(back_json), free(plate_json);
    jb_free(&list), jb_free(&shapes);
    json_free(back), json_free(plain), json_free(shaped);
}

// The store's root before a check took one of its own: put back when the check ends.
char sj_root_before[1024];

// A store of programs in a folder of this run: "%s/<what>-%lu" under the temporary folder.
void sj_root(const char *what, char *root, size_t n)
{
    // The root in use is kept for sj_root_end; with one saved root, each sj_root must be ended
    // before the next.
    snprintf(sj_root_before, sizeof sj_root_before, "%s", progstore_set_root_of());
    // The process id keeps concurrent runs apart; a folder left by an earlier run with the same id
    // is removed first.
    snprintf(root, n, "%s/%s-%lu", plat_temp_dir(), what, (unsigned long)plat_pid());
    plat_remove_tree(root);
    progstore_set_root(root);
}

// The store's folder removed whole and the store's root as it was.
void sj_root_end(const char *root)
{
    // The root goes back before the folder is removed.
    progstore_set_root(sj_root_before);
    plat_remove_tree(root);
}

}   // namespace

void setups_test(void)
{
    char err[200];
    // When the plate cannot be read all three checks fail with the parse error, so each is still
    // reported.
    json_node *plate = json_parse(sj_plate, err, sizeof err);
    if (!plate) {
        check(sj_setups_name, 0, "%s", err);
        check(sj_wrong_name, 0, "%s", err);
        check(sj_kept_name, 0, "%s", err);
        return;
    }
    sj_setups_check(plate);
    sj_wrong_check(plate);
    char root[600];
    // Only the kept check writes to a store, so only it runs inside a folder of its own.
    sj_root("kr5-camsetups", root, sizeof root);
    sj_kept_check(plate, root);
    sj_root_end(root);
    json_free(plate);
}

namespace {

const char *const sj_j1 =
    "{\"tool\": \"flat 6 n3 L20\", \"name\": \"jobtest.nc\", \"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, "
    "\"x1\": 60, \"y1\": 40, \"depth\": 0.2}, {\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 16, \"y0\": 14, \"x1\": "
    "30, \"y1\": 26, \"r\": 3, \"depth\": 2}, {\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 42, \"cy\": 20, \"d\": "
    "12, \"depth\": 1.5}]}";
// J1 with a smaller tool.
const char *const sj_j2 =
    "{\"tool\": \"flat 4 n3 L20\", \"name\": \"jobtest.nc\", \"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, "
    "\"x1\": 60, \"y1\": 40, \"depth\": 0.2}, {\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 16, \"y0\": 14, \"x1\": "
    "30, \"y1\": 26, \"r\": 3, \"depth\": 2}, {\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 42, \"cy\": 20, \"d\": "
    "12, \"depth\": 1.5}]}";
// For the shapes list: features 1 and 3 name a geometry, one with a version and one without; the
// face between them names none.
const char *const sj_j3 =
    "{\"features\": [{\"op\": \"pocket\", \"geometry\": \"heart@1\", \"depth\": 2}, {\"op\": \"face\", \"x0\": 0, "
    "\"y0\": 0, \"x1\": 9, \"y1\": 9, \"depth\": 0.1}, {\"op\": \"finish3d\", \"geometry\": \"boss\"}]}";
// The rect pocket carries its own cutting values, 18000 rpm and ap 0.5; the round pocket has none
// and cuts at its tool's speed.
const char *const sj_j4 =
    "{\"tool\": \"flat 6 n3 L20\", \"features\": [{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 16, \"y0\": 14, "
    "\"x1\": 30, \"y1\": 26, \"r\": 3, \"depth\": 2, \"cutting\": {\"rpm\": 18000, \"ap\": 0.5}}, {\"op\": \"pocket\", "
    "\"shape\": \"circle\", \"cx\": 42, \"cy\": 20, \"d\": 12, \"depth\": 1.5}]}";
// An rpm of 90000 among the face's own cutting values, which generation must refuse.
const char *const sj_j5 =
    "{\"features\": [{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 9, \"y1\": 9, \"depth\": 0.1, \"cutting\": "
    "{\"rpm\": 90000}}]}";

const char *const sj_versions_name =
    "cam_job: versions beside the program (the same job not again), read back with who made it, listed; the "
    "shapes a job names";
const char *const sj_example_name =
    "cam_job: an example's program with no job kept - the example's own (round 18); a version asked, an "
    "unknown name: none; a job saved under its name since: that one; built in with the examples";
const char *const sj_progress_name =
    "cam_job: its program with each feature said, then the end; cancelled at the second, it stops before the "
    "third, \"cancelled\"";
const char *const sj_cutting_name =
    "a feature's own cutting values (C3): started at its speed, its layers at its depth, the next at its tool's "
    "speed; a speed out of range said";

// The parse error is dropped; null when the text does not read.
json_node *sj_parse(const char *text)
{
    char err[200];
    return json_parse(text, err, sizeof err);
}

void sj_versions_check(json_node *j1, json_node *j2)
{
    char err[800] = "";
    int s[3] = {0, 0, 0};
    bool same[3] = {false, false, false};
    // Three saves: j1 as version 1, j1 again as the same and still version 1 though given another
    // program number, then j2 as version 2.
    s[0] = cam_job_save("jobtest.nc", j1, "operator", "the first", 1, &same[0], err, sizeof err);
    s[1] = cam_job_save("jobtest.nc", j1, "ai:Claude", nullptr, 2, &same[1], err, sizeof err);
    s[2] = cam_job_save("jobtest.nc", j2, "ai:Claude", "a smaller tool", 3, &same[2], err, sizeof err);
    // The newest version must be 2.
    int last = cam_job_last("jobtest.nc");
    cam_job_meta_t meta = {};
    // Version 1 read back keeps the first save's author, note and program 1, not the repeat's.
    json_node *back = cam_job_load("jobtest.nc", 1, &meta, err, sizeof err);
    char *back_json = back ? sj_compact(back) : nullptr;
    char *j1_json = sj_compact(j1);
    bool back_same = sj_same_text(back_json, j1_json);
    jb_buf list = {};
    cam_job_list("jobtest.nc", &list);
    const char *lt = list.text ? list.text : "";
    json_node *j3 = sj_parse(sj_j3);
    jb_buf shapes = {};
    if (j3) cam_job_shapes(j3, &shapes);
    const char *st = shapes.text ? shapes.text : "";
    // The shapes list must give heart at version 1 for feature 1 and boss at version 0 for feature
    // 3.
    bool held = s[0] == 1 && !same[0] && s[1] == 1 && same[1] && s[2] == 2 && !same[2] && last == 2 && back_same &&
                strcmp(meta.author, "operator") == 0 && strcmp(meta.note, "the first") == 0 && meta.program == 1 &&
                strstr(lt, "{\"version\":2,") && strstr(lt, "\"author\":\"ai:Claude\",\"note\":\"a smaller tool\"") &&
                strstr(st, "{\"feature\":1,\"geometry\":\"heart@1\",\"name\":\"heart\",\"version\":1,\"last\":0") &&
                strstr(st, "{\"feature\":3,\"geometry\":\"boss\",\"name\":\"boss\",\"version\":0,\"last\":0");
    check(sj_versions_name, held, "v %d %d %d (same %d %d %d), last %d, back %s, %s / %s; %.200s; %.200s", s[0], s[1],
          s[2], same[0], same[1], same[2], last, back_same ? "the same" : "NOT the same", meta.author, meta.note, lt, st);
    free(back_json), free(j1_json);
    jb_free(&list), jb_free(&shapes);
    json_free(back), json_free(j3);
}

void sj_example_check(json_node *j1)
{
    char err[200] = "";
    cam_job_meta_t meta = {};
    // Version 0 of an example's program with no kept job must give the example's built-in job:
    // author "example", version 0, with features.
    json_node *ex = cam_job_load("e01_motor_mount.nc", 0, &meta, err, sizeof err);
    json_node *feats = ex ? json_get(ex, "features") : nullptr;
    int nfeat = feats && feats->kind == JSON_ARRAY ? (int)feats->count : 0;
    bool ex_ok = ex && strcmp(meta.author, "example") == 0 && meta.version == 0 && nfeat > 0;
    char ex_author[80];
    // Author and error are copied now, as meta and err are reused by the loads below.
    snprintf(ex_author, sizeof ex_author, "%s", meta.author);
    char ex_err[200];
    snprintf(ex_err, sizeof ex_err, "%s", ex ? "" : err);
    json_free(ex);
    char e1[200], e2[200];
    // Asking for version 1, or for an unknown example, must give nothing.
    json_node *v1 = cam_job_load("e01_motor_mount.nc", 1, &meta, e1, sizeof e1);
    json_node *unknown = cam_job_load("e99_no_such_example.nc", 0, &meta, e2, sizeof e2);
    // The examples' index and this example's job must be built in; the message tells which is
    // missing.
    bool index = builtin_find("/twin/examples/index.json") != nullptr;
    bool own = builtin_find("/twin/examples/e01_motor_mount/job.json") != nullptr;
    bool same = false;
    // Saving j1 under the example's name makes version 1, and version 0 must then read that saved
    // job, by operator, instead of the built-in one.
    int saved = cam_job_save("e01_motor_mount.nc", j1, "operator", nullptr, 1, &same, err, sizeof err);
    json_node *again = saved > 0 ? cam_job_load("e01_motor_mount.nc", 0, &meta, err, sizeof err) : nullptr;
    json_node *name = again ? json_get(again, "name") : nullptr;
    // The saved job's name for the message, or the error when it did not read back.
    const char *name_text = name && name->kind == JSON_STRING ? name->text : err;
    char *again_json = again ? sj_compact(again) : nullptr;
    char *j1_json = sj_compact(j1);
    bool again_ok = saved == 1 && sj_same_text(again_json, j1_json) && strcmp(meta.author, "operator") == 0 &&
                    meta.version == 1;
    bool held = ex_ok && !v1 && !unknown && index && own && again_ok;
    check(sj_example_name, held, "example %s (%s, %d features%s%s; %s), v1 %s, unknown %s; saved %d: %s",
          ex_ok ? "read" : "NOT read", ex_author, nfeat, ex_err[0] ? ": " : "", ex_err,
          own ? "its job built in" : index ? "its job NOT built in" : "the examples not built in", v1 ? "READ" : "none",
          unknown ? "READ" : "none", saved, name_text);
    free(again_json), free(j1_json);
    json_free(v1), json_free(unknown), json_free(again);
}

void sj_progress_check(json_node *j1)
{
    char err[300] = "";
    job_progress_t heard = {};
    // cancel_at -1: the first run is never cancelled.
    heard.cancel_at = -1;
    gen_info_t gi;
    char *prog = cam_job_generate(j1, nullptr, job_progress, &heard, nullptr, &gi, err, sizeof err);
    // Three features heard in order as index/total and op, then the end as 3/3 -, four calls in
    // all.
    bool first_ok = prog && gi.feat_total == 3 && heard.calls == 4 &&
                    strcmp(heard.text, "0/3 face, 1/3 pocket, 2/3 pocket, 3/3 -") == 0;
    free(prog);
    gen_info_free(&gi);
    std::atomic<int32_t> cancel{0};
    job_progress_t stopped = {};
    // cancel_at 1 with the shared flag: the run must end after the second call, before the third
    // feature, with no program and the message "cancelled".
    stopped.cancel_at = 1;
    stopped.cancel = &cancel;
    char cerr[300] = "";
    prog = cam_job_generate(j1, nullptr, job_progress, &stopped, &cancel, &gi, cerr, sizeof cerr);
    bool second_ok = !prog && strcmp(cerr, "cancelled") == 0 && stopped.calls == 2;
    free(prog);
    gen_info_free(&gi);
    check(sj_progress_name, first_ok && second_ok, "heard %s; cancelled: %s after %s", heard.text[0] ? heard.text : err,
          cerr, stopped.text);
}

void sj_cutting_check(void)
{
    char err[600] = "";
    json_node *j4 = sj_parse(sj_j4);
    gen_info_t gi;
    char *prog = j4 ? cam_job_generate(j4, nullptr, nullptr, nullptr, nullptr, &gi, err, sizeof err) : nullptr;
    bool prog_ok = false;
    if (prog) {
        // The first feature starts the spindle at its own 18000 with the start-up dwell, and a
        // later M3 must carry the dwell for the change to the next feature's speed.
        const char *start = strstr(prog, "M3 S18000\nG4 P3 (up to speed)");
        const char *next = start ? strstr(start + 1, "\nM3 S") : nullptr;
        prog_ok = next && strstr(next, "G4 P3 (to the new speed)") &&
                  !strstr(prog, "M3 S13263\nG4 P3 (up to speed)\nM3");
    }
    double s1 = gi.feat_count > 0 ? gi.feats[0].rpm : 0, s2 = gi.feat_count > 1 ? gi.feats[1].rpm : 0;
    int layers = gi.feat_count > 0 ? gi.feats[0].layer_count : 0;
    // Exactly two features: the first at 18000 with 4 layers (depth 2 at its ap 0.5), the second
    // at another speed.
    bool feats_ok = gi.feat_count == 2 && s1 == 18000 && layers == 4 && s2 != 18000;
    free(prog);
    gen_info_free(&gi);
    json_free(j4);
    char e5[600] = "";
    json_node *j5 = sj_parse(sj_j5);
    char *prog5 = j5 ? cam_job_generate(j5, nullptr, nullptr, nullptr, nullptr, &gi, e5, sizeof e5) : nullptr;
    // The out-of-range speed must be refused with a message naming the feature's own cutting
    // values and giving an example.
    bool refused = !prog5 && strstr(e5, "cutting - its own values") && strstr(e5, "e.g. {");
    free(prog5);
    gen_info_free(&gi);
    json_free(j5);
    check(sj_cutting_name, prog_ok && feats_ok && refused, "%s; S %.0f / %.0f, %d layers; %.120s",
          prog_ok ? "made" : err[0] ? err : "NOT made as said", s1, s2, layers, e5);
}

}   // namespace

void cam_job_test(void)
{
    json_node *j1 = sj_parse(sj_j1), *j2 = sj_parse(sj_j2);
    char root[600];
    // The store's root moves before the checks, so the saves in the versions and example checks
    // land in this run's own folder.
    sj_root("kr5-camjob", root, sizeof root);
    if (j1 && j2) {
        sj_versions_check(j1, j2);
        sj_example_check(j1);
        sj_progress_check(j1);
    } else {
        check(sj_versions_name, 0, "the test jobs do not read");
        check(sj_example_name, 0, "the test jobs do not read");
        check(sj_progress_name, 0, "the test jobs do not read");
    }
    // The example's job saved above must not outlive the run: the whole store goes.
    sj_root_end(root);
    sj_cutting_check();
    json_free(j1), json_free(j2);
}
