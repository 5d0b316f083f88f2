// Listing time bars: one bar image per level in the third margin, levels from a run profile
// scaled to about its 90th-percentile line time, and the counts the self-test reads.
#include <algorithm>
#include <cmath>
#include <vector>

#include "editor/listing.h"
#include "editor/listing_lst.h"
#include "ui/bridge.h"
#include "widgets/tokens.h"

void bar_images(wxStyledTextCtrl *ctrl)
{
    // Defines markers 9 to 23 as bar images for levels 1 to 15, each as wide as margin 2 and 6
    // pixels high, at scale 100 so one image pixel is one screen pixel.
    bool big = lst_of(ctrl).big;
    int B = big ? 34 : 30, W = ctrl->GetMarginWidth(2);
    const wxColour &fill = tok.gutter;
    ctrl->RGBAImageSetWidth(W);
    ctrl->RGBAImageSetHeight(6);
    ctrl->RGBAImageSetScale(100);
    std::vector<unsigned char> px((size_t)W * 6 * 4);
    for (int k = 1; k <= 15; k++) {
        std::fill(px.begin(), px.end(), 0);
        // A level k bar starts at x 5 and is max(2, round(k·B/15)) pixels long: in small mode
        // level 1 gives 2, level 7 gives 14 and level 15 gives 30, cut at the margin's last
        // column.
        int L = std::max(2, (int)std::lround(k * B / 15.0));
        int last = std::min(W - 1, 5 + L - 1);
        for (int y = 0; y < 6; y++)
            for (int x = 5; x <= last; x++) {
                unsigned char *p = &px[((size_t)y * W + x) * 4];
                // The end pixels of the top and bottom rows are half opaque, which rounds the
                // bar's corners.
                bool corner = (y == 0 || y == 5) && (x == 5 || x == 5 + L - 1);
                p[0] = fill.Red(), p[1] = fill.Green(), p[2] = fill.Blue(), p[3] = corner ? 128 : 255;
            }
        ctrl->MarkerDefineRGBAImage(k + 8, px.data());
    }
}

// About the 90th percentile of the positive times of lines 1 to n; 0 when there are none.
static double bars_scale(const bridge_profile_t *p, int n)
{
    std::vector<float> t;
    for (int i = 1; i <= n; i++)
        if (p->lines[i].t > 0) t.push_back(p->lines[i].t);
    if (t.empty()) return 0;
    // Index 0.9·count, kept inside the vector: 10 times give index 9, the largest; 20 give 18; one
    // time gives 0.
    size_t at = std::min(t.size() - 1, (size_t)std::floor(0.9 * (double)t.size()));
    std::nth_element(t.begin(), t.begin() + (long)at, t.end());
    return t[at];
}

void listing_profile(wxStyledTextCtrl *ctrl, const bridge_profile_t *profile)
{
    if (!ctrl || !profile) return;
    Lst &r = lst_of(ctrl);
    int total = ctrl->GetLineCount();
    int n = profile->lines ? std::min((int)profile->max_line, total) : 0;
    double w = n > 0 ? bars_scale(profile, n) : 0;
    // 1 while the profile's run is still going, 2 once it has ended.
    bars_source = 2 - (profile->running ? 1 : 0);
    // New lines start at level 0; a shorter text drops the levels past its end.
    r.bars.resize((size_t)total, 0);
    for (int i = 1; i <= total; i++) {
        int old = r.bars[(size_t)i - 1], level = 0;
        double t = i <= n ? profile->lines[i].t : 0;
        // With w 2 s, a 0.5 s line gets ceil(3.75) = 4, any line of 2 s or more gets 15 and any
        // positive time at least 1.
        if (i <= n && w > 0 && t > 0) level = (int)std::clamp(std::ceil(t * 15 / w), 1.0, 15.0);
        // Only changed lines touch markers, so each line keeps at most one bar marker, level + 8.
        if (level == old) continue;
        if (old > 0) ctrl->MarkerDelete(i - 1, old + 8);
        if (level > 0) ctrl->MarkerAdd(i - 1, level + 8);
        r.bars[(size_t)i - 1] = (int8_t)level;
    }
}

int listing_bars_source(void) { return bars_source; }

int listing_bar_lines(wxStyledTextCtrl *ctrl)
{
    if (!ctrl) return 0;
    int count = 0;
    for (int k = 9; k <= 23; k++)
        for (int l = ctrl->MarkerNext(0, 1 << k); l >= 0; l = ctrl->MarkerNext(l + 1, 1 << k)) count++;
    return count;
}
