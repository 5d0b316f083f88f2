// The CAM self-test's nesting and catalogue checks against fakes of the code they check: each
// fake brings in one fault, and the check that guards against it must fail. The check groups'
// sources are built here again, their calls of the code under test turned to the fakes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "cam/cam_job.h"
#include "cam/cam_nest.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_catalog.h"
#include "cam_cli/selftest_nest.h"
#include "cam_cli/selftest_util.h"
#include "cli_run.h"
#include "foundation/json.h"
#include "stock/material.h"
#include "stock/tool_std.h"

namespace {

enum sf_fault_t {
    SF_NONE,
    SF_NO_CLEARANCE,     // the first copy at the margin, without the default clearance
    SF_PITCH,            // copies repeated 0.01 mm further apart than they should be
    SF_NOT_REPEATED,     // every second run differs in one byte of the placements
    SF_UNTURNED,         // turned copies reported unturned
    SF_ERROR_WHEN_NONE,  // an error where nothing fits
    SF_HOLES_FILLED,     // the holes-filled flag ignored
    SF_OWN_TOOL,         // a cut-out keeps the part's drilling tool
    SF_NO_BARE_SPEC,     // a spec without its stick-out not found
    SF_TWO_CODES,        // one alias read under another code
};

sf_fault_t sf_fault = SF_NONE;
jb_buf *sf_record = nullptr;   // each nest's copies and nest_check's figures, as JSON objects

void sf_put_paths(jb_buf *b, const cam_paths_t *set)
{
    jb_puts(b, "[");
    for (int i = 0; i < set->n; i++) {
        jb_puts(b, i ? ",[" : "[");
        for (int k = 0; k < set->p[i].n; k++)
            jb_putf(b, "%s[%.17g,%.17g,%.17g]", k ? "," : "", set->p[i].v[k][0], set->p[i].v[k][1], set->p[i].v[k][2]);
        jb_puts(b, "]");
    }
    jb_puts(b, "]");
}

// The copies as nest_check measures them: grown by half the gap, and as drawn; both placed.
void sf_record_nest(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, const cam_nest_t *result)
{
    double overlap, reach;
    nest_check(parts, nparts, params, result, &overlap, &reach);
    jb_buf *b = sf_record;
    jb_putf(b, "%s{\"plate\":[%.17g,%.17g,%.17g,%.17g],\"margin\":%.17g,\"overlap\":%.17g,\"reach\":%.17g,\"copies\":[",
            b->len > 1 ? "," : "", params->x0, params->y0, params->x1, params->y1, params->margin, overlap, reach);
    for (int i = 0; i < result->n; i++) {
        const cam_nest_place_t *place = &result->places[i];
        double m[6];
        cam_nest_matrix(place, m);
        cam_paths_t grown, plain;
        char err[300];
        if (!cam_offset(parts[place->part].shape, &grown, err, sizeof err, params->gap / 2)) continue;
        cam_paths_transform(&grown, m, 0.001);
        cam_paths_copy(&plain, parts[place->part].shape);
        cam_paths_transform(&plain, m, 0.001);
        jb_puts(b, i ? ",{\"grown\":" : "{\"grown\":");
        sf_put_paths(b, &grown);
        jb_puts(b, ",\"plain\":");
        sf_put_paths(b, &plain);
        jb_puts(b, "}");
        cam_paths_free(&grown), cam_paths_free(&plain);
    }
    jb_puts(b, "]}");
}

}   // namespace

// The last nest and its input, for the fake that repeats a nest with one byte changed.
struct sf_last_t {
    const cam_nest_part_t *parts;
    int nparts;
    cam_nest_params_t params;
    cam_nest_t result;
} sf_last = {};

// The same input again gets the last result with the lowest bit of its first x flipped, at once.
bool sf_repeat_changed(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, cam_nest_t *result)
{
    bool again = sf_last.parts == parts && sf_last.nparts == nparts && sf_last.result.n > 0 &&
                 !memcmp(&sf_last.params, params, sizeof *params);
    if (!again) return false;
    const cam_nest_t &last = sf_last.result;
    *result = last;
    result->places = (cam_nest_place_t *)malloc(sizeof *last.places * (size_t)last.n);
    result->placed = (int *)malloc(sizeof *last.placed * (size_t)nparts);
    memcpy(result->places, last.places, sizeof *last.places * (size_t)last.n);
    memcpy(result->placed, last.placed, sizeof *last.placed * (size_t)nparts);
    uint64_t bits;
    memcpy(&bits, &result->places[0].x, sizeof bits);
    bits ^= 1;
    memcpy(&result->places[0].x, &bits, sizeof bits);
    cam_nest_free(&sf_last.result);
    sf_last = {};
    return true;
}

// Keeps a copy of the result for sf_repeat_changed.
void sf_keep(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, const cam_nest_t *result)
{
    cam_nest_free(&sf_last.result);
    sf_last = {parts, nparts, *params, *result};
    sf_last.result.places = (cam_nest_place_t *)malloc(sizeof *result->places * (size_t)(result->n + 1));
    sf_last.result.placed = (int *)malloc(sizeof *result->placed * (size_t)nparts);
    memcpy(sf_last.result.places, result->places, sizeof *result->places * (size_t)result->n);
    memcpy(sf_last.result.placed, result->placed, sizeof *result->placed * (size_t)nparts);
}

int sf_cam_nest(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, cam_nest_t *result,
                char *err, size_t errn)
{
    if (sf_fault == SF_NOT_REPEATED) {
        if (sf_repeat_changed(parts, nparts, params, result)) return 1;
        int ok = cam_nest(parts, nparts, params, result, err, errn);
        if (ok) sf_keep(parts, nparts, params, result);
        return ok;
    }
    cam_nest_params_t p = *params;
    if (sf_fault == SF_HOLES_FILLED) p.holes_filled = 0;
    int ok = cam_nest(parts, nparts, &p, result, err, errn);
    if (!ok) return ok;
    if (sf_record) sf_record_nest(parts, nparts, params, result);
    for (int i = 0; i < result->n; i++) {
        cam_nest_place_t &q = result->places[i];
        if (sf_fault == SF_NO_CLEARANCE) q.x -= 0.02, q.y -= 0.02;
        if (sf_fault == SF_PITCH) q.x += 0.01 * i;
        if (sf_fault == SF_UNTURNED) q.turn = 0;
    }
    if (sf_fault == SF_ERROR_WHEN_NONE && result->n == 0) {
        cam_nest_free(result);
        snprintf(err, errn, "nest: nothing fits");
        return 0;
    }
    return ok;
}

json_node *sf_cam_job_nested(json_node *job, cam_nest_t *nest_out, char *err, size_t errn)
{
    json_node *plain = cam_job_nested(job, nest_out, err, errn);
    json_node *features = json_get(plain, "features");
    for (size_t i = 0; sf_fault == SF_OWN_TOOL && features && i < features->count; i++) {
        json_node *tool = json_get(features->items[i], "tool");
        if (tool && tool->kind == JSON_NUMBER) tool->number = 2;
    }
    return plain;
}

int sf_tool_std_find(const char *spec)
{
    if (sf_fault == SF_NO_BARE_SPEC && spec && !strcmp(spec, "flat 6 n2")) return -1;
    return tool_std_find(spec);
}

const char *sf_material_alias_at(int index, const char **code)
{
    const char *name = material_alias_at(index, code);
    if (sf_fault == SF_TWO_CODES && name && !strcmp(name, "S45C") && code) *code = "304";
    return name;
}

int sf_inch_fraction(char out[24], double mm);

#define cam_nest sf_cam_nest
#define cam_job_nested sf_cam_job_nested
#define tool_std_find sf_tool_std_find
#define material_alias_at sf_material_alias_at
#define nest_test sf_nest_test
#define nest_fuzz_test sf_nest_fuzz_test
#define nest_holes_test sf_nest_holes_test
#define nest_lines_test sf_nest_lines_test
#define nest_tools_test sf_nest_tools_test
#define nest_features_test sf_nest_features_test
#define nest_job_test sf_nest_job_test
#define inch_fraction sf_inch_fraction
#define tool_std_test sf_tool_std_test
#define material_alias_test sf_material_alias_test
#include "../../twin/core/src/cam_cli/selftest_catalog.cpp"
#include "../../twin/core/src/cam_cli/selftest_nest.cpp"
#undef cam_nest
#undef cam_job_nested
#undef tool_std_find
#undef material_alias_at
#undef nest_test
#undef nest_fuzz_test
#undef nest_holes_test
#undef nest_lines_test
#undef nest_tools_test
#undef nest_features_test
#undef nest_job_test
#undef inch_fraction
#undef tool_std_test
#undef material_alias_test

namespace {

std::string sf_text;   // what the last check group printed

// The words ("ok" or "FAIL") of the lines a check group printed with that fault, in order.
std::string sf_words(sf_fault_t fault, void (*group)(void))
{
    sf_fault = fault;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    group();
    std::string text = sf_text = out.done();
    rmdir(dir.c_str());
    sf_fault = SF_NONE;
    cam_nest_free(&sf_last.result);
    sf_last = {};
    std::string words;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        words += words.empty() ? "" : " ";
        words += text.compare(at, 5, "ok   ") == 0 ? "ok" : "FAIL";
        at = end + 1;
    }
    return words;
}

}   // namespace

// The real nesting passes the checks, and shapely measures what they measured alike.
TEST(SelftestFaults, TheNestChecksHoldOnTheRealNestingAndShapelyAgrees)
{
    jb_buf record = {};
    jb_puts(&record, "[");
    sf_record = &record;
    EXPECT_EQ(sf_words(SF_NONE, sf_nest_test), "ok ok ok");
    EXPECT_EQ(sf_words(SF_NONE, sf_nest_holes_test), "ok");
    EXPECT_EQ(sf_words(SF_NONE, sf_nest_fuzz_test), "ok");
    sf_record = nullptr;
    jb_puts(&record, "]");
    EXPECT_EQ(sf_words(SF_NONE, sf_nest_tools_test), "ok");

    std::string dir = cli_tmpdir();
    cli_write(dir + "/nests.json", record.text);
    jb_free(&record);
    std::string cmd = "/usr/bin/python3 '" KR5_NEST_PEER "' '" + dir + "/nests.json' > '" + dir + "/peer' 2>&1";
    int code = system(cmd.c_str());
    std::string said = cli_slurp(dir + "/peer");
    remove((dir + "/nests.json").c_str()), remove((dir + "/peer").c_str()), rmdir(dir.c_str());
    EXPECT_EQ(code, 0) << said;
    EXPECT_NE(said.find(" nests, 0 disagree"), std::string::npos) << said;
}

TEST(SelftestFaults, EachNestingFaultFailsTheCheckThatGuardsIt)
{
    struct {
        sf_fault_t fault;
        void (*group)(void);
        const char *words;
    } cases[] = {
        {SF_NO_CLEARANCE, sf_nest_test, "FAIL"},
        {SF_PITCH, sf_nest_test, "FAIL"},
        {SF_NOT_REPEATED, sf_nest_test, "FAIL"},
        {SF_UNTURNED, sf_nest_test, "ok ok FAIL"},
        {SF_ERROR_WHEN_NONE, sf_nest_test, "ok ok FAIL"},
        {SF_HOLES_FILLED, sf_nest_holes_test, "FAIL"},
        {SF_OWN_TOOL, sf_nest_tools_test, "FAIL"},
    };
    for (auto &c : cases) {
        std::string words = sf_words(c.fault, c.group);
        EXPECT_EQ(words.substr(0, strlen(c.words)), c.words) << "fault " << c.fault;
    }
}

TEST(SelftestFaults, ANestNotTheSameTwiceFailsTheRandomCases)
{
    EXPECT_EQ(sf_words(SF_NOT_REPEATED, sf_nest_fuzz_test), "FAIL");
}

TEST(SelftestFaults, EachCatalogueFaultFailsItsCheck)
{
    EXPECT_EQ(sf_words(SF_NO_BARE_SPEC, sf_tool_std_test), "FAIL");
    EXPECT_EQ(sf_words(SF_TWO_CODES, sf_material_alias_test), "FAIL FAIL");
    // Row 121 fails for the alias itself, not only for what else it holds against the table.
    size_t second = sf_text.find('\n');
    EXPECT_NE(sf_text.find(" S45C of 304: ", second), std::string::npos) << sf_text;
}

TEST(SelftestInchFraction, SimplestFractionWithTheInchMark)
{
    struct {
        double mm;
        const char *text;
    } cases[] = {
        {6.35, "1/4\""},    {25.4, "1\""},        {28.575, "1 1/8\""}, {0.79375, "1/32\""},
        {15.875, "5/8\""},  {6.4, ""},            {0, ""},             {-6.35, ""},
        {1e300, ""},
    };
    for (auto &c : cases) {
        char out[24] = "x";
        int n = inch_fraction(out, c.mm);
        EXPECT_STREQ(out, c.text) << c.mm;
        EXPECT_EQ(n, (int)strlen(c.text)) << c.mm;
    }
}
