// The machine bar's replay timeline: the track's fill and marker, the speed selection and the
// shortest track.
#include "panels_env.h"

// Replay is on with its end at 100 and the time at 25, so by default the track is a quarter
// filled.
struct Timeline : PanelTest {
    void SetUp() override
    {
        PanelTest::SetUp();
        sm_snap.have = true;
        sm_snap.snap.play.replay = 1;
        sm_snap.snap.play.end_t = 100;
        sm_snap.snap.t = 25;
    }
    // Linear search by id. It returns nullptr when the bar registered no such hit, which the tests
    // check before dereferencing.
    static const MachineBar::Hit *hit(const MachineBar &b, int id)
    {
        for (const auto &h : b.hits)
            if (h.id == id) return &h;
        return nullptr;
    }
};

TEST_F(Timeline, TrackFillFollowsTheTimeWithinTheEnd)
{
    struct {
        double t, end, fill;
    } cases[] = {{0, 0, 0}, {5, 0, 0}, {150, 100, 1}, {25, 100, 0.25}};
    for (auto &c : cases) {
        sm_snap.snap.t = c.t, sm_snap.snap.play.end_t = c.end;
        MachineBar bar(top, pe_frame());
        wxImage im = pe_render(&bar, wxSize(2000, 64));
        const wxRect &r = bar.timeline_rect;
        ASSERT_GT(r.width, 40);
        const MachineBar::Hit *h = hit(bar, 1200);
        ASSERT_TRUE(h);
        // The track's hit area reaches 8 px past each end of the drawn track.
        EXPECT_EQ(h->rect, wxRect(r.x - 8, r.y, r.width + 16, r.height));
        int marker = (int)(r.x + r.width * c.fill);
        EXPECT_EQ(pe_px(im, marker, 32), tok.panel) << "the marker's middle, t " << c.t;
        // For a fill over half, the track's middle must be accent-filled. Otherwise a point 12 px
        // right of the middle must still show the empty well colour.
        EXPECT_EQ(pe_px(im, r.x + r.width / 2 + (c.fill > 0.5 ? 0 : 12), 32),
                  c.fill > 0.5 ? tok.accent : tok.well)
            << c.t;
    }
}

TEST_F(Timeline, OnlyACheckedSpeedIsSelected)
{
    sm_snap.snap.play.speed = 3;   // none of the six
    MachineBar bar(top, pe_frame());
    wxImage im = pe_render(&bar, wxSize(1400, 64));
    wxColour first = pe_px(im, hit(bar, 87)->rect.x + 3, 22);
    for (int id = 88; id <= 92; id++) EXPECT_EQ(pe_px(im, hit(bar, id)->rect.x + 3, 22), first) << id;
    // With speed 2, key 90 is drawn differently from key 88, so exactly one of them is the
    // selected one.
    sm_snap.snap.play.speed = 2;
    im = pe_render(&bar, wxSize(1400, 64));
    EXPECT_NE(pe_px(im, hit(bar, 90)->rect.x + 3, 22), pe_px(im, hit(bar, 88)->rect.x + 3, 22));
}

TEST_F(Timeline, NarrowBarKeepsFortyPixelsOfTrack)
{
    MachineBar bar(top, pe_frame());
    pe_render(&bar, wxSize(300, 64));
    EXPECT_EQ(bar.timeline_rect.width, 40);
    // Without replay there is no track and no timeline hit, even at full width.
    sm_snap.snap.play.replay = 0;
    pe_render(&bar, wxSize(1400, 64));
    EXPECT_TRUE(bar.timeline_rect.IsEmpty());
    EXPECT_FALSE(hit(bar, 1200));
}
