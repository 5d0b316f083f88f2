// The CAM self-test's setup-sheet checks. The sheet's record is filled by hand as the command
// line would fill it, the page made, and exact texts looked for in it: what must be said, and
// what must never be (a height judged "enough" that the sheet never read, tenths of seconds).
#include "cam_cli/selftest_sheet.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "cam/cam_tp.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/sha256.h"
#include "inspect/ssheet.h"

namespace {

// Each text the page must hold; a missing one noted.
void ssc_want(st_text_t *t, const char *page, const char *text)
{
    // Only the first 120 characters of a missing text are noted.
    if (!strstr(page, text)) st_add(t, " no '%.120s';", text);
}

// The machine's heights and the sheet's fixed words, as the tests share them.
void ssc_sheet(ssheet_t *s, json_node *job, const char *name, const char *written_by)
{
    // ssheet_init runs first so that every field not set here keeps its initial value. paper 1 is
    // expected to print "A4 portrait" and paper 2 "letter portrait". The date is fixed so the page
    // comes out the same on every run.
    ssheet_init(s);
    s->job = job;
    s->name = name;
    s->paper = 1;
    s->tip_top = 80.0;
    s->ref_stickout = 15.5;
    s->z_travel = 80.0;
    s->written_by = written_by;
    s->date = "2026-10-06";
}

// err is cleared so an old message never survives a successful call. The caller frees the returned
// page.
char *ssc_page(const ssheet_t *s, char err[300])
{
    size_t len = 0;
    err[0] = 0;
    return ssheet_html(s, &len, err, 300);
}

// ---- two setups --------------------------------------------------------------------------------

const char ssc_bracket[] =
    "{\"name\": \"bracket2.nc\", \"title\": \"Sensor bracket\", \"material\": \"6061-T6\", \"tool\": \"flat 6 n3 L20\", "
    "\"tools\": {\"1\": \"flat 6 n3 L20\", \"2\": \"drill 3.4 118 n2 L20\", \"3\": \"v 6 90 L18\"}, \"setups\": "
    "[{\"features\": [{\"op\": \"face\", \"x0\": -2, \"y0\": -2, \"x1\": 62, \"y1\": 42, \"depth\": 0.3, \"tool\": 1}, "
    "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 6, \"y0\": 6, \"x1\": 28, \"y1\": 34, \"r\": 3, \"depth\": 4, "
    "\"tool\": 1}, {\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 44, \"cy\": 20, \"d\": \"Ø12 H7\", \"depth\": 6, "
    "\"tool\": 1}, {\"op\": \"drill\", \"points\": [[44, 6], [44, 34]], \"depth\": 8, \"tool\": 2}, {\"op\": "
    "\"chamfer\", \"shape\": \"rect\", \"x0\": 6, \"y0\": 6, \"x1\": 28, \"y1\": 34, \"r\": 3, \"width\": 0.5, "
    "\"tool\": 3}, {\"op\": \"engrave\", \"text\": \"KR5\", \"x\": 34, \"y\": 36, \"height\": 3, \"depth\": 0.5, "
    "\"tool\": 3}]}, {\"turn\": \"u\", \"features\": [{\"op\": \"face\", \"x0\": -2, \"y0\": -2, \"x1\": 62, \"y1\": "
    "42, \"depth\": 1, \"tool\": 1}]}]}";

// Both blanks are the same 60 x 40 x 15 block. Only the fixture differs: a vise with 8 mm
// protruding, or tape over a 10 mm MDF plate.
const char ssc_vise_blank[] =
    "{\"shape\": \"block\", \"size\": [60, 40, 15], \"material\": \"6061-T6\", \"fixture\": \"vise\", \"protrude\": 8}";
const char ssc_tape_blank[] =
    "{\"shape\": \"block\", \"size\": [60, 40, 15], \"material\": \"6061-T6\", \"fixture\": \"tape\", \"sacrificial\": "
    "{\"material\": \"MDF\", \"thickness\": 10}}";
// Used as every setup's fixture text on the vise page. The page check looks for its first half.
const char ssc_vise_words[] = "Vise: opening 40.0 mm, parallels 15.88 mm, grip 5.3 mm, 9.7 mm above the jaws";

// What the two setups are made of; freed by ssc_setups_free.
struct ssc_setups_t {
    json_node *jobs[2];
    char *programs[2];
    gen_info_t infos[2];
    cam_setup_info_t setup_infos[2];
    char turns[2][2];
};

void ssc_setups_free(ssc_setups_t *w)
{
    for (int i = 0; i < 2; i++) {
        json_free(w->jobs[i]);
        free(w->programs[i]);
        gen_info_free(&w->infos[i]);
    }
}

// Setups 1 and 2 generated into the sheet's entries; a failing one noted.
void ssc_fill(ssheet_t *s, json_node *job, ssc_setups_t *w, st_text_t *t)
{
    // Setups are numbered from 1 for cam_job_setup and cam_job_setup_info, and from 0 for the
    // arrays. A setup that fails to generate leaves its entry unfilled and is noted, but n_setups
    // is still set to 2.
    for (int k = 1; k <= 2; k++) {
        char err[300] = "";
        json_node *setup = w->jobs[k - 1] = cam_job_setup(job, k, err, sizeof err);
        // Without a name in the setup, "x.nc" is used.
        const char *name = json_str(json_get(setup, "name"), "x.nc");
        char *program = setup ? gen_text(setup, name, &w->infos[k - 1], err, sizeof err) : nullptr;
        w->programs[k - 1] = program;
        if (!program) {
            st_add(t, " setup %d: %s;", k, err);
            continue;
        }
        ssheet_setup_t *u = &s->setups[k - 1];
        u->job = setup;
        u->name = name;
        u->program = program;
        u->ops = &w->infos[k - 1];
        cam_setup_info_t *in = &w->setup_infos[k - 1];
        if (cam_job_setup_info(job, k, in)) {
            // The turn letter is copied into a terminated buffer because the entry takes a string.
            if (in->turn) {
                w->turns[k - 1][0] = in->turn;
                u->turn = w->turns[k - 1];
            }
            if (in->zero[0]) u->zero = in->zero;
        }
        u->fixture_text = ssc_vise_words;
        // Both setups get the same part top and zero height. The vise page's Z-clearance rows are
        // judged against these values.
        u->top = u->z0 = 75.875;
    }
    s->n_setups = 2;
}

// Each setup's program line: its name, lines and the beginning of its SHA-256.
void ssc_program_lines(st_text_t *t, const ssheet_t *s, const char *page)
{
    for (int k = 1; k <= s->n_setups; k++) {
        const char *program = s->setups[k - 1].program;
        if (!program) continue;
        int lines = 0;
        // Lines are counted by newline characters, so a final line without one is not counted.
        for (const char *c = program; *c; c++) lines += *c == '\n';
        char sha[65], want[160];
        sha256_hex(program, strlen(program), sha);
        // The expected name is the one cam_job_setup gives each setup, such as "bracket2-1.nc",
        // not the sheet's "bracket2.nc".
        snprintf(want, sizeof want, "bracket2-%d.nc · %d lines · SHA-256 %.8s", k, lines, sha);
        ssc_want(t, page, want);
    }
}

// The T3 row is checked apart from the other texts so that on a miss the actual row can be
// printed.
const char ssc_t3_row[] = "<td>T3 v 6 90 L18</td><td class=\"n\">77.5 mm / -2.5 mm</td><td class=\"n\">80.9 mm / "
                          "75.1 mm</td><td class=\"bad\">Not enough: 3.4 mm short</td>";

void ssc_vise_page(st_text_t *t, const ssheet_t *s, const char *page)
{
    ssc_program_lines(t, s, page);
    // The Z ranges are one per setup: the deepest cut of setup 1 is the 8 mm drilling, and setup 2
    // faces 1 mm.
    static const char *const texts[] = {
        "size: A4 portrait",
        "Z -8.0 mm to 5.0 mm.",
        "Z -1.0 mm to 5.0 mm.",
        "<td>Touch probe (probe 2 L30)</td><td class=\"n\">65.5 mm</td><td class=\"n\">76.9 mm</td><td "
        "class=\"bad\">Not enough: 11.4 mm short</td>",
        "<td>T1 flat 6 n3 L20</td><td class=\"n\">75.5 mm / -4.5 mm</td><td class=\"n\">80.9 mm / 69.9 mm</td><td "
        "class=\"bad\">Not enough: 5.4 mm short</td>",
    };
    for (const char *text : texts) ssc_want(t, page, text);
    if (!strstr(page, ssc_t3_row)) {
        const char *row = strstr(page, "<td>T3 ");
        st_add(t, " T3's row: '%.160s';", row ? row : "none");
    }
    static const char *const more[] = {
        "Touch-probe cycles › Corner › Front left, Outside; X0 Y0 at the corner.",
        "Turn the part over about X: front and back change places.",
        "<section class=\"setup later\">",
        "Vise: opening 40.0 mm, parallels 15.88 mm",
        "A3.000 3.000 0 0 0 ",
        "r=\"1.700\"",
        "<path class=\"en\" d=\"M",
        "All 2 setups: ",
        "First-article inspection",
        "Inspection report no.:",
        "Written by Ferrowvale Studio 0.13.0",
    };
    for (const char *text : more) ssc_want(t, page, text);
    // Times must be whole seconds. Any digit after a point just before " s<" is a tenth. Only the
    // first one found is noted, together with the 24 characters before it.
    for (int digit = 0; digit <= 9; digit++) {
        char tenth[8];
        snprintf(tenth, sizeof tenth, ".%d s<", digit);
        const char *at = strstr(page, tenth);
        if (!at) continue;
        // The start of the quoted text is clamped to the page, so no byte before the buffer is
        // read.
        const char *from = at - page > 24 ? at - 24 : page;
        st_add(t, " tenths of a second ('%.32s');", from);
        break;
    }
}

// ---- part of a program -------------------------------------------------------------------------

// The long program: 9,500 full circles between its start and its end (9,508 lines).
char *ssc_long_program(void)
{
    static const char head[] = "G21 G90 G17 G94 G54\nT1 M6\nM3 S10000\nG0 X0 Y0 Z1\nG1 Z-0.1 F600\n";
    static const char circle[] = "G2 X0 Y0 I50 J0\n", tail[] = "G0 Z5\nM5\nM30\n";
    // The buffer is sized exactly, with one extra byte for the terminator that stpcpy writes.
    size_t n = strlen(head) + 9500 * strlen(circle) + strlen(tail) + 1;
    char *text = (char *)malloc(n);
    if (!text) return nullptr;
    char *at = text;
    at = stpcpy(at, head);
    // stpcpy returns the end of what it copied, so each circle is appended without rescanning the
    // text.
    for (int i = 0; i < 9500; i++) at = stpcpy(at, circle);
    stpcpy(at, tail);
    return text;
}

void ssc_op(gen_feat_t *op, int tool, int first, int last)
{
    *op = gen_feat_t{};
    snprintf(op->op, sizeof op->op, "pocket");
    op->tool_no = tool;
    op->first_line = first;
    op->last_line = last;
}

}   // namespace

void sheet_test(void)
{
    const char *name = "the setup sheet (docs/11 27): a job in two setups on the KR-5's vise and on clamps - each "
                       "program's lines and SHA-256, the travel, the Z clearance (the probe and the tools short on "
                       "the vise, enough on clamps, the clamps over the program's top said), the probe panel's "
                       "names, whole seconds, the top view's arcs, holes and lines, a later setup's own page, the "
                       "box to sign, A4 and Letter; on tape over a sacrificial plate the plate said; no operations "
                       "refused";
    // The expected texts are in English, so the whole test runs in English. The English mode ends
    // just before the verdict.
    i18n_english_begin();
    static st_text_t t;
    t = st_text(1500);
    char err[300];
    json_node *job = json_parse(ssc_bracket, err, sizeof err);
    json_node *vise = json_parse(ssc_vise_blank, err, sizeof err);
    json_node *tape = json_parse(ssc_tape_blank, err, sizeof err);
    // Large structs are static and reset at the start. One sheet is reused for all four pages,
    // with only the fields each case needs changed in between.
    static ssheet_t s;
    static ssc_setups_t w;
    w = ssc_setups_t{};
    ssc_sheet(&s, job, "bracket2.nc", "Ferrowvale Studio 0.13.0");
    s.blank = vise;
    s.probe = "probe 2 L30";
    s.holder = "ER11";
    s.machine = "KR-5";
    ssc_fill(&s, job, &w, &t);

    char *page = ssc_page(&s, err);
    if (!page) st_add(&t, " no page: %s;", err);
    else ssc_vise_page(&t, &s, page);
    free(page);

    // On clamps: the fixture low, the part's top at 15 mm.
    for (int k = 0; k < 2; k++) {
        // With the fixture text removed and the heights lowered, no Z-clearance row may be marked
        // bad.
        s.setups[k].fixture_text = nullptr;
        s.setups[k].top = 38.0;
        s.setups[k].z0 = 15.0;
    }
    s.paper = 2;
    page = ssc_page(&s, err);
    if (!page) {
        st_add(&t, " no page on clamps: %s;", err);
    } else {
        ssc_want(&t, page, "size: letter portrait");
        ssc_want(&t, page, "Enough Z for the probe and every tool.");
        ssc_want(&t, page, "The fixture stands 18.0 mm over the program's highest point");
        if (strstr(page, "class=\"bad\"")) st_add(&t, " a row in red on clamps;");
    }
    free(page);

    // Only the blank changes, so the tape page keeps the clamp heights and the Letter paper.
    s.blank = tape;
    page = ssc_page(&s, err);
    if (!page)
        st_add(&t, " no page on tape: %s;", err);
    else
        ssc_want(&t, page,
                 "double-sided tape on a sacrificial plate (MDF, 10.0 mm thick, 80.0 mm × 60.0 mm): the cuts through "
                 "the blank go into it");
    free(page);

    // A setup whose program lists no operations.
    static gen_info_t none;
    // With one setup whose operation list is empty, ssheet_html must refuse: it must return no
    // page and put "no operations" in err.
    none = gen_info_t{};
    s.blank = vise;
    s.n_setups = 1;
    s.setups[0].ops = &none;
    page = ssc_page(&s, err);
    if (page || !strstr(err, "no operations")) st_add(&t, " a page without operations;");
    free(page);

    // Freed only after the last page, because the sheet's entries point into these objects.
    ssc_setups_free(&w);
    json_free(tape);
    json_free(vise);
    json_free(job);
    i18n_english_end();
    check(name, !t.bad, "%s", t.bad ? t.text : "all as expected");
}

void sheet_part_test(void)
{
    const char *name = "the setup sheet on part of a program: one longer than the preview reads, one with more "
                       "operations than the generator keeps - each said, the times and heights past it not known, "
                       "never \"enough\"; with the generator's record of which lines are whose, the later "
                       "operations' tools judged";
    // There are three stages on one sheet: a program longer than the sheet reads, a program with
    // more operations than were kept, and the same program with the line record added.
    i18n_english_begin();
    static st_text_t t;
    t = st_text(1200);
    char err[300];
    json_node *job = json_parse("{\"name\": \"long.nc\", \"tool\": \"flat 6 n3 L20\", \"tools\": {\"1\": \"flat 6 n3 "
                                "L20\", \"2\": \"flat 3 n2 L15\"}, \"features\": [{\"op\": \"pocket\", \"depth\": 0.1}, "
                                "{\"op\": \"pocket\", \"depth\": 0.1}, {\"op\": \"pocket\", \"depth\": 0.1}]}",
                                err, sizeof err);
    static ssheet_t s;
    static gen_info_t ops;
    ops = gen_info_t{};
    ssc_sheet(&s, job, "long.nc", "Ferrowvale Studio");
    char *program = ssc_long_program();
    ssheet_setup_t *u = &s.setups[0];
    u->job = job;
    u->name = "long.nc";
    // If allocation fails, an empty program is used, and the later strstr and strcpy are skipped.
    u->program = program ? program : "";
    u->ops = &ops;
    u->top = 38.0;
    u->z0 = 15.0;
    s.n_setups = 1;
    ssc_op(&ops.feats[0], 1, 4, 9505);
    ops.feat_count = 1;
    ops.feat_total = 1;

    char *page = ssc_page(&s, err);
    if (!page) {
        st_add(&t, " no page for the long program: %s;", err);
    } else {
        ssc_want(&t, page, "The program is longer than this sheet reads: the operations' times and the heights past line ");
        ssc_want(&t, page, "Not known: the program is longer than this sheet reads (it stops at line ");
        ssc_want(&t, page, "Not known for every tool: the program is longer than this sheet reads");
        ssc_want(&t, page, "The whole program");
        if (strstr(page, "Enough Z for the probe and every tool.")) st_add(&t, " 'Enough Z' past what was read;");
    }
    free(page);

    // Twelve lines, three features; the generator kept the first two operations.
    char *first = program ? strstr(program, "G2 X0 Y0 I50 J0\n") : nullptr;
    if (first)
        strcpy(first, "G2 X0 Y0 I50 J0\nG0 Z1\nG1 Z-0.1 F600\nG2 X0 Y0 I50 J0\nG0 Z5\nM5\nM30\n");
    ssc_op(&ops.feats[0], 1, 4, 6);
    ssc_op(&ops.feats[1], 1, 7, 9);
    ops.feat_count = 2;
    ops.feat_total = 3;
    // feat_tools names the third feature's tool as T2. That is how the unkept operation's tool
    // still appears in the table.
    int32_t tools[3] = {1, 1, 2};
    ops.feat_tools = tools;
    page = ssc_page(&s, err);
    if (!page) {
        st_add(&t, " no page for the program of more operations: %s;", err);
    } else {
        ssc_want(&t, page, "The program has 3 operations; this sheet lists the first 2.");
        ssc_want(&t, page, "<td>T2 flat 3 n2 L15</td>");
        ssc_want(&t, page, "Not known: this sheet lists the first 2 of the program");
        if (strstr(page, "Enough Z for the probe and every tool.")) st_add(&t, " 'Enough Z' past the kept operations;");
        if (strstr(page, "longer than this sheet reads")) st_add(&t, " a short program said to be too long;");
    }
    free(page);

    // With the record of which lines are whose, the third feature's tool is judged too.
    static cam_line_tag_t map[12];
    // The static map is zeroed entry by entry. Only one entry is marked as feature 3, and
    // ops.lines gives the map's length.
    for (cam_line_tag_t &tag : map) tag = cam_line_tag_t{};
    map[9].feature = 3;
    ops.map = map;
    ops.lines = 12;
    page = ssc_page(&s, err);
    if (!page) {
        st_add(&t, " no page with the lines' record: %s;", err);
    } else {
        ssc_want(&t, page, "The program has 3 operations; this sheet lists the first 2.");
        ssc_want(&t, page, "<td>T2 flat 3 n2 L15</td>");
        // Every tool judged; the sheet has no probe's stick-out, so it never calls that enough.
        ssc_want(&t, page, "Not judged: the touch probe");
        if (strstr(page, "Enough Z")) st_add(&t, " 'Enough Z' with the probe not judged;");
        if (strstr(page, "Not known")) st_add(&t, " 'Not known' with the lines' record;");
    }
    free(page);

    // free accepts a null pointer, so this also covers a failed allocation.
    free(program);
    json_free(job);
    i18n_english_end();
    check(name, !t.bad, "%s", t.bad ? t.text : "all said");
}
