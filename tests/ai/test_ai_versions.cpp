// The program-versions tool: saving (numbering, the same text not saved twice, the hash),
// listing and reading versions, comparing texts or versions with their kept run reports, and the
// refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ai/ai_runs.h"
#include "ai/ai_versions.h"
#include "ai_library_fixture.h"
#include "prog/progstore_diff.h"

namespace {

using AiVersions = AiLibraryTest;

uint64_t versions_fnv(const std::string &text, uint64_t start)
{
    uint64_t h = start;
    // Each byte is XORed into the hash and the result multiplied by the 64-bit FNV prime, as
    // FNV-1a does; the start value is passed in so two starts can be compared.
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
    return h;
}

std::string versions_hex(uint64_t h)
{
    char buf[17];
    // Always sixteen lowercase hex digits, with leading zeros, which is the form the tool's "hash"
    // must match.
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

std::string versions_diff_of(const char *a, const char *b, int most)
{
    jb_buf d = {};
    // The same limit the tool uses must be passed: 10 for the difference made on save, 30 for a
    // diff action.
    EXPECT_TRUE(progstore_diff(a, b, most, &d));
    json_node *n = json_parse(d.text, nullptr, 0);
    jb_buf again = {};
    // Parsing and writing again puts the expected text through jb_json, the way versions_json
    // writes the tool's own node, so only the content is compared.
    jb_json(&again, n);
    std::string s = again.text;
    json_free(n);
    jb_free(&d);
    jb_free(&again);
    return s;
}

std::string versions_json(const json_node *n)
{
    if (!n) return "<none>";
    jb_buf b = {};
    jb_json(&b, n);
    std::string s = b.text;
    jb_free(&b);
    return s;
}

}   // namespace

TEST_F(AiVersions, SavedOnceAVersionWithItsHashAndDifference)
{
    LibCall first(tool_program_versions, "program_versions",
                  R"({"action":"save","name":"gear.nc","gcode":"G1 X5 F300\n","reason":"first cut"})");
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.num("version"), 1);
    EXPECT_EQ(first.str("name"), "gear");
    // With true as the default, a missing "unchanged" would read as true, so this check needs the
    // flag present and false.
    EXPECT_FALSE(json_flag(first.at("unchanged"), true));
    ASSERT_NE(first.at("difference"), nullptr);
    EXPECT_EQ(first.at("difference")->kind, JSON_NULL);
    // The hash must match the one started from 1469598103934665603 and differ from the one started
    // from 14695981039346656037, so a change of start value shows up.
    EXPECT_EQ(first.str("hash"), versions_hex(versions_fnv("G1 X5 F300\n", 1469598103934665603ull)));
    EXPECT_NE(first.str("hash"), versions_hex(versions_fnv("G1 X5 F300\n", 14695981039346656037ull)));
    EXPECT_EQ(first.str("versions.0.author"), "ai:claude");
    EXPECT_EQ(first.str("versions.0.reason"), "first cut");
    EXPECT_EQ(first.text(), "gear saved as version 1.");

    LibCall second(tool_program_versions, "program_versions", R"({"action":"save","name":"gear.nc","gcode":"G1 X6 F300\n"})");
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_EQ(second.num("version"), 2);
    EXPECT_EQ(second.num("against_version"), 1);
    EXPECT_EQ(versions_json(second.at("difference")), versions_diff_of("G1 X5 F300\n", "G1 X6 F300\n", 10));

    LibCall again(tool_program_versions, "program_versions", R"({"action":"save","name":"gear.nc","gcode":"G1 X6 F300\n"})");
    ASSERT_TRUE(again.ok) << again.error();
    // With false as the default, the flag must be present and true.
    EXPECT_TRUE(json_flag(again.at("unchanged"), false));
    EXPECT_EQ(again.num("version"), 2);
    EXPECT_EQ(again.at("difference")->kind, JSON_NULL);
    EXPECT_EQ(again.text(), "gear: the same text as version 2 (not saved again).");
    // Versions are files named studio/<name>/vNNNN.nc; an unchanged save writes no third one.
    EXPECT_FALSE(plat_file_exists((studio + "/gear/v0003.nc").c_str()));
    EXPECT_EQ(progstore_last("gear.nc"), 2);
}

TEST_F(AiVersions, ListedAndRead)
{
    for (int i = 0; i < 10; i++) {
        std::string args = "{\"action\":\"save\",\"name\":\"p" + std::to_string(i) + ".nc\",\"gcode\":\"G0 X1\\n\"}";
        LibCall save(tool_program_versions, "program_versions", args.c_str());
        ASSERT_TRUE(save.ok) << save.error();
    }
    LibCall all(tool_program_versions, "program_versions", "{}");
    ASSERT_TRUE(all.ok) << all.error();
    // An empty argument object lists every program in the working folder.
    EXPECT_EQ(json_get(all.answer, "programs")->count, 10u);
    std::string t = all.text();
    EXPECT_EQ(t.rfind("10 program(s) in the working folder, the last changed first: ", 0), 0u) << t;
    EXPECT_EQ(t.substr(t.size() - 6), ", ....") << t;
    size_t named = 0;
    // Each program named in the text is followed by " (1)"; eight of them means the text names
    // eight of the ten before ending in ", ....".
    for (size_t at = t.find(" (1)"); at != std::string::npos; at = t.find(" (1)", at + 1)) named++;
    EXPECT_EQ(named, 8u) << t;

    LibCall save(tool_program_versions, "program_versions", R"({"action":"save","name":"gear.nc","gcode":"G0 X1\nG1 X2"})");
    LibCall save2(tool_program_versions, "program_versions", R"({"action":"save","name":"gear.nc","gcode":"G0 X3\n"})");
    LibCall list(tool_program_versions, "program_versions", R"({"name":"gear.nc"})");
    ASSERT_TRUE(list.ok) << list.error();
    EXPECT_EQ(list.text(), "gear: 2 version(s), the last is 2.");
    EXPECT_EQ(json_get(list.answer, "versions")->count, 2u);

    LibCall get(tool_program_versions, "program_versions", R"({"action":"get","name":"gear.nc","version":1})");
    ASSERT_TRUE(get.ok) << get.error();
    EXPECT_EQ(get.str("gcode"), "G0 X1\nG1 X2");
    // Only line ends are counted: "G0 X1\nG1 X2" has one, though it holds two lines of text.
    EXPECT_EQ(get.num("lines"), 1) << "line ends counted";
    EXPECT_EQ(get.num("last"), 2);
    EXPECT_EQ(get.text(), "gear version 1 (1 lines).");

    LibCall last(tool_program_versions, "program_versions", R"({"action":"get","name":"gear.nc"})");
    EXPECT_EQ(last.num("version"), 2);
    EXPECT_EQ(last.str("gcode"), "G0 X3\n");

    char msg[300] = "";
    // Loading version 7 fails and fills msg; free takes the null pointer without harm. The tool's
    // error must end with this same message.
    free(progstore_load("gear.nc", 7, msg, sizeof msg));
    LibCall seventh(tool_program_versions, "program_versions", R"({"action":"get","name":"gear.nc","version":7})");
    EXPECT_FALSE(seventh.ok);
    EXPECT_EQ(seventh.error(), std::string("gear version 7: ") + msg);
}

TEST_F(AiVersions, Refusals)
{
    const char *cases[][2] = {
        {R"({"action":"save","name":"x.nc"})", "program_versions wants gcode (the program's text)"},
        {R"({"action":"get"})", "get wants name (the program's name, e.g. \"part.nc\")"},
        {R"({"action":"zap"})", "program_versions wants action: list, get, save or diff"},
        {R"({"name":"never.nc"})", "no saved versions of never (program_versions {action: \"save\"} keeps one)"},
        {R"({"action":"diff","a":"G0 X1\n"})",
         "program_versions wants a and b (texts), or name with a_version (and b_version, default the last)"},
        {R"({"action":"diff","b":"G0 X1\n","name":"never.nc"})",
         "program_versions wants a and b (texts), or name with a_version (and b_version, default the last)"},
    };
    for (auto &k : cases) {
        LibCall call(tool_program_versions, "program_versions", k[0]);
        EXPECT_FALSE(call.ok) << k[0];
        EXPECT_EQ(call.error(), k[1]) << k[0];
        // A refusal writes no answer text.
        EXPECT_EQ(call.call.out(), "") << k[0];
    }
    // The refused save of x.nc makes no folder for it.
    EXPECT_FALSE(plat_file_exists((studio + "/x").c_str())) << "nothing written for a refused save";

    LibCall save(tool_program_versions, "program_versions", R"({"action":"save","name":"gear.nc","gcode":"G0 X1\n"})");
    char msg[300] = "";
    free(progstore_load("gear.nc", 9, msg, sizeof msg));
    LibCall missing(tool_program_versions, "program_versions", R"({"action":"diff","name":"gear.nc","a_version":9})");
    // Version 9 does not exist; the store's own message follows the usage sentence.
    EXPECT_EQ(missing.error(), std::string("program_versions wants a and b (texts), or name with a_version (and "
                                           "b_version, default the last): ") + msg);
}

TEST_F(AiVersions, ComparedWithTheirKeptRuns)
{
    const char *a = "G0 X0\nG1 X5 F300\nG1 Y5\n", *b = "G0 X0\nG1 X5 F600\nG1 Y5\nG1 X0\n";
    LibCall one(tool_program_versions, "program_versions",
                R"({"action":"save","name":"cmp.nc","gcode":"G0 X0\nG1 X5 F300\nG1 Y5\n"})");
    LibCall two(tool_program_versions, "program_versions",
                R"({"action":"save","name":"cmp.nc","gcode":"G0 X0\nG1 X5 F600\nG1 Y5\nG1 X0\n"})");
    ASSERT_TRUE(one.ok && two.ok) << one.error() << two.error();

    // With no b_version, version 2, the last, is compared.
    LibCall before(tool_program_versions, "program_versions", R"({"action":"diff","name":"cmp.nc","a_version":1})");
    ASSERT_TRUE(before.ok) << before.error();
    EXPECT_EQ(versions_json(before.at("text")), versions_diff_of(a, b, 30));
    // Until runs of the texts have been kept, results is null and the note says how to get them.
    EXPECT_EQ(before.at("results")->kind, JSON_NULL);
    EXPECT_EQ(before.str("note"), "results: program_simulate each program (same setup) in this session first, then "
                                  "compare again");
    // G1 X5 F300 becoming F600 is the one changed line, and it changes only F; G1 X0 is the added
    // line.
    EXPECT_EQ(before.text(), "1 line(s) changed, 1 added, 0 removed (1 change only F/S).");

    // Runs are kept under the hash of the program's text, not its version number, so the same
    // results are found whichever way a text is named.
    kept_store(program_hash(a, strlen(a)),
               R"({"simulated_time_s":12.5,"completed":true,"material_removed_mm3":100,"run_peaks":{"cutting_force_n":40,)"
               R"("cutting_power_w":200},"chatter":{"max_margin":0.4},"line_profile":{"air_cut_s":1,"rapid_s":2},)"
               R"("issues":[],"alarms":["a","b","c"],"part_comparison":{"in_tolerance_pct":90}})");
    kept_store(program_hash(b, strlen(b)),
               R"({"simulated_time_s":10,"completed":false,"material_removed_mm3":100,"run_peaks":{"cutting_force_n":50,)"
               R"("cutting_power_w":250},"line_profile":{"air_cut_s":0.5,"rapid_s":2},)"
               R"("issues":[],"alarms":["a"],"part_comparison":{"in_tolerance_pct":95}})");
    LibCall after(tool_program_versions, "program_versions", R"({"action":"diff","name":"cmp.nc","a_version":1,"b_version":2})");
    ASSERT_TRUE(after.ok) << after.error();
    json_node *r = after.at("results");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->kind, JSON_OBJECT);
    // Values taken from nested objects get flat names: run_peaks.cutting_force_n becomes
    // cutting_force_peak_n, chatter.max_margin becomes chatter_max_margin, and
    // part_comparison.in_tolerance_pct becomes part_in_tolerance_pct.
    const char *metrics[] = {"simulated_time_s", "completed", "material_removed_mm3", "cutting_force_peak_n",
                             "cutting_power_peak_w", "chatter_max_margin", "air_cut_s", "rapid_s", "issues", "alarms",
                             "part_in_tolerance_pct"};
    ASSERT_EQ(r->count, 11u);
    for (size_t i = 0; i < 11; i++) EXPECT_STREQ(r->keys[i], metrics[i]);
    // Arrays are compared by their lengths: 3 alarms against 1 is a change of -2, and -2/3 is
    // -66.67 %.
    EXPECT_EQ(versions_json(json_get(r, "alarms")), R"({"a":3,"b":1,"change":-2,"change_pct":-66.67})");
    // The time changes by -2.5 from 12.5, which is -20 %; the written answer keeps two decimals,
    // which writing the parsed node again drops.
    EXPECT_NE(after.call.out().find(R"("change_pct":-20.00)"), std::string::npos) << "two decimals as written";
    // A value missing from one run is null there, and no change is given.
    EXPECT_EQ(versions_json(json_get(r, "chatter_max_margin")), R"({"a":0.4,"b":null})");
    EXPECT_EQ(versions_json(json_get(r, "completed")), R"({"a":true,"b":false})");
    // Both are 0, so there is a change but no percentage, which would mean dividing by zero.
    EXPECT_EQ(versions_json(json_get(r, "issues")), R"({"a":0,"b":0,"change":0})") << "no percentage of nothing";
    EXPECT_EQ(versions_json(json_get(r, "simulated_time_s")), R"({"a":12.5,"b":10,"change":-2.5,"change_pct":-20})");
    EXPECT_EQ(after.text(), "1 line(s) changed, 1 added, 0 removed (1 change only F/S); results compared.");
    EXPECT_EQ(after.str("note").rfind("results from the runs of both texts in this session", 0), 0u);

    // Texts given as they are compare the same way.
    std::string texts = std::string("{\"action\":\"diff\",\"a\":\"G0 X0\\nG1 X5 F300\\nG1 Y5\\n\",\"b\":") +
                        "\"G0 X0\\nG1 X5 F600\\nG1 Y5\\nG1 X0\\n\"}";
    LibCall given(tool_program_versions, "program_versions", texts.c_str());
    // Texts given directly hash to the same kept runs as the saved versions, so the results match
    // exactly.
    EXPECT_EQ(versions_json(given.at("results")), versions_json(r));
}
