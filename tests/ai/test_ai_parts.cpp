// The part-library tools: listing with filters and limits, one record with its files, exports
// (names, numbering, formats, overwriting), updates, the trash with the user's yes in a real
// window, and a real practice machine's workpiece kept and exported for admesh to read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ai/ai_parts.h"
#include "ai_library_fixture.h"
#include "prog/parts.h"
#include "test_files.h"

class AiParts : public AiLibraryTest {
protected:
    std::string gear, plate;

    // A record of the library with the members given after its name, and the files asked for.
    std::string parts_make(const char *name, const std::string &members, bool stl, bool top)
    {
        char id[200], dir[1300], msg[300];
        // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros work only in
        // functions that return void. A failure is recorded with the library's message from msg,
        // and the helper carries on with whatever id came back.
        EXPECT_TRUE(parts_create(name, id, sizeof id, dir, sizeof dir, msg, sizeof msg)) << msg;
        // The record is raw JSON text, and members is pasted between the name and the closing
        // brace, so it must begin with a comma. For example, Plate with ,"tags":["alu"] gives
        // {"part":1,"name":"Plate","tags":["alu"]}.
        std::string rec = std::string("{\"part\":1,\"name\":\"") + name + "\"" + members + "}";
        EXPECT_TRUE(parts_write(id, rec.c_str(), msg, sizeof msg)) << msg;
        // The files hold short text, not a real mesh or image. Export copies bytes, so the tests
        // compare file contents rather than parse them.
        if (stl) audit_spit(std::string(dir) + "/workpiece.stl", std::string("solid ") + name + "\nendsolid\n");
        // Plate is made with top false, so its folder has no top.png even though its files member
        // names one. That is why part_get leaves out paths.top for Plate and a png export of Plate
        // is refused.
        if (top) audit_spit(std::string(dir) + "/top.png", "\x89PNG picture of " + std::string(name));
        return id;
    }
    // A record's folder is the studio's Parts folder plus its id. Tests read and write files there
    // directly, beside the tools.
    std::string parts_dir(const std::string &id) { return studio + "/Parts/" + id; }
    void SetUp() override
    {
        // The base SetUp runs first, so studio and its library exist before any record is made.
        AiLibraryTest::SetUp();
        // Gear carries every member the list filters look at: created, made_by, program name,
        // material, notes and tags. It also has both files on disk.
        gear = parts_make("Gear",
                          R"(,"created":"2026-05-01T10:00:00Z","made_by":"ai:claude","program":{"name":"gear.nc",)"
                          R"("version":2},"material":"HPb59-1","notes":"first batch","tags":["brass","prototype"],)"
                          R"("files":{"stl":"workpiece.stl","top":"top.png"})",
                          true, true);
        // Plate is created earlier than Gear. It has no program, notes or made_by, so the filters
        // on those never match it.
        plate = parts_make("Plate", R"(,"created":"2026-04-30T23:00:00Z","material":"6061","tags":["alu"],)"
                                    R"("files":{"stl":"workpiece.stl","top":"top.png"})",
                           true, false);
    }
};

namespace {

// Returns the names of the records in a part_list answer, in the answer's order. An absent parts
// member gives an empty list because of the list guard in the loop.
std::vector<std::string> parts_names(const LibCall &call)
{
    std::vector<std::string> out;
    json_node *list = call.at("parts");
    for (size_t i = 0; list && i < list->count; i++) out.push_back(json_str(json_get(list->items[i], "name")));
    return out;
}

}   // namespace

TEST_F(AiParts, ListedByTheirFilters)
{
    using names = std::vector<std::string>;
    // Each case pairs part_list arguments with the sorted names they must give. A tag must match a
    // whole tag, ignoring case: proto matches nothing, while Prototype matches prototype. Material
    // matches a part of it ignoring case (hpb in HPb59-1). Query finds the name, the notes or the
    // program's name. All the filters given must hold together, so plat with tag brass gives none.
    const std::pair<const char *, names> cases[] = {
        {R"({})", {"Gear", "Plate"}},
        {R"({"tag":"proto"})", {}},
        {R"({"tag":"Prototype"})", {"Gear"}},
        {R"({"material":"hpb"})", {"Gear"}},
        {R"({"since":"2026-05-01"})", {"Gear"}},
        {R"({"query":"plat"})", {"Plate"}},
        {R"({"query":"BATCH"})", {"Gear"}},
        {R"({"query":"gear.nc"})", {"Gear"}},
        {R"({"program":"gear"})", {"Gear"}},
        {R"({"query":"plat","tag":"brass"})", {}},
    };
    for (const auto &k : cases) {
        LibCall list(tool_part_list, "part_list", k.first);
        ASSERT_TRUE(list.ok) << k.first << list.error();
        names got = parts_names(list);
        // part_list gives the newest first, so the names are sorted before they are compared with
        // the name-ordered expectations.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, k.second) << k.first;
        // matched counts the records that pass the filters, while total counts the whole library:
        // 2 in every case.
        EXPECT_EQ(list.num("matched"), (double)k.second.size()) << k.first;
        EXPECT_EQ(list.num("total"), 2) << k.first;
        EXPECT_EQ(list.str("folder"), studio + "/Parts");
    }
    // With no match the text names the folder that was searched, so the caller can see where the
    // tool looked.
    LibCall none(tool_part_list, "part_list", R"({"tag":"proto"})");
    EXPECT_EQ(none.text(), "No record matches (" + studio + "/Parts).");
    LibCall both(tool_part_list, "part_list", "{}");
    EXPECT_EQ(both.text(), "2 record(s), the newest first; a record's id names it in the other part_ tools.");
}

TEST_F(AiParts, ListedWithinTheLimitAndFromTheTrash)
{
    // A negative limit is not refused; here it still yields one record. matched stays 2, and the
    // text says that only the first ones are shown.
    LibCall one(tool_part_list, "part_list", R"({"limit":-5})");
    EXPECT_EQ(json_get(one.answer, "parts")->count, 1u);
    EXPECT_EQ(one.num("matched"), 2);
    EXPECT_EQ(one.text(), "2 record(s), the newest first (the first ones only: limit); a record's id names it in the "
                          "other part_ tools.");

    // With deleted true the trash is listed instead of the library; before any delete it is empty.
    LibCall empty_trash(tool_part_list, "part_list", R"({"deleted":true})");
    EXPECT_EQ(empty_trash.text(), "Nothing in the part library's trash (" + studio + "/Parts).");
    char msg[300];
    // parts_delete is called on the library directly: the part_delete tool asks for the user's yes
    // in the window, and no window runs here.
    ASSERT_TRUE(parts_delete(plate.c_str(), msg, sizeof msg)) << msg;
    // A deleted value of 1 is taken as true, just like the boolean above.
    LibCall trash(tool_part_list, "part_list", R"({"deleted":1})");
    EXPECT_EQ(parts_names(trash), std::vector<std::string>{"Plate"});
    EXPECT_EQ(trash.text(), "1 record(s) in the trash (part_delete restore: true brings one back), the newest first; a "
                            "record's id names it in the other part_ tools.");
    // With both records in the trash, the library's total is 0 and the text tells how a record
    // gets into it.
    ASSERT_TRUE(parts_delete(gear.c_str(), msg, sizeof msg)) << msg;
    LibCall bare(tool_part_list, "part_list", "{}");
    EXPECT_EQ(bare.num("total"), 0);
    EXPECT_EQ(bare.text(), "No record in the part library yet (" + studio + "/Parts): the user keeps one from the "
                           "window (Analysis, Last run: Save to the part library…), or part_save.");
}

TEST_F(AiParts, OneRecordWithTheFilesThatExist)
{
    // A program.nc is put only in Gear's folder, so paths.program appears for Gear and not for
    // Plate.
    audit_spit(parts_dir(gear) + "/program.nc", "G0 X0\n");
    LibCall get(tool_part_get, "part_get", ("{\"id\":\"" + gear + "\"}").c_str());
    ASSERT_TRUE(get.ok) << get.error();
    EXPECT_EQ(get.str("record.material"), "HPb59-1");
    EXPECT_EQ(get.str("paths.stl"), parts_dir(gear) + "/workpiece.stl");
    EXPECT_EQ(get.str("paths.top"), parts_dir(gear) + "/top.png");
    EXPECT_EQ(get.str("paths.program"), parts_dir(gear) + "/program.nc");
    // The summary takes the program's name from program.name in the record, and the time and maker
    // from created and made_by.
    EXPECT_EQ(get.text(), "The record \"Gear\" (" + gear + "): program gear.nc, made 2026-05-01T10:00:00Z by ai:claude.");

    LibCall other(tool_part_get, "part_get", ("{\"id\":\"" + plate + "\"}").c_str());
    ASSERT_TRUE(other.ok) << other.error();
    EXPECT_EQ(other.str("paths.stl"), parts_dir(plate) + "/workpiece.stl");
    EXPECT_EQ(other.at("paths.top"), nullptr) << "no top.png in the folder";
    EXPECT_EQ(other.at("paths.program"), nullptr);
    // Plate has no made_by, which the text shows as ?, and no program member, which reads as "no
    // program".
    EXPECT_EQ(other.text(), "The record \"Plate\" (" + plate + "): no program, made 2026-04-30T23:00:00Z by ?.");

    // A missing id and an id like ../x are both refused. The second is answered as an unknown
    // record, with the same wording that part_delete uses for an unknown id.
    const char *bad[][2] = {{"{}", "id wanted: a record's id (part_list gives them)"},
                            {R"({"id":"../x"})", "no record \"../x\" in the part library (part_list gives the records there)"}};
    for (auto &k : bad) {
        LibCall call(tool_part_get, "part_get", k[0]);
        EXPECT_FALSE(call.ok);
        EXPECT_EQ(call.error(), k[1]);
    }
}

TEST_F(AiParts, ExportedBesideWhatIsThere)
{
    std::string out = scratch.dir + "/out";
    plat_mkdir(out.c_str());
    // A Gear.stl already sits in out. Exporting into the folder must leave it alone, so the new
    // file gets a number.
    audit_spit(out + "/Gear.stl", "kept");
    // A path ending in / names a folder. The file name comes from the record's name and the
    // format, Gear.stl; because that name is taken, the export writes Gear-2.stl.
    std::string args = "{\"id\":\"" + gear + "\",\"path\":\"" + out + "/\"}";
    LibCall next(tool_part_export, "part_export", args.c_str());
    ASSERT_TRUE(next.ok) << next.error();
    std::string source = audit_slurp(parts_dir(gear) + "/workpiece.stl");
    EXPECT_EQ(next.str("path"), out + "/Gear-2.stl");
    EXPECT_EQ(audit_slurp(out + "/Gear-2.stl"), source);
    // bytes reports the size of the copy, which equals the record's workpiece.stl.
    EXPECT_EQ(next.num("bytes"), (double)source.size());
    EXPECT_EQ(audit_slurp(out + "/Gear.stl"), "kept");
    EXPECT_EQ(next.text(), "Part library record " + gear + ": workpiece.stl copied to " + out + "/Gear-2.stl (" +
                               std::to_string(source.size()) + " bytes).");

    // Here the path has no trailing slash, but out is an existing folder, so the file is again
    // named from the record: Gear.png, a copy of top.png.
    LibCall png(tool_part_export, "part_export", ("{\"id\":\"" + gear + "\",\"format\":\"png\",\"path\":\"" + out + "\"}").c_str());
    ASSERT_TRUE(png.ok) << png.error();
    EXPECT_EQ(audit_slurp(out + "/Gear.png"), audit_slurp(parts_dir(gear) + "/top.png"));

    // overwrite true replaces a file that is there. An upper-case .STL extension is accepted for
    // the stl format.
    LibCall over(tool_part_export, "part_export",
                 ("{\"id\":\"" + gear + "\",\"path\":\"" + out + "/Gear.STL\",\"overwrite\":true}").c_str());
    ASSERT_TRUE(over.ok) << over.error();
    EXPECT_EQ(audit_slurp(out + "/Gear.STL"), source);

    // A missing last folder, new, is made before the copy.
    LibCall made(tool_part_export, "part_export", ("{\"id\":\"" + gear + "\",\"path\":\"" + out + "/new/g.stl\"}").c_str());
    ASSERT_TRUE(made.ok) << made.error();
    EXPECT_EQ(audit_slurp(out + "/new/g.stl"), source) << "the file's folder is made";

    // With no path given, the export goes to the studio's Exports folder and is named from the
    // record: Plate.stl.
    LibCall exports(tool_part_export, "part_export", ("{\"id\":\"" + plate + "\"}").c_str());
    ASSERT_TRUE(exports.ok) << exports.error();
    EXPECT_EQ(exports.str("path"), studio + "/Exports/Plate.stl");
}

TEST_F(AiParts, ExportRefusedBeforeAnythingIsWritten)
{
    std::string out = scratch.dir + "/out";
    plat_mkdir(out.c_str());
    audit_spit(out + "/Gear.stl", "kept");
    // The cases with id x fail on their format or path, not on the unknown id. This shows the
    // arguments are checked before the record is looked up. The png-to-.stl case shows the
    // extension must match the format. The no/such case shows that only the file's own folder is
    // made, so its parent must already exist.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "part_export wants id (part_list lists the records)"},
        {R"({"id":"x","format":"obj"})", "format: stl (the machined part, a closed mesh) or png (its picture from above)"},
        {R"({"id":"x","path":"//server/share/a.stl"})",
         "//server/share/a.stl is a network or device path: only files on this computer's own disks"},
        {R"({"id":"nothing"})", "no record nothing in the part library (part_list lists them)"},
        {"{\"id\":\"" + plate + "\",\"format\":\"png\"}", "record " + plate + " has no top.png"},
        {"{\"id\":\"" + gear + "\",\"format\":\"png\",\"path\":\"" + out + "/a.stl\"}",
         "path " + out + "/a.stl: format png writes a .stl file"},
        {"{\"id\":\"" + gear + "\",\"path\":\"" + out + "/Gear.stl\"}",
         out + "/Gear.stl is there already: give another path, or overwrite true"},
        {"{\"id\":\"" + gear + "\",\"path\":\"" + out + "/no/such/g.stl\"}",
         "cannot make the folder " + out + "/no/such (is its parent there?)"},
    };
    for (const auto &k : cases) {
        LibCall call(tool_part_export, "part_export", k.first.c_str());
        EXPECT_FALSE(call.ok) << k.first;
        EXPECT_EQ(call.error(), k.second) << k.first;
    }
    // After all the refusals, the existing file, the mismatched target and a png in Exports are
    // each checked, to show nothing was written.
    EXPECT_EQ(audit_slurp(out + "/Gear.stl"), "kept");
    EXPECT_FALSE(plat_file_exists((out + "/a.stl").c_str()));
    EXPECT_FALSE(plat_file_exists((studio + "/Exports/Plate.png").c_str()));
}

TEST_F(AiParts, AFailedCopyKeepsTheOldFile)
{
    // A source that cannot be read as a file: the copy fails and the target stays as it was.
    std::string source = parts_dir(plate) + "/workpiece.stl";
    // The workpiece file is replaced by a folder of the same name. The record still names it, but
    // reading it as a file fails.
    remove(source.c_str());
    plat_mkdir(source.c_str());
    std::string target = scratch.dir + "/Plate.stl";
    audit_spit(target, "the old export");
    // overwrite true gets past the refusal for an existing target, so the failure comes from the
    // copy itself.
    LibCall call(tool_part_export, "part_export", ("{\"id\":\"" + plate + "\",\"path\":\"" + target + "\",\"overwrite\":true}").c_str());
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error(), "cannot write " + target);
    // The old export is unchanged, so the target is not emptied before the copy has succeeded.
    EXPECT_EQ(audit_slurp(target), "the old export");
}

TEST_F(AiParts, Updated)
{
    std::string id = "\"id\":\"" + gear + "\"";
    // Refused: no member to change, tags that are not a list of strings (a bare string, or a
    // number in the list, gives the same message), and an empty name. An argument set without id
    // is refused for the id first.
    const std::pair<std::string, std::string> refused[] = {
        {"{" + id + "}", "part_update wants name, tags or notes"},
        {"{" + id + R"(,"tags":"steel"})", "tags: a list of words, e.g. [\"customer A\", \"aluminium\"]"},
        {"{" + id + R"(,"tags":["a",1]})", "tags: a list of words, e.g. [\"customer A\", \"aluminium\"]"},
        {"{" + id + R"(,"name":""})", "a record needs a name"},
        {R"({"name":"x"})", "id wanted: a record's id (part_list gives them)"},
    };
    for (const auto &k : refused) {
        LibCall call(tool_part_update, "part_update", k.first.c_str());
        EXPECT_FALSE(call.ok) << k.first;
        EXPECT_EQ(call.error(), k.second) << k.first;
    }
    // Name and tags change in one call. The text lists the changed members in order, joined by a
    // space: "its name its tags".
    LibCall both(tool_part_update, "part_update", ("{" + id + R"(,"name":"Gear B","tags":["steel"]})").c_str());
    ASSERT_TRUE(both.ok) << both.error();
    EXPECT_EQ(both.text(), "The record " + gear + " changed: its name its tags.");
    // An empty notes value is accepted, unlike an empty name, and counts as a change.
    LibCall notes(tool_part_update, "part_update", ("{" + id + R"(,"notes":""})").c_str());
    EXPECT_EQ(notes.text(), "The record " + gear + " changed: its notes.");
    LibCall get(tool_part_get, "part_get", ("{" + id + "}").c_str());
    EXPECT_EQ(get.str("record.name"), "Gear B");
    EXPECT_EQ(get.str("record.tags.0"), "steel");
    EXPECT_EQ(get.str("record.notes"), "");
    // Only the members given are touched; material keeps its value from SetUp.
    EXPECT_EQ(get.str("record.material"), "HPb59-1") << "nothing else changes";
}

TEST_F(AiParts, DeletedOnlyInTheWindowAndRestoredWithout)
{
    std::string id = "{\"id\":\"" + gear + "\"}";
    // With no window to ask, part_delete refuses. Only the start of the message is fixed (rfind at
    // 0 returns 0 exactly when the text begins with it), and the folder is still there afterwards.
    LibCall nowhere(tool_part_delete, "part_delete", id.c_str());
    EXPECT_FALSE(nowhere.ok);
    EXPECT_EQ(nowhere.error().rfind("Deleting a record needs the user's yes in the Studio window: open it (its AI switch "
                                    "on) and ask again, or the user deletes it there (File > Part library…) - ",
                                    0),
              0u)
        << nowhere.error();
    EXPECT_TRUE(plat_dir_is(parts_dir(gear).c_str()));

    char msg[300];
    // Restoring needs no window: after a library delete, restore true brings the record back
    // through the tool.
    ASSERT_TRUE(parts_delete(gear.c_str(), msg, sizeof msg)) << msg;
    LibCall back(tool_part_delete, "part_delete", ("{\"id\":\"" + gear + "\",\"restore\":true}").c_str());
    ASSERT_TRUE(back.ok) << back.error();
    EXPECT_TRUE(json_flag(back.at("restored"), false));
    EXPECT_EQ(back.text(), "The record " + gear + " is back in the part library.");
    EXPECT_TRUE(plat_dir_is(parts_dir(gear).c_str()));
    // restore 1 is taken as true. The second restore fails with the library's own sentence,
    // because the record is no longer in the trash.
    LibCall twice(tool_part_delete, "part_delete", ("{\"id\":\"" + gear + "\",\"restore\":1}").c_str());
    EXPECT_EQ(twice.error(), "no record " + gear + " in the trash") << "the library's own sentence";
    LibCall unknown(tool_part_delete, "part_delete", R"({"id":"gone"})");
    EXPECT_EQ(unknown.error(), "no record \"gone\" in the part library (part_list gives the records there)");
}

TEST_F(AiParts, TheWindowAsksAlwaysAndAHeadlessOneDeclines)
{
    // A window process is started and its file is put in pool.window_file, so part_delete finds a
    // window to ask. The error quotes the question it was asked and shows the answer was declined.
    LibWindow window("yes");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", window.file.c_str());
    LibCall call(tool_part_delete, "part_delete", ("{\"id\":\"" + gear + "\"}").c_str());
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error(), "The user did not allow this in the window (declined): Delete the part \"Gear\" from the "
                            "part library (into its trash: it can be restored for 30 days)")
        << window.child.err();
    // The call was handled on the machine named window, the one the question went to.
    EXPECT_EQ(call.call.c.machine_name, std::string("window"));
    EXPECT_TRUE(plat_dir_is(parts_dir(gear).c_str())) << "the record stays";
}

TEST_F(AiParts, APracticeMachinesWorkpieceKeptAndExportedForAdmesh)
{
    SanitizerLogs logs;
    // prep drives the practice machine directly with rq requests: load an example, cut a job, then
    // release it so part_save can take the machine.
    PoolCall prep(1);
    ASSERT_TRUE(use_twin(&prep.c, true)) << prep.c.error;
    json_free(rq(&prep.c, "{\"cmd\":\"example\",\"id\":\"e01_motor_mount\"}", 60));
    // until waits up to 300 s for the example to be ready, while rq itself allows 900 s for the
    // answer.
    json_node *ready = rq(&prep.c, "{\"cmd\":\"until\",\"what\":\"example\",\"timeout\":300}", 900);
    ASSERT_TRUE(json_flag(json_get(ready, "met"), false)) << prep.c.twin_error;
    json_free(ready);
    // The job starts the spindle and cuts a 6 mm slot 0.5 mm deep from X0 Y0 (G1 Z-0.5, then G1
    // X6). This leaves a cut workpiece to save.
    json_node *job = rq(&prep.c,
                        "{\"cmd\":\"job\",\"name\":\"slot.nc\",\"start\":true,\"text\":\"G21 G90 G54\\nS18000 M3\\nG0 Z2\\n"
                        "G0 X0 Y0\\nG1 Z-0.5 F200\\nG1 X6 F400\\nG0 Z5\\nM5\\n\"}",
                        60);
    ASSERT_NE(job, nullptr) << prep.c.twin_error;
    json_free(job);
    json_node *done = rq(&prep.c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":600}", 900);
    ASSERT_TRUE(json_flag(json_get(done, "met"), false)) << prep.c.twin_error;
    json_free(done);
    // The machine is released before part_save, which takes it again through the pool.
    release_twin(&prep.c);

    // The inspection object is kept as given in the record, as record.inspection.ok shows below.
    LibCall save(tool_part_save, "part_save", R"({"name":"Slot test","tags":["t"],"notes":"","inspection":{"ok":1}})", 2);
    ASSERT_TRUE(save.ok) << save.error();
    std::string folder = save.str("folder");
    // The saved folder must lie under the Parts folder in the user's Documents, checked with the
    // starts-with idiom on the folder path.
    EXPECT_EQ(folder.rfind(home + "/Documents/Ferrowvale Studio/Parts/", 0), 0u) << folder;
    for (const char *f : {"workpiece.stl", "top.png", "part.json"})
        EXPECT_TRUE(plat_file_exists((folder + "/" + f).c_str())) << f;
    EXPECT_EQ(save.str("record.made_by"), "ai:claude");
    EXPECT_EQ(save.str("record.name"), "Slot test");
    EXPECT_EQ(save.str("record.tags.0"), "t");
    EXPECT_EQ(save.num("record.inspection.ok"), 1);
    EXPECT_EQ(save.text(), "The workpiece on practice machine sandbox (the user does not see it) is in the part library "
                           "as \"Slot test\" (" + folder + "): workpiece.stl, top.png and part.json.");

    std::string out = scratch.dir + "/export.stl";
    LibCall exported(tool_part_export, "part_export", ("{\"id\":\"" + save.str("id") + "\",\"path\":\"" + out + "\"}").c_str());
    ASSERT_TRUE(exported.ok) << exported.error();
    // A binary STL has an 80-byte header, then the facet count as a little-endian 32-bit number in
    // bytes 80 to 83. So the file must be longer than 84 bytes.
    std::vector<uint8_t> stl = file_bytes(out);
    ASSERT_GT(stl.size(), 84u);
    // The last byte is cast to uint32_t first, because a uint8_t promoted to int and shifted left
    // by 24 would overflow a signed int once its value is 128 or more.
    uint32_t facets = stl[80] | stl[81] << 8 | stl[82] << 16 | (uint32_t)stl[83] << 24;
    // admesh runs through the shell with the path in single quotes, and its stderr is merged into
    // the report.
    std::string cmd = "admesh '" + out + "' 2>&1";
    std::string report;
    // If popen fails, report stays empty, every value_of gives -1, and all the expectations below
    // fail.
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) report.append(buf, n);
        pclose(p);
    }
    // Finds the label in admesh's report and reads the number after the next colon, or -1 when the
    // label is missing. For example, "Number of facets    :   1234" gives 1234.
    auto value_of = [&](const char *label) {
        size_t at = report.find(label);
        return at == std::string::npos ? -1L : strtol(report.c_str() + report.find(':', at) + 1, nullptr, 10);
    };
    // admesh must count the same number of facets as the header states. The four zero counts mean
    // it found nothing disconnected, nothing to fix, nothing to add and no backwards edge.
    EXPECT_EQ(value_of("Number of facets"), (long)facets) << report;
    EXPECT_EQ(value_of("Total disconnected facets"), 0) << report;
    EXPECT_EQ(value_of("Edges fixed"), 0) << report;
    EXPECT_EQ(value_of("Facets added"), 0) << report;
    EXPECT_EQ(value_of("Backwards edges"), 0) << report;
}
