// Setup-sheet top view: the frame and scale of a block in a vise, arcs as SVG arcs, holes sized from
// the feature, its thread or its tool, round blanks, slots and the empty view; each view parses as
// XML with xmllint.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "inspect/ssheet.h"

namespace {

// Parses the blank and job JSON, puts them into a one-setup sheet and renders that setup's top
// view into `svg`; the parsed nodes belong to this object and are freed in the destructor.
struct ssv_view {
    json_node *blank = nullptr, *job = nullptr;
    std::string svg;
    ssv_view(const char *blank_json, const char *job_json, const char *zero = nullptr)
    {
        char err[200];
        // A null blank text leaves the sheet without a blank, which is how the pocket test draws a
        // job alone.
        blank = blank_json ? json_parse(blank_json, err, sizeof err) : nullptr;
        job = json_parse(job_json, err, sizeof err);
        ssheet_t sheet;
        ssheet_init(&sheet);
        sheet.blank = blank;
        sheet.n_setups = 1;
        sheet.setups[0].job = job;
        sheet.setups[0].zero = zero;
        jb_buf b = {};
        top_view(&b, &sheet, &sheet.setups[0]);
        // When nothing is drawn the buffer may hold no text, and the view reads as the empty
        // string, which the empty-view case checks.
        svg = b.text ? b.text : "";
        jb_free(&b);
    }
    ~ssv_view()
    {
        json_free(blank);
        json_free(job);
    }
    bool has(const std::string &part) const { return svg.find(part) != std::string::npos; }
};

// xmllint reads the element as a document of its own.
bool ssv_xml_ok(const std::string &svg)
{
    // mkstemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a pointer to a literal.
    char path[] = "/tmp/kr5-ssv-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    FILE *f = fdopen(fd, "w");
    fputs(svg.c_str(), f);
    fclose(f);
    // Only the exit status is used; stderr is folded into stdout so it does not clutter the test
    // output, and a shell that cannot run xmllint returns non-zero, so the check fails.
    std::string cmd = std::string("xmllint --noout ") + path + " 2>&1";
    int rc = system(cmd.c_str());
    // The temporary file is removed whatever xmllint reported.
    remove(path);
    return rc == 0;
}

}   // namespace

TEST(SsheetSvg, BlockInAVise)
{
    ssv_view v("{\"shape\":\"block\",\"size\":[100,50,20],\"fixture\":\"vise\"}",
               "{\"features\":[{\"op\":\"drill\",\"tool\":\"drill 5 118 n2 L30\",\"points\":[[20,10],[80,40]]}]}");
    // The width is 124 = 100 + 12 on each side, and the blank sits at x 12 in the rect below.
    EXPECT_TRUE(v.has("viewBox=\"0 0 124.000 90.000\"")) << v.svg;
    EXPECT_TRUE(v.has("font-size=\"2.653\"")) << v.svg;
    EXPECT_TRUE(v.has("<rect class=\"jaw\" x=\"8.000\" y=\"12.000\" width=\"108.000\" height=\"8.000\"/>")) << v.svg;
    EXPECT_TRUE(v.has("<rect class=\"jaw\" x=\"8.000\" y=\"70.000\" width=\"108.000\" height=\"8.000\"/>")) << v.svg;
    EXPECT_TRUE(v.has("<rect class=\"blank\" x=\"12.000\" y=\"20.000\" width=\"100.000\" height=\"50.000\"/>")) << v.svg;
    // The drill point [20,10] maps to cx 12+20 = 32 and cy 70-10 = 60, because Y grows downward in
    // SVG and the blank's front edge is at y 70; r 2.5 is half the 5 mm drill.
    EXPECT_TRUE(v.has("<circle class=\"ho\" cx=\"32.000\" cy=\"60.000\" r=\"2.500\"/>")) << v.svg;
    // the zero at the blank's front-left corner
    EXPECT_TRUE(v.has("<g class=\"zero\"><line x1=\"12.000\" y1=\"70.000\"")) << v.svg;
    EXPECT_TRUE(ssv_xml_ok(v.svg));
}

// Each case's radius fits r = chord·(1+b²)/(4|b|): b 1 over 10 gives 5, and b -0.5 or 2 over 4
// gives 2.5. A negative bulge sets the sweep flag, |b| > 1 sets the large-arc flag, and bulge 0
// gives a straight line.
TEST(SsheetSvg, ArcSegments)
{
    const struct {
        double bulge, chord;
        const char *text;
    } cases[] = {
        {1, 10, "A5.000 5.000 0 0 0 10.000 0.000"},
        {-0.5, 4, "A2.500 2.500 0 0 1 4.000 0.000"},
        {2, 4, "A2.500 2.500 0 1 0 4.000 0.000"},
        {0, 4, "L4.000 0.000"},
    };
    for (const auto &c : cases) {
        jb_buf b = {};
        const double from[3] = {0, 0, c.bulge};
        // The segment starts at the origin, and the expected text shows it ending at (chord, 0).
        seg_svg(&b, from, c.chord, 0, 0, 0);
        EXPECT_STREQ(b.text, c.text) << c.bulge;
        jb_free(&b);
    }
}

TEST(SsheetSvg, FeatureDiameters)
{
    char err[200];
    const struct {
        const char *json;
        double d;
    } cases[] = {
        {"{\"d\":6}", 6}, {"{\"d\":\"\xc3\x98" "12 H7\"}", 12}, {"{\"d\":\"8\"}", 8}, {"{\"d\":\"x\"}", NAN},
        {"{\"d\":\"-3\"}", NAN}, {"{}", NAN},
    };
    for (const auto &c : cases) {
        json_node *f = json_parse(c.json, err, sizeof err);
        double d = feature_d(f);
        // NaN never compares equal to itself, so EXPECT_DOUBLE_EQ cannot check it, and isnan is
        // used instead.
        if (std::isnan(c.d)) EXPECT_TRUE(std::isnan(d)) << c.json;
        else EXPECT_DOUBLE_EQ(d, c.d) << c.json;
        json_free(f);
    }
}

TEST(SsheetSvg, RoundBlankCentreZeroAndKeys)
{
    ssv_view v("{\"shape\":\"rod\",\"size\":[40,100]}",
               "{\"tools\":{\"3\":\"drill 3.4 118 n2 L20\"},\"features\":[{\"op\":\"face\"},"
               "{\"op\":\"slot\",\"x0\":-10,\"y0\":0,\"x1\":10,\"y1\":0},"
               "{\"op\":\"bore\",\"cx\":0,\"cy\":0,\"d\":\"\xc3\x98" "12 H7\"},"
               "{\"op\":\"drill\",\"tool\":3,\"points\":[[5,5]]},{\"op\":\"drill\",\"points\":[[-5,-5]]},"
               "{\"op\":\"bore\",\"cx\":3,\"cy\":3}]}",
               "center");
    // The rod's 40 mm diameter plus 12 on each side gives 64 square, and the "center" zero puts
    // the job origin at 32,32.
    EXPECT_TRUE(v.has("viewBox=\"0 0 64.000 64.000\"")) << v.svg;
    EXPECT_TRUE(v.has("<circle class=\"blank\" cx=\"32.000\" cy=\"32.000\" r=\"20.000\"/>")) << v.svg;
    // The slot from x -10 to 10 maps to 22..42 on the centre line.
    EXPECT_TRUE(v.has("<line class=\"sl\" x1=\"22.000\" y1=\"32.000\" x2=\"42.000\" y2=\"32.000\" stroke-width=\"2.000\"/>"))
        << v.svg;
    EXPECT_TRUE(v.has("<circle class=\"ft\" cx=\"32.000\" cy=\"32.000\" r=\"6.000\"/>")) << v.svg;
    // The drill names tool 3 from the "tools" map, so r = 3.4/2 = 1.7 at 32+5, 32-5.
    EXPECT_TRUE(v.has("<circle class=\"ho\" cx=\"37.000\" cy=\"27.000\" r=\"1.700\"/>")) << v.svg;
    // A drill with no tool is still drawn, here with r 1.5.
    EXPECT_TRUE(v.has("<circle class=\"ho\" cx=\"27.000\" cy=\"37.000\" r=\"1.500\"/>")) << v.svg;
    EXPECT_EQ(v.svg.find("cx=\"35.000\""), std::string::npos) << v.svg;   // a bore without "d"
    EXPECT_TRUE(v.has("<g class=\"zero\"><line x1=\"32.000\" y1=\"32.000\"")) << v.svg;
    EXPECT_TRUE(ssv_xml_ok(v.svg));
}

TEST(SsheetSvg, PocketOutlineAndNothingToDraw)
{
    // A pocket with no blank draws a path whose corners are radius-3 arcs, and either sweep
    // direction is accepted.
    ssv_view v(nullptr, "{\"features\":[{\"op\":\"pocket\",\"x0\":0,\"y0\":0,\"x1\":30,\"y1\":20,\"r\":3,\"depth\":2}]}");
    EXPECT_TRUE(v.has("<path class=\"ft\" d=\"M")) << v.svg;
    EXPECT_TRUE(v.has("A3.000 3.000 0 0 0 ") || v.has("A3.000 3.000 0 0 1 ")) << v.svg;
    EXPECT_TRUE(ssv_xml_ok(v.svg));
    ssv_view none(nullptr, "{\"features\":[{\"op\":\"face\"}]}");
    // A face is the only feature here, and it leaves nothing to draw.
    EXPECT_EQ(none.svg, "");
}
