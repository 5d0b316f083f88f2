// The generator's contour, hole, groove, thread and perlage operations: their comments and cycle
// lines, the contour strategy's tabs, the thread designations, the op guess, every refusal word
// for word, and the programs cut on the twin.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_post.h"
#include "cam/cam_region.h"
#include "cut_check.h"
#include "foundation/json.h"
#include "gen_run.h"

namespace {

// Adds line lookups to what gen_run fills in: each one walks the run's `lines` and matches a whole
// line, a substring or a prefix, so a test can check how often a cycle, an arc or a dwell appears,
// not only that it appears somewhere in the text.
struct ops_result_t : gen_run_t {
    // An exact, whole-line match: a line with other spacing or another number format does not
    // count.
    bool has(const std::string &line) const
    {
        for (const std::string &l : lines)
            if (l == line) return true;
        return false;
    }
    // Each equal line adds the bool's 0 or 1, so the result is how many times that exact line
    // occurs.
    int count(const std::string &line) const
    {
        int n = 0;
        for (const std::string &l : lines) n += l == line;
        return n;
    }
    int count_with(const std::string &part) const
    {
        int n = 0;
        for (const std::string &l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    // compare returns 0 when the line starts with the head, hence the negation; a line shorter
    // than the head compares unequal and is not counted.
    int count_prefix(const std::string &head) const
    {
        int n = 0;
        for (const std::string &l : lines) n += !l.compare(0, head.size(), head);
        return n;
    }
};

// Generator defaults with only the spindle's tool changed; the "%s" keeps a tool string from being
// read as a format, and snprintf cuts it to the buffer.
gen_params_t ops_params(const char *tool)
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "%s", tool);
    return p;
}

// Passes the ops_result_t as its gen_run_t base, so the lookups above work directly on whatever
// gen_run wrote.
void ops_run(const std::string &features, const gen_params_t &p, ops_result_t *r) { gen_run(features, p, r); }

// The operation's sentence, as it stands or wrapped with its feature and an example.
bool ops_says(const std::string &err, const std::string &sentence)
{
    // The bare sentence, as a refusal that is not tied to a feature.
    if (err == sentence) return true;
    // Otherwise the message must start with "feature ", the sentence must follow the first "): "
    // exactly, and after it there must be either the end or " - e.g. ". A sentence that is only
    // the start of a longer one is therefore rejected.
    size_t at = err.find("): ");
    return !err.compare(0, 8, "feature ") && at != std::string::npos && err.compare(at + 3, sentence.size(), sentence) == 0 &&
           (err.size() == at + 3 + sentence.size() || !err.compare(at + 3 + sentence.size(), 8, " - e.g. "));
}

}  // namespace

// A 30 mm hole is drilled with G83 pecks, a 20 mm one with plain G81, and "peck":0 turns pecking
// off even at 30 mm.
TEST(CamGenOps, DrillingWithAndWithoutPecking)
{
    gen_params_t p = ops_params("drill 8 118");
    ops_result_t deep, shallow, off;
    ops_run(R"([{"op":"drill","points":[[5,5],[20,5]],"depth":30}])", p, &deep);
    ASSERT_EQ(deep.err, "");
    // The spindle's start, with the speed the generator picked for an 8 mm drill.
    EXPECT_TRUE(deep.has("M3 S3316"));
    EXPECT_TRUE(deep.has("(drill 2 holes 30 mm deep, pecking)"));
    // G99 brings the drill back to the R plane between holes; Q is the peck depth of the G83
    // cycle.
    EXPECT_TRUE(deep.has("G99 G83 X5 Y5 Z-30 R1 Q12 F531")) << deep.text;
    // The cycle is modal, so the second hole is only its X and Y.
    EXPECT_TRUE(deep.has("X20 Y5"));
    // G80 ends the canned cycle before anything else moves.
    EXPECT_TRUE(deep.has("G80"));
    ops_run(R"([{"op":"drill","points":[[5,5],[20,5]],"depth":20}])", p, &shallow);
    EXPECT_TRUE(shallow.has("(drill 2 holes 20 mm deep)"));
    EXPECT_TRUE(shallow.has("G99 G81 X5 Y5 Z-20 R1 F531")) << shallow.text;
    // The same 30 mm depth as the pecking case, so only the explicit "peck":0 can account for G81
    // here.
    ops_run(R"([{"op":"drill","points":[[5,5],[20,5]],"depth":30,"peck":0}])", p, &off);
    EXPECT_TRUE(off.has("G99 G81 X5 Y5 Z-30 R1 F531")) << off.text;
    // The cycles' travel counts: two holes, down and up 30 mm each beyond the moves.
    EXPECT_GT(deep.info.feed_len, 120 - 1e-9);
}

// With f32_safe set, the generator checks that a controller computing in single precision would
// count the same pecks as planned; near the default work zero nothing is noted.
TEST(CamGenOps, DrillingWhereTheControllersFloatsMiscountPecks)
{
    gen_params_t p = ops_params("drill 3 118");
    p.f32_safe = 1;
    ops_result_t near, far;
    ops_run(R"([{"op":"drill","points":[[5,5]],"depth":5,"peck":1.2}])", p, &near);
    ASSERT_EQ(near.err, "");
    // find returns npos when the warning is absent, which is the expected outcome at the default
    // work offset.
    EXPECT_EQ(std::string(near.info.notes).find("single-precision"), std::string::npos) << near.info.notes;
    // So far below the machine's zero that no nearby R or Z keeps single precision's count of
    // pecks equal to the planned one.
    p.g54_z = -265021.065465;
    ops_run(R"([{"op":"drill","points":[[5,5]],"depth":5,"peck":1.2}])", p, &far);
    ASSERT_EQ(far.err, "");
    // The note names the op and the Z and R values whose single-precision peck count may differ
    // from the planned one.
    EXPECT_NE(std::string(far.info.notes)
                  .find("drill: the controller's single-precision peck count may differ from the planned one at Z-5 R1"),
              std::string::npos)
        << far.info.notes;
}

// The contour's comment line sums up the side, the box, the depth, the layers and the tabs; the
// second half checks the recorded cut's kind and engagement against where the blank's edge lies.
TEST(CamGenOps, ContourCommentAndTabsOfTheOperation)
{
    gen_params_t p = ops_params("flat 6 n2");
    ops_result_t r;
    ops_run(R"([{"op":"contour","shape":"rect","x0":0,"y0":0,"x1":80,"y1":40,"depth":4,"tabs":3}])", p, &r);
    ASSERT_EQ(r.err, "");
    // The tabs' width and height are not given in the feature, so the 4 mm and 1 mm in the comment
    // are the generator's own values.
    EXPECT_TRUE(r.has("(contour outside X0..80 Y0..40 R0, 4 mm deep: 4 layers, 3 tabs of 4 mm on each outline, 1 mm "
                      "high)"))
        << r.text;

    ops_result_t thin;
    // At 0.8 mm deep a 1 mm tab cannot stand, and the comment shows a height of 0.4 instead.
    ops_run(R"([{"op":"contour","shape":"rect","x0":0,"y0":0,"x1":80,"y1":40,"depth":0.8,"tabs":4}])", p, &thin);
    EXPECT_NE(thin.text.find("4 tabs of 4 mm on each outline, 0.4 mm high)"), std::string::npos) << thin.err;

    ops_result_t washer;
    // "holes":false keeps tabs off the inside contour of the square hole, and the comment says so.
    ops_run(R"([{"op":"contour","shape":"polygon","points":[[0,0],[40,0],[40,40],[0,40]],"depth":3,
        "tabs":{"count":2,"holes":false}},
        {"op":"contour","shape":"polygon","points":[[10,10],[30,10],[30,30],[10,30]],"side":"inside","depth":3}])",
            p, &washer);
    EXPECT_NE(washer.text.find("2 tabs of 4 mm on each outline, none in its holes, 1 mm high)"), std::string::npos)
        << washer.err;

    // The blank's edge 2 mm off the outline all round: a side cut 2 wide; 10 mm off one side: a slot.
    p.blank = 1, p.blank_bottom = -10;
    // The near box leaves 2 mm all round the 0..80 by 0..40 rectangle; the far one moves the right
    // edge out to 92.
    const double near[4] = {-2, -2, 82, 42}, far[4] = {-2, -2, 92, 42};
    for (int k = 0; k < 2; k++) {
        // blank_box is a fixed array, so it is copied into place with memcpy.
        memcpy(p.blank_box, k ? far : near, sizeof p.blank_box);
        ops_result_t side;
        ops_run(R"([{"op":"contour","shape":"rect","x0":0,"y0":0,"x1":80,"y1":40,"depth":4}])", p, &side);
        // A single recorded cut is expected; its kind is 'd' with the near box and 's' with the
        // far one.
        ASSERT_EQ(side.info.cut_count, 1) << side.err;
        EXPECT_EQ(side.info.cuts[0].kind, k ? 's' : 'd');
        // The engagement is 2 mm when the blank's edge is 2 mm off, and the 6 mm tool's full width
        // when the tool cuts a slot.
        EXPECT_NEAR(side.info.cuts[0].ae, k ? 6 : 2, 1e-9);
    }
}

// A loop too short for its tabs is cut without them and said so; when the cut goes through the
// blank, an outline without a tab is refused.
// The generator's record keeps every tab it cut, with its feature and the tool centre over it.
TEST(CamGenOps, TheRecordKeepsEachTab)
{
    // This test sets its tool with snprintf directly rather than through ops_params.
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 3 n2 L15");
    // A face feature comes first, so the contour is feature 1 counting from 0; the %s in the tabs
    // object lets the same job run with and without "holes":false.
    const char *washer = R"([{"op":"face","x0":0,"y0":0,"x1":60,"y1":60,"depth":0.2},{"op":"contour","side":"outside",
        "shapes":[{"type":"circle","cx":30,"cy":30,"d":40},{"type":"circle","cx":30,"cy":30,"d":20,"op":"cut"}],
        "depth":3,"tabs":{"count":3%s}}])";
    char job[400];
    snprintf(job, sizeof job, washer, "");
    gen_run_t all;
    gen_run(job, p, &all);
    ASSERT_FALSE(all.text.empty()) << all.err;
    // Three tabs on the outer circle and three on the hole make six.
    ASSERT_EQ(all.info.tab_count, 6);
    int rim = 0;
    for (int k = 0; k < all.info.tab_count; k++) {
        EXPECT_EQ(all.info.tabs[k].feature, 1);
        // With the 3 mm tool, the centre of a tab on the outer circle lies 20 + 1.5 = 21.5 from
        // the centre, while a tab in the hole lies at 10 - 1.5 = 8.5, so counting the tabs at 21.5
        // picks out the rim's tabs.
        if (std::fabs(std::hypot(all.info.tabs[k].x - 30, all.info.tabs[k].y - 30) - 21.5) < 0.01) rim++;
    }
    EXPECT_EQ(rim, 3);
    // The job is formatted again into the same buffer, now with holes off.
    snprintf(job, sizeof job, washer, R"(,"holes":false)");
    gen_run_t outer;
    gen_run(job, p, &outer);
    ASSERT_FALSE(outer.text.empty()) << outer.err;
    // Only the outer circle's three tabs remain, each at 21.5 from the centre.
    ASSERT_EQ(outer.info.tab_count, 3);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(std::hypot(outer.info.tabs[k].x - 30, outer.info.tabs[k].y - 30), 21.5, 0.01) << k;
    // A refused job hands back no tabs.
    gen_run_t refused;
    // The unknown op "nope" refuses the whole job, including the valid contour before it.
    gen_run(R"([{"op":"contour","shape":"rect","x0":0,"y0":0,"x1":80,"y1":40,"depth":4,"tabs":3},{"op":"nope"}])", p,
            &refused);
    EXPECT_TRUE(refused.text.empty());
    // After the refusal, tabs is null and tab_count is zero.
    EXPECT_EQ(refused.info.tabs, nullptr);
    EXPECT_EQ(refused.info.tab_count, 0);
}

// The first run shows that a loop too short for its tabs is cut without them; the second shows
// that the same loop is refused once the cut goes through the blank.
TEST(CamGenOps, ALoopWithoutRoomForItsTabs)
{
    gen_params_t p = ops_params("flat 6 n2");
    // The outside contour of a 4 x 4 square with a 6 mm tool has its centre on a loop of 4 * 4 + 2
    // * pi * 3 = 34.85 mm, reported as 34.8, against one 20 mm tab.
    const char *job = R"([{"op":"contour","shape":"rect","x0":0,"y0":0,"x1":4,"y1":4,"depth":3,
        "tabs":{"count":1,"width":20}}])";
    ops_result_t kept;
    ops_run(job, p, &kept);
    ASSERT_EQ(kept.err, "");
    // The note in info.notes keeps the parentheses; only the copy in the program turns them into
    // brackets.
    const char *said = "contour: loop 1 (34.8 mm) is too short for 1 tabs of 20 mm - cut without them";
    // Parentheses inside a program's comment become brackets.
    EXPECT_TRUE(kept.has("(contour: loop 1 [34.8 mm] is too short for 1 tabs of 20 mm - cut without them)")) << kept.text;
    EXPECT_NE(std::string(kept.info.notes).find(said), std::string::npos) << kept.info.notes;
    // blank_bottom at -3 equals the 3 mm depth, so this cut goes through the blank and a loop
    // without a tab is refused.
    p.blank = 1, p.blank_bottom = -3;
    const double box[4] = {-10, -10, 14, 14};
    memcpy(p.blank_box, box, sizeof box);
    ops_result_t refused;
    ops_run(job, p, &refused);
    EXPECT_TRUE(ops_says(refused.err, "contour: tabs asked, but loop 1 (34.8 mm) has no room for one - the part would "
                                      "come free under the cutter: narrower tabs or fewer"))
        << refused.err;
}

// The strategy's tab centres lie evenly along the grown loop from its first vertex.
TEST(CamGenOps, ContourTabCentresAlongTheLoop)
{
    // An 80 x 40 rectangle contoured by the strategy itself, with no generator in between, so the
    // tab centres it reports can be checked against the loop's arc length.
    cam_paths_t rect;
    cam_paths_init(&rect);
    cam_path_t *p = cam_paths_add(&rect);
    p->closed = 1;
    for (auto v : {std::pair<double, double>{0, 0}, {80, 0}, {80, 40}, {0, 40}}) cam_path_add(p, v.first, v.second, 0);
    cam_cut_t cut = {};
    // cut.r is the tool's radius, 3 for a 6 mm tool, and the loop is grown by it below.
    cut.r = 3, cut.feed = 600, cut.plunge = 200, cut.feed_ramp = 360, cut.ap = 1, cut.safe_z = 5, cut.ramp_slope = 0.0524;
    // Four layers down to -4; the last one is the lowest and is tagged layer 4.
    const double z[4] = {-1, -2, -3, -4};
    // Values for three tabs, 4 mm wide and 1 mm high, so the tabs' top is at Z-3.
    cam_tabs_t tabs = {3, 4, 1, 0};
    cam_tp_t tp;
    cam_tp_init(&tp);
    cam_op_info_t info;
    char err[300] = "";
    // 'o' asks for an outside contour; info receives the tab count and each tab's centre.
    ASSERT_EQ(cam_op_contour(&tp, &cut, &rect, 'o', z, 4, 4, &tabs, "c", &info, err, sizeof err), 1) << err;
    ASSERT_EQ(info.tabs, 3);
    cam_paths_t grown;
    // Growing the outline by the tool's radius gives the centre line; it is reversed so that its
    // direction and first vertex match the loop the strategy walks.
    ASSERT_TRUE(cam_offset(&rect, &grown, err, sizeof err, 3));
    cam_path_reverse(&grown.p[0]);
    double L = cam_path_length(&grown.p[0]);
    // 2 * (80 + 40) for the sides plus one full circle of radius 3 at the corners, 258.85 mm in
    // all.
    EXPECT_NEAR(L, 240 + 6 * M_PI, 1e-6);
    for (int k = 0; k < 3; k++) {
        int i;
        double at[2], dir[2];
        // Three tabs spread evenly put the centres at (k + 0.5) * L / 3: 258.85 / 3 = 86.28 per
        // tab, with the first centre at half of that, 43.14.
        loop_way(&grown.p[0], L, 43.14 + k * 86.28, &i, at, dir);
        EXPECT_NEAR(info.tab_xy[k][0], at[0], 0.02) << k;
        EXPECT_NEAR(info.tab_xy[k][1], at[1], 0.02) << k;
    }
    // Below the tab top (Z-3) the laps rise over the tabs: some feeds end at Z-3 on the lowest layer.
    bool rises = false;
    // Only layer 4 cuts below -3, so a feed on layer 4 that ends at -3 is the tool rising over a
    // tab.
    for (int k = 0; k < tp.n; k++) rises = rises || (tp.moves[k].tag.layer == 4 && std::fabs(tp.moves[k].z + 3) < 1e-9);
    EXPECT_TRUE(rises);
    cam_tp_free(&tp);
    cam_paths_free(&grown);

    // A 60 mm loop on the line with four tabs of 4 and a 6 mm tool: room for three.
    cam_paths_t square;
    cam_paths_init(&square);
    p = cam_paths_add(&square);
    p->closed = 1;
    for (auto v : {std::pair<double, double>{0, 0}, {15, 0}, {15, 15}, {0, 15}}) cam_path_add(p, v.first, v.second, 0);
    // Four tabs asked this time; the square is 15 x 15, a 60 mm loop, and 'n' cuts on the line, so
    // the loop is the outline itself.
    tabs = {4, 4, 1, 0};
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_contour(&tp, &cut, &square, 'n', z, 4, 4, &tabs, "c", &info, err, sizeof err), 1) << err;
    // The strategy places fewer tabs than asked rather than refusing.
    EXPECT_EQ(info.tabs, 3);
    cam_tp_free(&tp);
    cam_paths_free(&square);
    cam_paths_free(&rect);
}

// A 6 mm end mill bores an 11 mm hole with its centre on a circle of radius 5.5 - 3 = 2.5, so it
// enters at X22.5 for a hole centred at X20.
TEST(CamGenOps, BoreHelixAndWallLaps)
{
    gen_params_t p = ops_params("flat 6 n2");
    ops_result_t plain, spring;
    ops_run(R"([{"op":"bore","points":[[20,20]],"d":11,"depth":5}])", p, &plain);
    ASSERT_EQ(plain.err, "");
    EXPECT_TRUE(plain.has("(bore 1 hole D11, 5 mm deep)"));
    EXPECT_TRUE(plain.has("G0 X22.5 Y20")) << plain.text;
    // Without spring passes nothing is left for a finishing pass, so the tool never stands at the
    // 0.2 mm smaller radius.
    EXPECT_EQ(plain.text.find("X22.3"), std::string::npos);
    ops_run(R"([{"op":"bore","points":[[20,20]],"d":11,"depth":5,"spring":1}])", p, &spring);
    ASSERT_EQ(spring.err, "");
    EXPECT_TRUE(spring.has("(bore 1 hole D11.0000, 5 mm deep: the helix leaves 0.200 mm, the wall to size at the "
                           "depth, and spring passes)"))
        << spring.text;
    // The helix leaves 0.2 mm on the wall, so the centre radius is 2.3 and the tool goes down at
    // X22.3.
    EXPECT_TRUE(spring.has("G0 X22.3 Y20"));
    // Two full laps at the size: arcs ending at X22.5 about the hole's centre.
    EXPECT_EQ(spring.count_with("X22.5 Y20 I-2.5 J0"), 2) << spring.text;
}

// A 6 mm reamer needs a hole 0.05 to 0.6 mm smaller than itself, at least as deep, made earlier in
// the job; the 5.8 mm drill at 8 mm deep qualifies.
TEST(CamGenOps, ReamAfterADrillOfItsSize)
{
    gen_params_t p = ops_params("drill 5.8 118");
    p.tools[0] = {1, "drill 5.8 118"};
    p.tools[1] = {2, "reamer 6 H7"};
    p.tools[2] = {3, "drill 5.9 118"};
    p.tool_count = 3;
    ops_result_t good, bad;
    ops_run(R"([{"op":"drill","points":[[10,10]],"depth":8},
        {"op":"ream","points":[[10,10]],"d":6,"depth":8,"tool":2}])",
            p, &good);
    EXPECT_EQ(good.err, "");
    // The comment is only checked up to its speed word, so the speed itself is not pinned here.
    EXPECT_NE(good.text.find("(ream 1 hole D6, 8 mm deep: S"), std::string::npos);
    // A reamed fit is said in the comment, its deviations in brackets there.
    ops_result_t fitted;
    ops_run(R"([{"op":"drill","points":[[10,10]],"depth":8},
        {"op":"ream","points":[[10,10]],"d":"Ø6 H7","depth":8,"tool":2}])",
            p, &fitted);
    EXPECT_EQ(fitted.err, "");
    // Here the fit comes with the diameter, in the "Ø6 H7" string; H7 at 6 mm is +0.012/0, written
    // in brackets.
    EXPECT_NE(fitted.text.find("(ream 1 hole D6 for D6 H7 [+0.012/0], 8 mm deep: S"), std::string::npos) << fitted.text;
    // The 5.9 drill goes only 7 mm deep against a ream of 8, so no earlier hole qualifies and the
    // ream is refused.
    ops_run(R"([{"op":"drill","points":[[10,10]],"depth":7,"tool":3},
        {"op":"ream","points":[[10,10]],"d":6,"depth":8,"tool":2}])",
            p, &bad);
    EXPECT_TRUE(ops_says(bad.err,
                         "ream: no hole at X10.000 Y10.000 drilled or bored before it in this job, 0.05 to 0.6 mm "
                         "smaller than the reamer and 8 mm deep - a reamer only widens one: drill it first (a \xC3\x98"
                         "5.8 drill, a feature of its own before this one), or say \"predrilled\": true"))
        << bad.err;
}

// The hole's fit against the reamer's class: another class is refused, an unstated one noted.
TEST(CamGenOps, ReamerClassAgainstTheHolesFit)
{
    // Tool 2 is an H7 reamer and tool 3 a reamer with no class; both are 6 mm.
    gen_params_t p = ops_params("drill 5.8 118");
    p.tools[0] = {1, "drill 5.8 118"};
    p.tools[1] = {2, "reamer 6 H7"};
    p.tools[2] = {3, "reamer 6"};
    p.tool_count = 3;
    const char *drill = R"({"op":"drill","points":[[10,10]],"depth":8},)";
    ops_result_t other, plain, same;
    // A fit given as "fit":"H8" with the H7 reamer is refused: a reamer makes holes of its own
    // class.
    ops_run(std::string("[") + drill + R"({"op":"ream","points":[[10,10]],"d":6,"fit":"H8","depth":8,"tool":2}])", p,
            &other);
    EXPECT_TRUE(ops_says(other.err, "ream: an H7 reamer makes H7 holes, this one is H8 - a reamer of its class"))
        << other.err;
    // The class given inside the "d" string matches the H7 reamer and passes.
    ops_run(std::string("[") + drill + R"({"op":"ream","points":[[10,10]],"d":"6 H7","depth":8,"tool":2}])", p, &same);
    EXPECT_EQ(same.err, "");
    // The classless reamer is not refused; the note instead tells the user to check it against H8,
    // which is +0.018/0 at 6 mm.
    ops_run(std::string("[") + drill + R"({"op":"ream","points":[[10,10]],"d":6,"fit":"H8","depth":8,"tool":3}])", p,
            &plain);
    ASSERT_EQ(plain.err, "");
    EXPECT_NE(std::string(plain.info.notes).find("ream D6: the reamer's class is not said - the hole is its size; check "
                                                 "its tolerance against D6 H8 (+0.018/0)"),
              std::string::npos)
        << plain.info.notes;
}

TEST(CamGenOps, ThreadDesignations)
{
    // One designation together with the diameter (mm), pitch (mm), profile angle, taper, k and
    // label that thread_of must return for it.
    struct row_t {
        const char *text;
        double d, pitch, angle, taper, k;
        const char *label;
    };
    // The 3/8 NPT diameter, built from 0.675 in and 18 threads per inch and then multiplied by
    // 25.4 into millimetres.
    const double npt38 = (0.675 - (0.05 * 0.675 + 1.1) / 18 + 0.0625 * 0.24 + 0.8 / 18) * 25.4;
    const row_t rows[] = {
        {"M10", 10, 1.5, 60, 0, 0, "M10 x 1.5"},
        {"m10 x 1.25", 10, 1.25, 60, 0, 0, "M10 x 1.25"},
        {"1/4-20", 6.35, 25.4 / 20, 60, 0, 0, "1/4-20 UNC"},
        {"1/4-20 UNC", 6.35, 25.4 / 20, 60, 0, 0, "1/4-20 UNC"},
        {"1/4-28", 6.35, 25.4 / 28, 60, 0, 0, "1/4-28 UNF"},
        {"1/4-24", 6.35, 25.4 / 24, 60, 0, 0, "1/4-24 UN"},
        {"#0-80", 0.06 * 25.4, 25.4 / 80, 60, 0, 0, "#0-80 UNF"},
        {"3/8 NPT", npt38, 25.4 / 18, 60, 0.0625, 1.6, "3/8-18 NPT"},
        {"3/8-18 NPT", npt38, 25.4 / 18, 60, 0.0625, 1.6, "3/8-18 NPT"},
        {"G3/8", 16.662, 25.4 / 19, 55, 0, 0, "G3/8 (19 tpi)"},
        {"BSPP 3/8", 16.662, 25.4 / 19, 55, 0, 0, "G3/8 (19 tpi)"},
        {"Rc3/8", 16.662, 25.4 / 19, 55, 0.0625, 0, "Rc3/8 (19 tpi)"},
        {"Rp3/8", 16.662, 25.4 / 19, 55, 0, 0, "Rp3/8 (19 tpi)"},
    };
    for (const row_t &r : rows) {
        double d, P, a, t, k;
        char label[64], err[400] = "";
        // err is preset to empty, so a failure that writes no message still prints cleanly.
        ASSERT_EQ(thread_of(r.text, &d, &P, &a, &t, &k, label, err, sizeof err), 1) << r.text << ": " << err;
        EXPECT_NEAR(d, r.d, 1e-9) << r.text;
        EXPECT_NEAR(P, r.pitch, 1e-12) << r.text;
        // Angle, taper and k are compared exactly, so thread_of must return these values exactly.
        EXPECT_EQ(a, r.angle) << r.text;
        EXPECT_EQ(t, r.taper) << r.text;
        EXPECT_EQ(k, r.k) << r.text;
        EXPECT_STREQ(label, r.label) << r.text;
    }
    double d = 0;
    // gen_thread_d fills d only for the sizes it knows; M8 is one of them, M11 is not, and null is
    // rejected with 0.
    EXPECT_EQ(gen_thread_d("M8", &d), 1);
    EXPECT_EQ(d, 8);
    EXPECT_EQ(gen_thread_d("M11", &d), 0);
    EXPECT_EQ(gen_thread_d(nullptr, &d), 0);
}

// The 3/8 NPT pitch is 25.4 / 18 = 1.411 mm, so 10 mm of thread takes 7.09 turns, which the
// comment reports as 8.
TEST(CamGenOps, TaperedThreadInArcsAndAGroove)
{
    gen_params_t p = ops_params("thread 8 60 L40");
    ops_result_t t;
    ops_run(R"([{"op":"thread","points":[[20,20]],"thread":"3/8 NPT","depth":10}])", p, &t);
    ASSERT_EQ(t.err, "");
    EXPECT_NE(t.text.find("8 turns from the bottom up, each in 48 arcs)"), std::string::npos) << t.text;
    // 48 arcs a turn and the two half circles in and out.
    EXPECT_EQ(t.count_with(" I"), 8 * 48 + 2);
    // No line starts with "G2 ", so every arc of this right-hand thread goes the other way.
    EXPECT_EQ(t.count_prefix("G2 "), 0);

    ops_result_t left;
    ops_run(R"([{"op":"thread","points":[[20,20]],"d":12,"pitch":1.75,"depth":8,"hand":"left"}])", p, &left);
    ASSERT_EQ(left.err, "");
    EXPECT_TRUE(left.has("(thread 1 hole M12 x 1.75 left hand, 8 mm long: 6 turns from the bottom up)")) << left.text;
    // A left-hand thread has no G3 line, the reverse of the right-hand one.
    EXPECT_EQ(left.count_prefix("G3 "), 0);
    // A straight thread takes one arc per turn, so 6 turns give 6 + 2 arcs.
    EXPECT_EQ(left.count_with(" I"), 6 + 2);

    ops_result_t g;
    // The 12 mm T-slot disc goes down the 16 mm bore and cuts out to 18 mm, 1 mm into the wall,
    // over a height of 4 mm.
    ops_run(R"([{"op":"groove","points":[[20,20]],"d":18,"bore":16,"depth":8,"width":4}])",
            ops_params("tslot 12 1.5 d5 L30"), &g);
    ASSERT_EQ(g.err, "");
    EXPECT_TRUE(g.has("(groove 1 hole D18 in the D16 hole, 4 mm high from Z-8.000: 4 turns into the wall, 4 passs)"))
        << g.text;
}

// Each perlage spot is a plunge with a dwell, so the count of G4 lines equals the spot count in
// the comment.
TEST(CamGenOps, PerlageSpotsAndDwells)
{
    ops_result_t r;
    ops_run(R"([{"op":"perlage","shape":"rect","x0":0,"y0":0,"x1":21,"y1":10,"pitch":2,"depth":0.02}])",
            ops_params("flat 3 n2"), &r);
    ASSERT_EQ(r.err, "");
    EXPECT_TRUE(r.has("(perlage over X0..21 Y0..10 R0: 63 spots D3, 2 mm apart staggered, 0.02 mm deep from Z0.000, "
                      "0.20 s each)"))
        << r.text;
    // Exactly one 0.2 s dwell per spot.
    EXPECT_EQ(r.count("G4 P0.20"), 63);
    ops_result_t square;
    ops_run(R"([{"op":"perlage","shape":"rect","x0":0,"y0":0,"x1":21,"y1":10,"pitch":2,"depth":0.02,
        "stagger":false,"dwell":0}])",
            ops_params("flat 3 n2"), &square);
    EXPECT_NE(square.text.find("spots D3, 2 mm apart, 0.02"), std::string::npos) << square.err;
    // dwell 0 writes no G4 line at all, not even "G4 P0".
    EXPECT_EQ(square.count_prefix("G4 P0"), 0);
}

TEST(CamGenOps, TheOpGuessedFromTheKeys)
{
    // Each row pairs the keys of a feature without "op" with the op guessed from them; an empty
    // string means no guess.
    const std::pair<const char *, const char *> rows[] = {
        {R"({"text":"A","side":"on"})", "engrave"},
        {R"({"side":"inside","shape":"rect"})", "contour"},
        {R"({"shape":"circle","depth":2})", "pocket"},
        {R"({"points":[[1,1]],"d":6,"depth":3})", "bore"},
        {R"({"points":[[1,1]],"depth":3})", "drill"},
        {R"({"shape":"rect"})", ""},
    };
    for (const auto &row : rows) {
        // Each node is freed after its check, so the rows do not share any state.
        json_node *f = json_parse(row.first, nullptr, 0);
        EXPECT_STREQ(gen_op_of(f), row.second) << row.first;
        json_free(f);
    }
    // A feature without "op" runs as what is guessed.
    ops_result_t r;
    // The feature has no "op"; its points and depth make it a drill, and the drill runs.
    ops_run(R"([{"points":[[5,5]],"depth":3}])", ops_params("drill 3 118"), &r);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.has("(drill 1 hole 3 mm deep)"));
}

TEST(CamGenOps, BadFeaturesAreRefusedWithTheirSentence)
{
    // A tool in the spindle, a single bad feature, and the sentence the refusal must carry.
    struct row_t {
        const char *tool, *feature, *sentence;
    };
    const row_t rows[] = {
        {"flat 6", R"({"op":"contour","side":"left","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":1})",
         "contour: side 'left' (outside, inside, on)"},
        {"flat 6", R"({"op":"contour","side":"on","svg_path":"M 0 0 L 9 0","depth":1})",
         "contour: no closed outline to go along (open lines: op engrave)"},
        {"flat 6", R"({"op":"contour","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":1,"tabs":"two"})",
         "contour: tabs - a count (4) or {\"count\": 4, \"width\": 4, \"height\": 1, \"holes\": false} (mm; holes: tabs "
         "in the outline's holes too, true or false - default true)"},
        {"flat 6", R"({"op":"contour","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":1,"tabs":{"holes":1}})",
         "contour: tabs - a count (4) or {\"count\": 4, \"width\": 4, \"height\": 1, \"holes\": false} (mm; holes: tabs "
         "in the outline's holes too, true or false - default true)"},
        {"flat 6", R"({"op":"contour","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":1,"tabs":{"height":1}})",
         "contour: tabs - 1 to 32 of them, width and height (mm) more than 0, the height less than the depth (1 mm)"},
        {"flat 6", R"({"op":"contour","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":2,"tabs":33})",
         "contour: tabs - 1 to 32 of them, width and height (mm) more than 0, the height less than the depth (2 mm)"},
        {"flat 6", R"({"op":"contour","side":"inside","shape":"circle","cx":5,"cy":5,"d":5,"depth":1})",
         "contour: inside the outline there is no room for the tool (6 mm)"},
        {"flat 6", R"({"op":"drill","points":[[1,1]],"depth":3})",
         "drill wants a drill or a V spot drill in the spindle (bore holes with an end mill)"},
        {"reamer 6 H7", R"({"op":"drill","points":[[1,1]],"depth":3})",
         "drill wants a drill, not a reamer: a reamer only widens a hole drilled before it - op ream after the "
         "drilling"},
        {"drill 3", R"({"op":"drill","points":"none","depth":3})", "drill wants points: [[x, y], ...]"},
        {"flat 6", R"({"op":"bore","points":[[1,1]],"d":6.05,"depth":3})",
         "bore: a 6.05 mm hole is not larger than the tool (6 mm): drill it"},
        {"flat 6", R"({"op":"bore","points":[[1,1]],"d":12.1,"depth":3})",
         "bore: a 12.1 mm hole is more than twice the tool (6 mm): pocket it (shape circle)"},
        {"flat 6", R"({"op":"ream","points":[[1,1]],"d":6,"depth":3})",
         "ream wants a reamer in the spindle - the feature's tool from the tool table, e.g. \"reamer 6 H7 n6 L32\" "
         "(the standard ones \xC3\x98" "2 .. \xC3\x98" "6 H7, 1/8\" .. 1/4\")"},
        {"reamer 6 H7", R"({"op":"ream","points":[[1,1]],"d":6.01,"depth":3,"predrilled":true})",
         "ream: a \xC3\x98" "6 reamer makes \xC3\x98" "6 holes, this one is \xC3\x98" "6.01 - a reamer of its size"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"M11","depth":5})",
         "thread: M11 is not in the ISO coarse table - give its pitch (M11x1)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"3/8 NPTF","depth":5})",
         "thread: '3/8 NPTF' is a dryseal thread (NPTF) - it seals on its crests and roots, which a thread mill's "
         "profile does not make sure of: not milled here; NPT (with a sealant) is"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"5/8 NPT","depth":5})",
         "thread: '5/8 NPT' is not an NPT size (ASME B1.20.1: 1/16-27, 1/8-27, 1/4-18, 3/8-18, 1/2-14, 3/4-14, "
         "1-11.5, 1 1/4-11.5, 1 1/2-11.5, 2-11.5 NPT)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"Rc5/8","depth":5})",
         "thread: 'Rc5/8' is not an ISO 7 size (Rc1/16, Rc1/8, Rc1/4, Rc3/8, Rc1/2, Rc3/4, Rc1, Rc1 1/4 ... Rc3; Rp "
         "the same)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"R3/8","depth":5})",
         "thread: 'R3/8' is an external taper (ISO 7 R) - the thread op mills internal threads; the internal taper is "
         "Rc (Rc1/4), the parallel one Rp"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"M8y1","depth":5})",
         "thread: 'M8y1' - a metric thread is M and its diameter, a fine one with x and its pitch (M8, M8x1)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"G5/16","depth":5})",
         "thread: 'G5/16' is not a BSP parallel size (ISO 228: G1/8, G1/4, G3/8, G1/2, G3/4, G1, G1 1/4 ... G3)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"1 3/4-12 UNF","depth":5})",
         "thread: '1 3/4-12 UNF' - 1 3/4 is 5 (UNC) threads per inch (e.g. 1 3/4-5)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"1/4-24 UNC","depth":5})",
         "thread: '1/4-24 UNC' - 1/4 is 20 (UNC) or 28 (UNF) threads per inch (e.g. 1/4-20)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"#0-80 UNC","depth":5})",
         "thread: '#0-80 UNC' - #0 is 80 (UNF) threads per inch (e.g. #0-80)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"W1/4","depth":5})",
         "thread: 'W1/4' is not a designation this knows - ISO metric M8 or M8x1, unified 1/4-20 UNC, #10-32 UNF, BSP "
         "parallel G1/4, or a pipe taper 1/4 NPT, Rc1/4"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"M8 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1","depth":5})",
         "thread: 'M8 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1' is too long for a designation "
         "(M8, M8x1, 1/4-20 UNC, #10-32, G1/4)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"M8","d":8,"depth":5})",
         "thread: give either the thread (\"M8\", \"1/4-20 UNC\", \"G1/4\") or d and pitch, not both"},
        {"flat 6", R"({"op":"thread","points":[[9,9]],"thread":"M8","depth":5})",
         "thread wants a thread mill in the spindle (e.g. tool \"thread 5 60\": 5 mm across, a 60 degree profile)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"G1/2","depth":5})",
         "thread: G1/2 (14 tpi) has a 55 degree profile - it wants a 55 degree thread mill (tool \"thread 5 55\"), the "
         "spindle's has 60"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"d":5.1,"pitch":1,"depth":5})",
         "thread: the 5 mm thread mill does not fit a 5.1 mm thread with room to go round"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"d":12,"pitch":7,"depth":5})",
         "thread: pitch 7 mm (0.2 to 6; M8: 1.25, M6: 1, M5: 0.8)"},
        {"thread 5 60", R"({"op":"thread","points":[[9,9]],"thread":"M6","depth":5})",
         "thread: the 5 mm thread mill is too wide to go down the 4.92 mm bore of the M6 x 1 thread (its minor "
         "diameter) - a thread mill of 4.5 mm or less, e.g. tool \"thread 4.5 60\""},
        {"thread 4 60", R"({"op":"thread","points":[[9,9]],"thread":"M8","depth":5,"hand":"up"})",
         "thread: hand 'up' (right, left)"},
        {"flat 6", R"({"op":"groove","points":[[9,9]],"d":18,"bore":16,"depth":5})",
         "groove wants a T-slot cutter in the spindle - a disc on a thinner neck, e.g. tool \"tslot 16 0.8 d6\" (16 mm "
         "across, 0.8 thick, a 6 mm neck)"},
        {"tslot 12 1.5 d5", R"({"op":"groove","points":[[9,9]],"d":16,"bore":16,"depth":5})",
         "groove: d 16 mm - its diameter, wider than the hole it is cut in (bore 16 mm)"},
        {"tslot 12 1.5 d5", R"({"op":"groove","points":[[9,9]],"d":14,"bore":12.1,"depth":5})",
         "groove: the 12 mm disc does not go down the 12.1 mm hole with 0.1 mm all round - a disc of 11.9 mm at most"},
        {"tslot 12 1.5 d5", R"({"op":"groove","points":[[9,9]],"d":23,"bore":16,"depth":5})",
         "groove: 3.5 mm into the wall, but the 12 mm disc reaches 3.5 mm past its 5 mm neck - the neck would rub the "
         "hole's wall (0.1 mm off it at least): a disc reaching further, or a thinner neck"},
        {"tslot 12 1.5 d5", R"({"op":"groove","points":[[9,9]],"d":18,"bore":16,"depth":5,"width":1})",
         "groove: width 1 mm - its height along Z: the 1.5 mm disc's thickness at least (and 50 at most)"},
        {"tslot 12 1.5 d5", R"({"op":"groove","points":[[9,9]],"d":18,"bore":16,"depth":5,"step":4})",
         "groove: step 4 mm - how far into the wall each turn goes, 0.01 to the 3.5 mm the disc reaches past its neck"},
        {"flat 3", R"({"op":"perlage","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":0.3})",
         "perlage: depth 0.3 mm - a decoration's, 0.2 at most (about 0.01 as a rule)"},
        {"flat 3", R"({"op":"perlage","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":0.01,"pitch":0.2})",
         "perlage: pitch 0.2 (a tenth of the 3 mm tool to ten times it), margin 0 (0 to 50 mm), dwell 0.2 s (0 to 5) "
         "- e.g. {\"op\": \"perlage\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 30, \"y1\": 20, \"pitch\": "
         "1.6, \"depth\": 0.01}"},
        {"flat 3", R"({"op":"perlage","shape":"rect","x0":0,"y0":0,"x1":400,"y1":400,"depth":0.01,"pitch":0.4})",
         "perlage: more than 20000 spots - a larger pitch or a smaller face"},
        {"flat 3", R"({"op":"perlage","shape":"rect","x0":0,"y0":0,"x1":4,"y1":4,"depth":0.01,"margin":3})",
         "perlage: no spot's centre inside X0..4 Y0..4 R0 (margin 3 mm)"},
        {"flat 3", R"({"op":"perlage","shape":"hexagon","depth":0.01})",
         "perlage: shape 'hexagon' (rect, circle, polygon) - any other outline: geometry, the name of a shape from "
         "geometry_import, or svg_path in the feature (e.g. {\"op\": \"perlage\", \"svg_path\": \"M 0 0 L 40 0 L 20 30 "
         "Z\", \"center\": [30, 30], \"depth\": 3})"},
    };
    // Each feature runs alone in a job with its own tool, and ops_says accepts the sentence either
    // bare or wrapped with its feature.
    for (const row_t &row : rows) {
        ops_result_t r;
        ops_run(std::string("[") + row.feature + "]", ops_params(row.tool), &r);
        EXPECT_TRUE(ops_says(r.err, row.sentence)) << row.feature << "\n  got: " << r.err;
    }
}

TEST(CamGenOps, EngravingStrokes)
{
    // engrave_shape is called directly with a hand-built gen_op_t: the feature, an error buffer,
    // the op's name and a zeroed generator state.
    gen_state_t g = {};
    char err[400] = "";
    json_node *f = json_parse(R"({"op":"engrave","text":"","x":0,"y":0,"height":5,"depth":0.2})", nullptr, 0);
    gen_op_t o = {f, err, sizeof err, "engrave", &g};
    cam_shape_t shape;
    double depth;
    char label[200];
    // Empty text is refused with a short sentence; the shape is freed right after, as it is after
    // each call below, refused or not.
    EXPECT_EQ(engrave_shape(&o, &shape, &depth, label), 0);
    EXPECT_STREQ(err, "engrave wants text");
    cam_shape_free(&shape);
    json_free(f);
    f = json_parse(R"({"op":"engrave","text":"HI","x":10,"y":5,"height":5,"align":"middle","depth":0.2})", nullptr, 0);
    // Only the feature is swapped; err and the state carry over from the refused call.
    o.feature = f;
    ASSERT_EQ(engrave_shape(&o, &shape, &depth, label), 1) << err;
    // The label records the text, its position and its height, but not the alignment.
    EXPECT_STREQ(label, "engrave \"HI\" at X10 Y5, 5 mm high");
    EXPECT_EQ(depth, 0.2);
    cam_box_t box;
    cam_paths_bbox(&shape.paths, &box);
    // Left-aligned: an unknown alignment word counts as left, so the text starts at x.
    EXPECT_GE(box.xmin, 10 - 1e-6);
    // The left edge may sit a little inside x, for the first glyph's side bearing, but not 2 mm
    // past it.
    EXPECT_LT(box.xmin, 12);
    EXPECT_GE(box.ymin, 5 - 1e-6);
    cam_shape_free(&shape);
    json_free(f);
    f = json_parse(R"({"op":"engrave","depth":0.2})", nullptr, 0);
    o.feature = f;
    EXPECT_EQ(engrave_shape(&o, &shape, &depth, label), 0);
    // With neither text nor lines to follow, the refusal names both ways of giving strokes.
    EXPECT_STREQ(err, "engrave wants text (with x, y, height) or a shape's lines (geometry, svg_path ...)");
    cam_shape_free(&shape);
    json_free(f);
}

// The drawings' view of a feature: its outline, an engraving's strokes and depth, a V-carving's
// region and its "max_depth".
TEST(CamGenOps, OutlinesAndGroovesOfFeatures)
{
    // gen_feature_outline and gen_groove hand back the geometry that drawings use, without
    // generating a program.
    char err[400] = "";
    cam_paths_t paths;
    json_node *f = json_parse(R"({"shape":"circle","cx":5,"cy":5,"d":4})", nullptr, 0);
    ASSERT_EQ(gen_feature_outline(f, &paths, err, sizeof err), 1) << err;
    // A circle of diameter 4 has area pi * 2 * 2.
    EXPECT_NEAR(cam_paths_area(&paths), M_PI * 4, 1e-9);
    cam_paths_free(&paths);
    json_free(f);
    double depth;
    bool vcarve;
    f = json_parse(R"({"op":"vcarve","shape":"rect","x0":0,"y0":0,"x1":9,"y1":4,"depth":1})", nullptr, 0);
    // For a V-carving the groove is the region itself, here the 9 x 4 rectangle of area 36.
    ASSERT_EQ(gen_groove(f, &paths, &depth, &vcarve, err, sizeof err), 1) << err;
    EXPECT_TRUE(vcarve);
    // The feature's "depth" of 1 is not returned; a V-carving comes back with NaN as its depth.
    EXPECT_TRUE(std::isnan(depth));
    EXPECT_NEAR(cam_paths_area(&paths), 36, 1e-9);
    cam_paths_free(&paths);
    json_free(f);
    // No "op" here: the text key makes it an engraving, whose depth and strokes are returned.
    f = json_parse(R"({"text":"L","x":0,"y":0,"height":4,"depth":0.3})", nullptr, 0);
    ASSERT_EQ(gen_groove(f, &paths, &depth, &vcarve, err, sizeof err), 1) << err;
    EXPECT_FALSE(vcarve);
    EXPECT_EQ(depth, 0.3);
    EXPECT_GT(paths.n, 0);
    cam_paths_free(&paths);
    json_free(f);
}

// ---- cut on the twin -------------------------------------------------------------------------------

namespace {

// The program of a job that must not be refused; an error shows up as a failed expectation naming
// the features.
std::string ops_cut(const std::string &features, const gen_params_t &p)
{
    ops_result_t r;
    ops_run(features, p, &r);
    EXPECT_EQ(r.err, "") << features;
    return r.text;
}

// A figure of the run's summary by its key's first occurrence: a summary with many cutting lines
// comes back cut short and does not parse whole.
double ops_figure(const cut_run_t &run, const char *key)
{
    std::smatch m;
    // Matches the key in quotes, a colon, a space and a number that may be negative, and takes the
    // first such occurrence.
    std::regex re(std::string("\"") + key + "\": (-?[0-9.]+)");
    // A missing key gives NaN, and NaN never compares equal to 0, so a check on a figure that is
    // not found fails.
    return std::regex_search(run.out, m, re) ? std::stod(m[1]) : NAN;
}

void ops_clean(const cut_run_t &run)
{
    // Each of the six figures must be present and zero.
    for (const char *key : {"errors", "alarms", "collisions", "rapid_cuts", "stopped_cuts", "holder_hits"})
        EXPECT_EQ(ops_figure(run, key), 0) << key << "\n" << run.out << run.err;
}

// The tool's centre line of an outside contour of a rounded rectangle, as open pieces with the
// tab intervals (arc length from the loop's first vertex) taken out.
struct ops_loop_t {
    // all is the whole centre loop; floor holds only the pieces where the tool goes down to full
    // depth. The destructor frees both, so ops_contour_loop must set them up.
    cam_paths_t all, floor;
    ~ops_loop_t() { cam_paths_free(&all), cam_paths_free(&floor); }
};

void ops_contour_loop(double x0, double y0, double x1, double y1, double rr, double r, int tabs, double width,
                      ops_loop_t *out)
{
    cam_paths_t rect;
    cam_paths_init(&rect);
    // The outline is grown by the tool's radius and reversed, the same way
    // ContourTabCentresAlongTheLoop does it, so its arc lengths match where the strategy places
    // its tabs.
    round_rect(cam_paths_add(&rect), x0, y0, x1, y1, rr);
    char err[200];
    cam_paths_t grown;
    ASSERT_TRUE(cam_offset(&rect, &grown, err, sizeof err, r));
    cam_path_t *loop = &grown.p[0];
    cam_path_reverse(loop);
    // The tool's centre is lifted within r of either end of a tab, so each tab takes T = 2r +
    // width of the loop: 10 mm for a 6 mm tool and a 4 mm tab.
    double L = cam_path_length(loop), T = 2 * r + width;
    // Both path sets are set up here, before the adds below and before the destructor frees them.
    cam_paths_init(&out->all), cam_paths_init(&out->floor);
    cam_path_t *all = cam_paths_add(&out->all);
    cam_path_t *piece = nullptr;
    // Samples every 0.5 mm (a chord off the corner arcs by under 0.01 mm) and at each tab's ends,
    // so that the floor stops where the tool rises.
    std::vector<double> at;
    for (double s = 0; s < L; s += 0.5) at.push_back(s);
    // A last sample just short of L brings the loop back near its start, so the sampled loop has
    // no gap at the seam.
    at.push_back(L - 1e-9);
    // Tab k is centred at (k + 0.5) * L / tabs and spans T around that centre, and both of its
    // ends are sampled.
    for (int k = 0; k < tabs; k++) at.push_back((k + 0.5) * L / tabs - T / 2), at.push_back((k + 0.5) * L / tabs + T / 2);
    // The samples are sorted into arc-length order, so the tab ends fall between the regular
    // samples.
    std::sort(at.begin(), at.end());
    for (double s : at) {
        int i;
        double p[2], dir[2];
        loop_way(loop, L, s, &i, p, dir);
        cam_path_add(all, p[0], p[1], 0);
        bool in_tab = false;
        // The 1e-9 keeps a tab's own end samples out of the tab, so each floor piece ends exactly
        // where the tool starts to rise.
        for (int k = 0; k < tabs; k++) in_tab = in_tab || std::fabs(s - (k + 0.5) * L / tabs) < T / 2 - 1e-9;
        if (in_tab) {
            // Leaving a tab drops the current piece, so the next floor sample starts a new one and
            // no floor piece bridges a tab.
            piece = nullptr;
            continue;
        }
        if (!piece) piece = cam_paths_add(&out->floor);
        cam_path_add(piece, p[0], p[1], 0);
    }
    cam_paths_free(&grown);
    cam_paths_free(&rect);
}

}  // namespace

TEST(CamGenOpsCut, ContoursPassTheCutCheck)
{
    cut_setup_t setup;
    setup.w = 44, setup.d = 36, setup.h = 8;
    setup.tool = "flat 6 n2 L15.5";
    gen_params_t p = ops_params("flat 6 n2 L15.5");
    // The same rounded rectangle is cut first without tabs and then with four.
    for (int tabs : {0, 4}) {
        std::string job = R"([{"op":"contour","shape":"rect","x0":10,"y0":10,"x1":34,"y1":26,"r":5,"depth":5,"tabs":)" +
                          std::to_string(tabs) + "}]";
        std::string program = ops_cut(job, p);
        ops_loop_t loop;
        ops_contour_loop(10, 10, 34, 26, 5, 3, tabs, 4, &loop);
        auto design = [&](double x, double y) {
            // The centre loop runs 7 mm off the 10..34 by 10..26 rectangle, so the cut reaches
            // 4..40 by 4..32, and nothing outside that box is touched.
            if (x < 4 || x > 40 || y < 4 || y > 32) return 0.0;
            if (cam_paths_dist(&loop.all, x, y) > 3) return 0.0;
            // Within the tool's radius of the floor the cut is the full 5 mm; elsewhere in the cut
            // band it is a tab's top, 1 mm higher, at -4.
            return cam_paths_dist(&loop.floor, x, y) <= 3 ? -5.0 : -4.0;
        };
        EXPECT_EQ(cut_ok(cut_run(setup, design, program)), "") << tabs << " tabs\n" << program;
    }
    std::string inside = ops_cut(R"([{"op":"contour","side":"inside","shape":"circle","cx":22,"cy":18,"d":16,
        "depth":5}])",
                                 p);
    // The 6 mm tool inside a 16 mm circle runs its centre on a radius of 5, cutting a ring from 2
    // to 8 and leaving the centre standing.
    auto ring = [](double x, double y) {
        double d = std::hypot(x - 22, y - 18);
        return d >= 2 && d <= 8 ? -5.0 : 0.0;
    };
    EXPECT_EQ(cut_ok(cut_run(setup, ring, inside)), "") << inside;
}

TEST(CamGenOpsCut, HolesPassTheCutCheck)
{
    cut_setup_t setup;
    setup.w = 30, setup.d = 20, setup.h = 8;
    setup.tool = "drill 3 118 L15.5";
    const double pts[3][2] = {{8, 10}, {15, 10}, {22, 10}};
    std::string drill = ops_cut(R"([{"op":"drill","points":[[8,10],[15,10],[22,10]],"depth":4}])",
                                ops_params("drill 3 118 L15.5"));
    auto holes = [&](double x, double y) {
        for (const auto &c : pts) {
            double rho = std::hypot(x - c[0], y - c[1]);
            // The 118 degree point has a 59 degree half angle, so the surface rises from -4 at the
            // axis by rho / tan(59 degrees) out to the 1.5 mm radius.
            if (rho <= 1.5) return -4 + rho / std::tan(59 * M_PI / 180);
        }
        return 0.0;
    };
    EXPECT_EQ(cut_ok(cut_run(setup, holes, drill)), "") << drill;

    setup.tool = "flat 6 n2 L15.5";
    std::string bore = ops_cut(R"([{"op":"bore","points":[[15,10]],"d":11,"depth":4,"spring":1}])",
                               ops_params("flat 6 n2 L15.5"));
    // With spring passes the bore is expected at the exact 11 mm size, 4 mm deep.
    auto hole = [](double x, double y) { return std::hypot(x - 15, y - 10) <= 5.5 ? -4.0 : 0.0; };
    cut_run_t rb = cut_run(setup, hole, bore);
    EXPECT_EQ(cut_ok(rb), "") << bore << rb.out << rb.err;

    // An H7 hole of 11 mm is cut to the middle of its band, 0 to +0.018.
    std::string fit = ops_cut(R"([{"op":"bore","points":[[15,10]],"d":11,"fit":"H7","depth":4}])",
                              ops_params("flat 6 n2 L15.5"));
    // H7 at 11 mm is 0 to +0.018, so the middle of the band is 11.009 and the design's radius is
    // 11.009 / 2.
    auto fitted = [](double x, double y) { return std::hypot(x - 15, y - 10) <= 11.009 / 2 ? -4.0 : 0.0; };
    cut_run_t rf = cut_run(setup, fitted, fit);
    EXPECT_EQ(cut_ok(rf), "") << fit << rf.out << rf.err;
    EXPECT_NE(fit.find("(bore 1 hole D11.0090, 4 mm deep"), std::string::npos) << fit;
}

TEST(CamGenOpsCut, GrooveAndThreadInBoredHolesRunClean)
{
    cut_setup_t setup;
    // The 12 mm end mill bores the 22 mm hole; tool 2, the 16 mm T-slot disc on a 6 mm neck, then
    // cuts the 26 mm groove at Z-8.
    setup.w = 36, setup.d = 36, setup.h = 14;
    setup.tool = "flat 12 n3 L15.5";
    setup.tools = {{1, "flat 12 n3 L15.5"}, {2, "tslot 16 1.5 d6 L15.5"}};
    gen_params_t p = ops_params("flat 12 n3 L15.5");
    p.tools[0] = {1, "flat 12 n3 L15.5"};
    p.tools[1] = {2, "tslot 16 1.5 d6 L15.5"};
    p.tool_count = 2;
    std::string program = ops_cut(R"([{"op":"bore","points":[[18,18]],"d":22,"depth":10},
        {"op":"groove","points":[[18,18]],"d":26,"bore":22,"depth":8,"tool":2}])",
                                  p);
    auto flat = [](double, double) { return 0.0; };
    cut_run_t run = cut_run(setup, flat, program);
    ops_clean(run);
    // The bore's volume is pi * 11 * 11 * 10 = 3801 mm3, and the groove's ring from radius 11 to
    // 13 at the disc's 1.5 mm thickness adds pi * 48 * 1.5 = 226, about 4027 in all, allowed to
    // differ by 3 percent.
    double want = M_PI * 11 * 11 * 10 + M_PI * (13 * 13 - 11 * 11) * 1.5;
    EXPECT_NEAR(ops_figure(run, "removed_mm3"), want, 0.03 * want) << run.out;

    // A second job: the 4 mm end mill bores 6.8 mm for an M8 thread, which the 5 mm thread mill
    // then cuts 6 mm deep.
    setup.w = 20, setup.d = 20, setup.h = 12;
    setup.tool = "flat 4 n2 L15.5";
    setup.tools = {{1, "flat 4 n2 L15.5"}, {2, "thread 5 60 L15.5"}};
    p = ops_params("flat 4 n2 L15.5");
    p.tools[0] = {1, "flat 4 n2 L15.5"};
    p.tools[1] = {2, "thread 5 60 L15.5"};
    p.tool_count = 2;
    program = ops_cut(R"([{"op":"bore","points":[[10,10]],"d":6.8,"depth":8},
        {"op":"thread","points":[[10,10]],"thread":"M8","depth":6,"tool":2}])",
                      p);
    // Only the run's figures are judged here, against a flat design.
    ops_clean(cut_run(setup, flat, program));
}

TEST(CamGenOpsCut, PerlageRunsCleanAndRemovesItsSpots)
{
    cut_setup_t setup;
    setup.w = 21, setup.d = 10, setup.h = 4;
    setup.cell = 0.05;
    setup.tool = "flat 3 n2 L15.5";
    std::string program = ops_cut(
        R"([{"op":"perlage","shape":"rect","x0":0,"y0":0,"x1":21,"y1":10,"pitch":2,"depth":0.02}])",
        ops_params("flat 3 n2 L15.5"));
    // The design is flat, since a 0.02 mm spot is judged by the volume it removes rather than by
    // shape.
    cut_run_t run = cut_run(setup, [](double, double) { return 0.0; }, program);
    ops_clean(run);
    double v = ops_figure(run, "removed_mm3");
    // The removed volume of the 63 spots D3, 0.02 mm deep, must fall between 4 and 8.9 mm3.
    EXPECT_GE(v, 4) << run.out;
    EXPECT_LE(v, 8.9) << run.out;
}

// A V-carving's program (header, the strategy's moves, footer) against the design: the V touching
// the nearest outline everywhere, here no wider than the cap.
TEST(CamGenOpsCut, VCarvingPassesTheCutCheck)
{
    // The region is built by hand: a 30 x 6 rounded rectangle and a short closed path inside it,
    // passed through cam_region.
    cam_paths_t raw, region;
    cam_paths_init(&raw);
    round_rect(cam_paths_add(&raw), 3, 3, 33, 9, 2);
    cam_path_t *hole = cam_paths_add(&raw);
    hole->closed = 1;
    cam_path_add(hole, 17, 6, 1), cam_path_add(hole, 19, 6, 1);
    char why[200];
    ASSERT_EQ(cam_region(&raw, 0, nullptr, 0, 0, &region, why, sizeof why), 1) << why;
    cam_paths_free(&raw);
    cam_cut_t cut = {};
    cut.feed = 600, cut.plunge = 200, cut.safe_z = 5;
    cam_tp_t tp;
    cam_tp_init(&tp);
    // The program's header, spindle start and dwell are written by hand around the strategy's
    // moves.
    cam_tp_line(&tp, CAM_LINE_MODE, "G21 G90 G17 G94 G54", -1);
    cam_tp_line(&tp, CAM_LINE_LOST, "G53 G0 Z0", -1);
    cam_tp_top(&tp, 5);
    cam_tp_line(&tp, 0, "M3 S18000", -1);
    cam_tp_line(&tp, 0, "G4 P3", -1);
    cam_op_info_t info;
    char err[300] = "";
    // M_PI / 4 is the half angle of the 90 degree V; the design below caps its depth at 3.
    ASSERT_EQ(cam_op_vcarve(&tp, &cut, &region, "vcarve", &info, err, M_PI / 4, 3, sizeof err), 1) << err;
    // The region is 6 mm across, so no point lies more than 3 mm from the outline and the V never
    // reaches the cap: no flat part is cut.
    EXPECT_EQ(info.vc_flat, 0);
    cam_tp_line(&tp, 0, "M5", -1);
    cam_tp_line(&tp, CAM_LINE_LOST, "G53 G0 Z0", -1);
    cam_tp_line(&tp, 0, "M30", -1);
    cam_line_tag_t *map = nullptr;
    int32_t lines = 0;
    // cam_post_grbl returns the text and a line map, both of which are released with free once the
    // text is copied.
    char *text = cam_post_grbl(&tp, &map, &lines);
    ASSERT_TRUE(text);
    std::string program = text;
    free(text);
    free(map);
    cam_tp_free(&tp);
    cut_setup_t setup;
    setup.w = 36, setup.d = 12, setup.h = 5;
    setup.tool = "v 6 90 L15.5";
    auto design = [&](double x, double y) {
        if (!cam_paths_inside(&region, 0, x, y)) return 0.0;
        return -std::fmin(cam_paths_dist(&region, x, y), 3.0);
    };
    // Judged by the surface alone: the V's 45 degree flanks count as walls, measured across cells.
    cut_run_t run = cut_run(setup, design, program);
    ops_clean(run);
    // No cell may be cut below the design, and at least 98 percent of cells must be within
    // tolerance.
    EXPECT_EQ(run.over, 0) << program;
    EXPECT_GE(run.in_tol, 0.98 * run.cells);
    EXPECT_EQ(run.lint, "");
    cam_paths_free(&region);
}

// The CAM self-test's own programs run on the twin: a pocket titled with signs, Chinese and
// control bytes, a pocket round an island in rings and zigzag, and a metric thread - no error,
// every byte a line feed or printable.
TEST(CamGenOpsCut, TheSelftestsProgramsRunClean)
{
    // Accepts only line feeds and bytes from 0x20 to 0x7E, so any multi-byte or control byte left
    // in a program fails.
    auto printable = [](const std::string &text) {
        for (unsigned char c : text)
            if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
        return true;
    };
    auto flat = [](double, double) { return 0.0; };
    cut_setup_t setup;
    setup.w = 60, setup.d = 50, setup.h = 10;
    setup.cell = 0.3;   // what is judged is the run, not the finish
    setup.tool = "flat 6 n3 L20";
    gen_params_t p = ops_params("flat 6 n3 L20");
    // The job's name is made of multi-byte characters, brackets and control bytes, and the program
    // must still come out printable.
    snprintf(p.name, sizeof p.name, "%s", "\xC3\x98" "6 \xC3\x9F 20\xC2\xB0 \xE6\xB5\x8B (x) !~? \x18 \xFF end");
    std::string titled =
        ops_cut(R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":30,"y1":20,"depth":1}])", p);
    EXPECT_TRUE(printable(titled));
    ops_clean(cut_run(setup, flat, titled));
    // The name is cleared so that the pocket and thread programs run without a title.
    p.name[0] = 0;
    // The same pocket round an 8 mm island is cut with both strategies.
    for (const char *strategy : {"rings", "zigzag"}) {
        std::string island = ops_cut(std::string(R"([{"op":"pocket","strategy":")") + strategy +
                                         R"(","depth":4,"shapes":[{"type":"rect","x":10,"y":15,"w":40,"h":30,"r":4},
            {"type":"circle","cx":37,"cy":30,"d":8,"op":"cut"}]}])",
                                     p);
        EXPECT_TRUE(printable(island)) << strategy;
        ops_clean(cut_run(setup, flat, island));
    }
    setup.tool = "thread 5 60 L15.5";
    std::string thread = ops_cut(R"([{"op":"thread","points":[[20,20]],"depth":6,"thread":"M8"}])",
                                 ops_params("thread 5 60 L15.5"));
    EXPECT_TRUE(printable(thread));
    // For the thread only errors and alarms are checked, not collisions or the other figures
    // ops_clean reads.
    cut_run_t threaded = cut_run(setup, flat, thread);
    EXPECT_EQ(ops_figure(threaded, "errors"), 0) << threaded.out << threaded.err;
    EXPECT_EQ(ops_figure(threaded, "alarms"), 0) << threaded.out << threaded.err;
}
