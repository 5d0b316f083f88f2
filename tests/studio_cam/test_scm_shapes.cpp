// The shape being added: its import specification by source, the refusals that keep it as it
// was, importing it into the library (twice: the second time nothing new is stored), files only
// from the allowed folders, pictures pngcheck accepts, and the name tables.
#include <cstdio>
#include <string>
#include <vector>

#include "scm_job_fixture.h"

namespace {

// The lines the page says through host.say, in order, so the test can compare them.
std::vector<std::string> said;

void say(const char *line) { said.push_back(line); }

// The import specification for the shape being added, or "(refused) " plus the view's error.
// jb_free releases the buffer in both cases.
std::string spec()
{
    jb_buf b = {};
    bool ok = import_spec(&scm_c.pending, &b);
    std::string s = ok && b.text ? b.text : "(refused) " + std::string(scm_view()->error);
    jb_free(&b);
    return s;
}

}   // namespace

TEST_F(ScmJob, ImportSpecificationsBySource)
{
    scm_add_shape(2);
    copy(scm_c.pending.fx, sizeof scm_c.pending.fx, "cos(t)");
    copy(scm_c.pending.fy, sizeof scm_c.pending.fy, "sin(t)");
    // An empty range for t (0 to 0) is written as 0 to 2*pi.
    scm_c.pending.t_from[0] = scm_c.pending.t_to[0] = 0;
    EXPECT_EQ(spec(), R"js({"curve":{"x":"cos(t)","y":"sin(t)","t":["0","2*pi"]}})js");

    scm_add_shape(4);
    copy(scm_c.pending.text, sizeof scm_c.pending.text, "KR-5");
    scm_c.pending.text_height = 0;
    scm_c.pending.font = 2;
    // A height of 0 is written as 6, and font 2 is written as "script".
    EXPECT_EQ(spec(), R"({"text":"KR-5","font":"script","text_height":6.0000})");

    scm_add_shape(5);
    // Spaces around the commas are accepted. The width and the centre are written only because
    // their "given" flags are set.
    copy(scm_c.pending.text, sizeof scm_c.pending.text, "0,0; 40,0;40 , 30");
    scm_c.pending.width = 20, scm_c.pending.width_given = 1;
    scm_c.pending.cx = 5, scm_c.pending.cy = -2.5, scm_c.pending.center_given = 1;
    EXPECT_EQ(spec(), R"({"points":[[0.000000,0.000000],[40.000000,0.000000],[40.000000,30.000000]],)"
                      R"("width_mm":20.000000,"center":[5.000000,-2.500000]})");
    // A point with only one number is refused, and the reason quotes it.
    copy(scm_c.pending.text, sizeof scm_c.pending.text, "0,0; 40,0; 40");
    EXPECT_EQ(spec(), "(refused) The points must be written x,y; x,y ... (“40”)");

    scm_add_shape(3);
    // Source 3 with no text gives an empty list of shapes.
    EXPECT_EQ(spec(), R"({"shapes":[]})");
}

TEST_F(ScmJob, RefusedImportsKeepTheShapeBeingAdded)
{
    scm_add_op(0);
    std::string before = job();
    // There is no shape being added yet, so the import is refused.
    EXPECT_FALSE(scm_import());   // nothing being added
    scm_add_shape(3);
    scm_c.pending.name[0] = 0;
    EXPECT_FALSE(scm_import());
    EXPECT_STREQ(scm_view()->error, "Give the shape a name");
    copy(scm_c.pending.name, sizeof scm_c.pending.name, "bad");
    copy(scm_c.pending.text, sizeof scm_c.pending.text, "[{\"type\":\"rect\",");
    EXPECT_FALSE(scm_import());
    EXPECT_EQ(std::string(scm_view()->error).rfind("The shapes are not valid JSON: ", 0), 0u) << scm_view()->error;
    // After each refusal the shape is still being added, nothing is in the library, and the job is
    // unchanged.
    EXPECT_TRUE(scm_c.pending.on);
    EXPECT_EQ(scm_c.n_shapes, 0);
    EXPECT_EQ(job(), before);
}

TEST_F(ScmJob, AFileOutsideTheAllowedFoldersIsRefused)
{
    std::string allowed = dir / "drawings";
    ASSERT_EQ(system(("mkdir -p '" + allowed + "'").c_str()), 0);
    const char *roots[] = {allowed.c_str()};
    // Imports may read only from the drawings folder, and the file is written outside it. The
    // roots are reset at the end so that later tests are not limited.
    cam_import_roots(roots, 1);
    std::string outside = dir / "elsewhere.svg";
    write_text(outside, "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0 L10 0 L10 10 Z\"/></svg>");
    scm_add_shape(1);
    copy(scm_c.pending.text, sizeof scm_c.pending.text, outside.c_str());
    EXPECT_FALSE(scm_import());
    EXPECT_EQ(std::string(scm_view()->error), "file: " + outside + " is outside the folders this import may read");
    cam_import_roots(nullptr, 0);
}

TEST_F(ScmJob, ImportingTheSameShapeTwiceStoresItOnce)
{
    said.clear();
    // Collects what the page says, to check the message of each import.
    scm_c.host.say = say;
    for (int round = 0; round < 2; round++) {
        scm_add_shape(0);
        copy(scm_c.pending.name, sizeof scm_c.pending.name, "square");
        copy(scm_c.pending.text, sizeof scm_c.pending.text, "M0 0 L20 0 L20 20 L0 20 Z");
        ASSERT_TRUE(scm_import()) << scm_view()->error;
        EXPECT_FALSE(scm_c.pending.on);
        // After each import the selected row is the library shape named "square".
        scm_row_t r = row(scm_selected());
        EXPECT_EQ(r.kind, 2);
        EXPECT_STREQ(scm_c.shapes[r.index].name, "square");
    }
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], "» Shape square v1 saved in the programs' folder");
    // The second import is identical, so only one version is stored.
    EXPECT_EQ(said[1], "» Shape square v1: the same as before, not saved again");
    EXPECT_EQ(scm_c.shapes[0].versions, 1);
}

TEST_F(ScmJob, AStoredShapesPicturePassesPngcheck)
{
    store_shape("plate", 30, 20);
    size_t n = 0;
    uint8_t *png = scm_shape_png("plate", 0, 0, &n);
    ASSERT_NE(png, nullptr);
    // More than 24 bytes, so the IHDR width in bytes 16 to 19 (big-endian, after the 8-byte
    // signature, the length and "IHDR") can be read.
    ASSERT_GT(n, 24u);
    // Drawn at 96 px; the picture itself is never narrower than its 160 px frame.
    size_t n96 = 0;
    uint8_t *at96 = scm_shape_png("plate", 0, 96, &n96);
    ASSERT_NE(at96, nullptr);
    // Asking for 96 px gives exactly the same bytes as asking for 0, since the picture is never
    // narrower than 160 px.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(png), n), std::string(reinterpret_cast<char *>(at96), n96));
    free(at96);
    uint32_t width = static_cast<uint32_t>(png[16]) << 24 | png[17] << 16 | png[18] << 8 | png[19];
    EXPECT_EQ(width, 160u);
    size_t n400 = 0;
    uint8_t *wide = scm_shape_png("plate", 1, 400, &n400);
    ASSERT_NE(wide, nullptr);
    // A width of 400 px is kept as asked.
    EXPECT_EQ(static_cast<uint32_t>(wide[16]) << 24 | wide[17] << 16 | wide[18] << 8 | wide[19], 400u);
    free(wide);
    std::string path = dir / "plate.png";
    write_text(path, std::string(reinterpret_cast<char *>(png), n));
    free(png);
    // pngcheck exits with 0 only when it accepts the file.
    EXPECT_EQ(system(("pngcheck -q '" + path + "'").c_str()), 0);
    EXPECT_EQ(scm_shape_png("none such", 0, 96, &n), nullptr);
    // An unknown name gives null and sets the size to 0; an empty name also gives null.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(scm_shape_png("", 0, 96, &n), nullptr);
}

TEST(ScmShapes, NameTables)
{
    EXPECT_STREQ(scm_op_name(0), "Pocket");
    EXPECT_STREQ(scm_op_name(8), "Thread milling");
    // An index past the end of a table, or a negative one, gives an empty name rather than
    // failing.
    EXPECT_STREQ(scm_op_name(9), "");
    EXPECT_STREQ(scm_op_name(-1), "");
    EXPECT_STREQ(scm_source_name(5), "Polygon points");
    EXPECT_STREQ(scm_source_name(6), "");
    EXPECT_STREQ(scm_turn_name(2), "Not turned (held another way)");
    EXPECT_STREQ(scm_turn_name(3), "");
}
