// The toolpath record: the store step, the held descent and blind moves, arcs and their feed
// cap, tags, texts, the slower feeds on inward bends, and memory running out.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_path.h"
#include "cam/cam_post.h"
#include "cam/cam_tp.h"
#include "cam_fail_alloc.h"
#include "tp_record.h"

namespace {

TEST(CamTp, TheStoreStepDropsMovesTooShortToMatter)
{
    TpRecord r;
    // From (1,2,3), a rapid that shifts x and z by only 0.0004 stores nothing and keeps the
    // position.
    cam_tp_rapid(&r.tp, 1, 2, 3);
    ASSERT_EQ(r.tp.n, 1);
    EXPECT_EQ(r.tp.rapid_len, 0);   // nothing was known before
    cam_tp_rapid(&r.tp, 1.0004, 2, 2.9996);
    EXPECT_EQ(r.tp.n, 1);
    EXPECT_EQ(r.tp.pos[0], 1);
    // The feed from (1,2) to (4,6) runs along a 3-4-5 hypotenuse, so feed_len is 5. Its NaN z is
    // stored as NaN, and rapids carry feed -1.
    cam_tp_feed(&r.tp, 4, 6, NAN, 500);
    ASSERT_EQ(r.tp.n, 2);
    EXPECT_DOUBLE_EQ(r.tp.feed_len, 5);
    EXPECT_TRUE(std::isnan(r.at(1).z));
    EXPECT_EQ(r.at(1).feed, 500);
    EXPECT_EQ(r.at(0).feed, -1);
}

TEST(CamTp, ARapidDescentWaitsUntilTheToolStandsOverItsPlace)
{
    TpRecord r;
    cam_tp_top(&r.tp, 5);
    // With top 5 set, a rapid only down to z = 1 is held, with nothing stored. The next rapid
    // across is then stored as two moves: across at the current height (z NaN), then down with x
    // and y NaN. No move counts as blind.
    cam_tp_rapid(&r.tp, NAN, NAN, 1);
    EXPECT_EQ(r.tp.n, 0);
    cam_tp_rapid(&r.tp, 10, 10, NAN);
    ASSERT_EQ(r.tp.n, 2);
    EXPECT_EQ(r.at(0).x, 10);
    EXPECT_EQ(r.at(0).y, 10);
    EXPECT_TRUE(std::isnan(r.at(0).z));
    EXPECT_EQ(r.tp.pos[2], 1);
    EXPECT_TRUE(std::isnan(r.at(1).x));
    EXPECT_EQ(r.at(1).z, 1);
    EXPECT_EQ(r.tp.top, 0);
    EXPECT_EQ(r.tp.blind_moves, 0);

    // A held descent followed by a rise back to the top, before any move across, leaves nothing
    // stored.
    TpRecord down_up;
    cam_tp_top(&down_up.tp, 5);
    cam_tp_rapid(&down_up.tp, NAN, NAN, 1);
    cam_tp_rapid(&down_up.tp, NAN, NAN, 5);
    EXPECT_EQ(down_up.tp.n, 0);

    // A rapid across and down at once goes across at the height the tool is at first.
    TpRecord both;
    cam_tp_top(&both.tp, 5);
    cam_tp_rapid(&both.tp, 3, 4, 2);
    ASSERT_EQ(both.tp.n, 2);
    EXPECT_TRUE(std::isnan(both.at(0).z));
    EXPECT_EQ(both.at(1).z, 2);
    // rapid_len 3 is the descent from 5 to 2. The move across starts from an unknown x and y and
    // adds no length.
    EXPECT_DOUBLE_EQ(both.tp.rapid_len, 3);
}

TEST(CamTp, CutsAtAnUnknownPlaceAreCounted)
{
    TpRecord r;
    cam_tp_top(&r.tp, 5);
    // A feed with unknown x and y from an unknown place is stored but counted as blind.
    cam_tp_feed(&r.tp, NAN, NAN, -1, 100);
    EXPECT_EQ(r.tp.n, 1);
    EXPECT_EQ(r.tp.blind_moves, 1);

    // A raw line that takes the machine somewhere unknown forgets the position; a held descent
    // then counts as blind.
    TpRecord lost;
    cam_tp_rapid(&lost.tp, 0, 0, 5);
    cam_tp_line(&lost.tp, CAM_LINE_LOST, "G53 G0 Z0", -1);
    // CAM_LINE_LOST clears the known flag of all three axes.
    EXPECT_EQ(lost.tp.known[0] + lost.tp.known[1] + lost.tp.known[2], 0);
    cam_tp_top(&lost.tp, 0);
    // With the position lost, this descent is held; once the next raw line is stored, it has been
    // counted as one blind move.
    cam_tp_rapid(&lost.tp, NAN, NAN, -2);
    cam_tp_line(&lost.tp, CAM_LINE_LOST, "T2 M6", -1);
    EXPECT_EQ(lost.tp.blind_moves, 1);
    // An arc from an unknown place is blind as well.
    cam_tp_arc(&lost.tp, 1, 1, 0, NAN, 0, 0, 100);
    EXPECT_EQ(lost.tp.blind_moves, 2);
}

TEST(CamTp, AnArcEndingWhereItStartsIsAFullCircle)
{
    TpRecord r;
    cam_tp_rapid(&r.tp, 3, 0, 0);
    // Arguments: direction flag, end x, y, z (NaN keeps z), centre x, y, feed. Start and end are
    // both (3,0) around (0,0), which makes a full circle 2π x 3 long.
    cam_tp_arc(&r.tp, 0, 3, 0, NAN, 0, 0, 500);
    EXPECT_NEAR(r.tp.feed_len, 2 * M_PI * 3, 1e-12);
    cam_tp_arc(&r.tp, 1, 0, 3, -1, 0, 0, 500);   // clockwise from 0 to 90 degrees: three quarters
    // The clockwise helix adds its three-quarter arc, 1.5π x 3, plus the drop of 1 in z.
    EXPECT_NEAR(r.tp.feed_len, 2 * M_PI * 3 + 1.5 * M_PI * 3 + 1, 1e-12);
    ASSERT_EQ(r.tp.n, 3);
    EXPECT_EQ(r.at(2).cw, 1);
    EXPECT_EQ(r.at(2).cx, 0);
    EXPECT_EQ(r.tp.pos[2], -1);
}

TEST(CamTp, ArcFeedsAreCappedByTheAcceleration)
{
    struct Case {
        double r, asked, stored;
    } cases[] = {{1, 3000, 967}, {0.01, 3000, 96}, {10, 3000, 3000}, {1, 20, 20}, {1e-9, 3000, 30}};
    for (const Case &c : cases) {
        TpRecord r;
        r.tp.arc_accel = 300 * 0.8660254037844386;
        cam_tp_rapid(&r.tp, c.r, 0, 0);
        cam_tp_arc(&r.tp, 0, -c.r, 0, NAN, 0, 0, c.asked);
        ASSERT_EQ(r.tp.n, 2);
        EXPECT_EQ(r.at(1).feed, c.stored) << "radius " << c.r << " at " << c.asked;
    }
}

TEST(CamTp, TagsAndTheFirstEntryOfAFeature)
{
    TpRecord r;
    // A negative layer changes nothing. 40000 leaves the layer at 0 but records its z of 7.
    cam_tp_layer(&r.tp, -1, 7);
    EXPECT_EQ(r.tp.tag.layer, 0);
    EXPECT_EQ(r.tp.tag.layer_z, 0);
    cam_tp_layer(&r.tp, 40000, 7);
    EXPECT_EQ(r.tp.tag.layer, 0);
    EXPECT_EQ(r.tp.tag.layer_z, 7);
    cam_tp_layer(&r.tp, 2, -1.5);
    cam_tp_cuts(&r.tp, 1, 0.5, 0.2);
    cam_tp_rapid(&r.tp, 1, 1, 1);
    // Layer 2 is stored in the tag as 3. The tags set by cam_tp_layer and cam_tp_cuts are copied
    // onto each move stored after them.
    EXPECT_EQ(r.at(0).tag.layer, 3);
    EXPECT_EQ(r.at(0).tag.cut, 1);
    EXPECT_EQ(r.at(0).tag.ae, 0.2f);
    // cam_tp_floor starts the next cut (1 → 2) and records its ap.
    cam_tp_floor(&r.tp, 0.3);
    EXPECT_EQ(r.tp.tag.cut, 2);
    EXPECT_EQ(r.tp.tag.ap, 0.3f);

    // Only a feature's first entry is kept. For kind 'p' the stored distance is 0 and the angle
    // 90, whatever was passed.
    cam_tp_entry(&r.tp, 'p', 4, 10, 200);
    cam_tp_entry(&r.tp, 'h', 4, 3, 600);
    EXPECT_EQ(r.tp.entry_kind, 'p');
    EXPECT_EQ(r.tp.entry_d, 0);
    EXPECT_EQ(r.tp.entry_angle, 90);
}

TEST(CamTp, TextsArePlainAsciiAndCommentsCannotEndEarly)
{
    TpRecord r;
    // The parentheses become square brackets, and the UTF-8 bytes and the '!' leave only printable
    // ASCII without '!'.
    cam_tp_comment(&r.tp, "(a) %s", "Stra\xc3\x9f" "e!");
    // The second argument is stored as the move's feed; the third fills the format, giving "M3
    // S12000" with feed 1200.
    cam_tp_line(&r.tp, CAM_LINE_MODE, "M3 S%d", 1200, 12000);
    ASSERT_EQ(r.tp.n, 2);
    EXPECT_EQ(r.at(0).kind, CAM_MOVE_COMMENT);
    std::string comment = r.text(0);
    EXPECT_EQ(comment.substr(0, 4), "[a] ");
    for (unsigned char c : comment) EXPECT_TRUE(c >= 32 && c < 127 && c != '!') << comment;
    EXPECT_EQ(r.text(1), "M3 S12000");
    EXPECT_EQ(r.at(1).feed, 1200);
    EXPECT_EQ(r.at(1).flags, CAM_LINE_MODE);
    // Texts are reached by offset: they stay readable after the pool has moved.
    std::string big(470, 'x');
    // Twenty 470-byte comments outgrow the pool, which ends at 16384 bytes. Move 21 is the last of
    // them, after the comment at 0 and the line at 1.
    for (int k = 0; k < 20; k++) cam_tp_comment(&r.tp, "%s", big.c_str());
    EXPECT_EQ(r.text(0).substr(0, 4), "[a] ");
    EXPECT_EQ(r.text(21).size(), 470u);
    EXPECT_EQ(r.tp.text_cap, 16384u);
}

// A finishing pass of 1 mm legs turning 10 degrees at each bend, to the left (sign 1) or right.
void tp_bending_pass(cam_tp_t *tp, double feed, int sign)
{
    cam_tp_cuts(tp, 1, 1, 0.2);
    cam_tp_rapid(tp, 0, 0, -1);
    double x = 0, y = 0;
    for (int k = 0; k < 5; k++) {
        // Leg k heads at k x π/18, so each of the four bends turns by 10 degrees; sign -1 mirrors
        // the bends to the right. Move 0 is the rapid and moves 1 to 5 are the feeds.
        x += cos(sign * k * M_PI / 18), y += sin(sign * k * M_PI / 18);
        cam_tp_feed(tp, x, y, NAN, feed);
    }
}

TEST(CamTp, InnerBendsSlowTheFinishingLapOnly)
{
    TpRecord left, right;
    tp_bending_pass(&left.tp, 1000, 1);
    tp_bending_pass(&right.tp, 1000, -1);
    cam_tp_inner_feeds(&left.tp, 0, 0, 3, 1000, 1.2);
    cam_tp_inner_feeds(&right.tp, 0, 0, 3, 1000, 1.2);
    // The expected slowed feed is floor(1000 x 1.2/(3π/18 + 1)) = floor(1000 x 0.7876) = 787, the
    // same value the clearing case checks. Bends to the right leave 1000.
    double factor = 1.2 / (3 * (M_PI / 18) + 1);
    for (int i = 1; i < left.tp.n; i++) {
        EXPECT_EQ(left.at(i).feed, floor(1000 * factor)) << i;
        EXPECT_EQ(right.at(i).feed, 1000) << i;
    }
    // Clearing moves (r_clear 0) and moves before `first` keep their feed.
    TpRecord clearing;
    tp_bending_pass(&clearing.tp, 1000, 1);
    clearing.tp.moves[4].tag.cut = 0;
    // first = 3 leaves moves 1 and 2 alone, and move 4, tagged as clearing, keeps 1000, so only
    // moves 3 and 5 drop to 787.
    cam_tp_inner_feeds(&clearing.tp, 3, 0, 3, 1000, 1.2);
    for (int i = 1; i < clearing.tp.n; i++) EXPECT_EQ(clearing.at(i).feed, i == 3 || i == 5 ? 787 : 1000) << i;
    // A tight counter-clockwise arc never goes below min(feed, 30).
    TpRecord arc;
    cam_tp_cuts(&arc.tp, 1, 1, 0.2);
    cam_tp_rapid(&arc.tp, 0.01, 0, -1);
    // The counter-clockwise half circle of radius 0.01 falls to the floor of 30; the clockwise one
    // back keeps 1000.
    cam_tp_arc(&arc.tp, 0, -0.01, 0, NAN, 0, 0, 1000);
    cam_tp_arc(&arc.tp, 1, 0.01, 0, NAN, 0, 0, 1000);
    cam_tp_inner_feeds(&arc.tp, 0, 0, 3, 1000, 1.2);
    EXPECT_EQ(arc.at(1).feed, 30);
    EXPECT_EQ(arc.at(2).feed, 1000);
}

TEST(CamTp, OutOfMemorySetsTheStickyFlagAndTheWriterGivesNothing)
{
    for (int k = 0; k < 2; k++) {
        TpRecord r;
        // cam_fail_nth(1) fails the next allocation. The first append, a move or a comment text,
        // then stores nothing and sets failed, which stays set.
        cam_fail_nth(1);
        if (k == 0) cam_tp_rapid(&r.tp, 1, 2, 3);
        else cam_tp_comment(&r.tp, "pool");
        cam_fail_nth(0);
        EXPECT_EQ(r.tp.failed, 1) << k;
        EXPECT_EQ(r.tp.n, 0);
        cam_tp_rapid(&r.tp, 5, 5, 5);   // appending goes on
        EXPECT_EQ(r.tp.n, 1);
        cam_line_tag_t *map = nullptr;
        int32_t count = 7;
        // With failed set, the writer returns nullptr, leaves map null and resets count from 7 to
        // 0, even though the later move was stored.
        EXPECT_EQ(cam_post_grbl(&r.tp, &map, &count), nullptr);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(count, 0);
    }
    // The writer's own allocations.
    TpRecord r;
    cam_tp_rapid(&r.tp, 1, 2, 3);
    // Failing the writer's own first or second allocation gives the same empty result.
    for (int k = 1; k <= 2; k++) {
        cam_line_tag_t *map = nullptr;
        int32_t count = 7;
        cam_fail_nth(k);
        char *text = cam_post_grbl(&r.tp, &map, &count);
        cam_fail_nth(0);
        EXPECT_EQ(text, nullptr) << k;
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
