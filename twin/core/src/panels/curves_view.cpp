// The curves view's data: rings of sample times and the 14 curves' values, filled from the
// bridge's curve rows and late chatter-margin patches, read back by time, repainted at a paced
// rate and exported as CSV. Its painting lives beside it in curves_paint.cpp.
#include "panels/panels.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "foundation/loc.h"
#include "foundation/plat.h"
#include "panels/panel_port.h"
#include "ui/ui_publish.h"
#include "widgets/fonts.h"

CurvesView::CurvesView(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxDefaultSize)
{
    // The trailing () zero-fills the ring, so unused slots read as time 0 and value 0.
    times = new double[CURVES_RING]();
    for (float *&v : values) v = new float[CURVES_RING]();
}

CurvesView::~CurvesView()
{
    delete[] times;
    for (float *v : values) delete[] v;
}

static bool cv_differs(float a, float b)
{
    // Any NaN counts as a change, so a missing value never lets the repaint pace slow down.
    return std::isnan(a) || std::isnan(b) || a != b;
}

// rows holds n records of 15 doubles: a time, then one value per curve. A time more than 1 s
// before the previous sample empties the ring, e.g. 10.0 then 8.5 resets but 10.0 then 9.5 does
// not. changing is set by a first sample or by any value that differs from the previous one, and
// stays set until Tick clears it.
void CurvesView::Add(const double *rows, int n)
{
    if (n < 1 || !rows) return;
    for (int r = 0; r < n; r++) {
        const double *row = rows + 15 * r;
        int prev = (head + CURVES_RING - 1) % CURVES_RING;
        // A step back of more than a second is a new run or a replay jump.
        if (count > 0 && row[0] < times[prev] - 1) count = 0, head = 0;
        if (!changing) {
            if (count == 0) changing = true;
            for (int c = 0; c < CURVES_N && !changing; c++)
                if (cv_differs((float)row[c + 1], values[c][prev])) changing = true;
        }
        times[head] = row[0];
        for (int c = 0; c < CURVES_N; c++) values[c][head] = (float)row[c + 1];
        head = (head + 1) % CURVES_RING;
        if (count < CURVES_RING) count++;
    }
    dirty = true;
}

int CurvesView::Find(double t) const
{
    // Walks from newest to oldest and stops at the first time below t, so it expects times to rise
    // through the ring. A match is within 1e-9.
    int p = head;
    for (int k = 0; k < count; k++) {
        p = (p + CURVES_RING - 1) % CURVES_RING;
        if (std::fabs(times[p] - t) < 1e-9) return p;
        if (times[p] < t - 1e-9) return -1;
    }
    return -1;
}

// pairs is n (time, value) pairs for curve 9. A value lands only where the sample is found and its
// slot is not yet finite, so no finite value is ever overwritten. The return is how many slots
// were filled.
int CurvesView::Patch(const double *pairs, int n)
{
    int filled = 0;
    for (int i = 0; pairs && i < n; i++) {
        int p = Find(pairs[2 * i]);
        if (p < 0 || std::isfinite(values[8][p])) continue;
        values[8][p] = (float)pairs[2 * i + 1];
        filled++;
    }
    if (filled) dirty = changing = true;
    return filled;
}

float CurvesView::at(int curve, double t) const
{
    if (curve < 1 || curve > CURVES_N) return std::numeric_limits<float>::quiet_NaN();
    int p = Find(t);
    return p < 0 ? std::numeric_limits<float>::quiet_NaN() : values[curve - 1][p];
}

float CurvesView::peak(int curve) const
{
    // Reads storage slots 0 to count-1 rather than walking in time order; the maximum is the same
    // either way.
    if (curve < 1 || curve > CURVES_N || count == 0) return 0;
    float m = 0;
    for (int i = 0; i < count; i++) {
        float v = values[curve - 1][i];
        if (!std::isnan(v) && std::fabs(v) > m) m = std::fabs(v);
    }
    return m;
}

void CurvesView::Tick()
{
    double now = panel_now();
    // Repaints at most every 0.1 s while values are changing and every 0.5 s otherwise. Nothing
    // happens while the view is hidden or nothing new arrived.
    if (!dirty || !IsShownOnScreen() || now - repainted_at <= (changing ? 0.1 : 0.5)) return;
    repainted_at = now;
    dirty = changing = false;
    Refresh(false);
}

// The output file of an export: every write is checked, so a full disk shows as a failure.
struct cv_out {
    FILE *f;
    bool ok;
};

static void cv_put(cv_out &o, const char *text, size_t n)
{
    // After the first short write, ok stays false and later writes are skipped.
    if (o.ok && fwrite(text, 1, n, o.f) != n) o.ok = false;
}

// Writes to "path.tmp" and renames it over the target only if every write and the close succeeded,
// so a failed export leaves the old file alone. The CSV starts with the UTF-8 byte order mark,
// then a header, then rows oldest first in display units. Returns the row count, or -1 on failure.
int CurvesView::Export(const wxString &path)
{
    wxScopedCharBuffer target = path.utf8_str();
    char tmp[4200];
    // A target too long for the buffer fails before any file is opened.
    if (snprintf(tmp, sizeof tmp, "%s.tmp", target.data()) >= (int)sizeof tmp) return -1;
    cv_out o = {plat_fopen(tmp, "wb"), true};
    if (!o.f) return -1;
    std::string line = "\xEF\xBB\xBFt_s";
    for (int c = 1; c <= CURVES_N; c++) {
        const char *unit = "";
        const char *name = ui_curve_name(c, &unit);
        line += ',';
        line += name;
        if (unit && *unit) line += std::string(" (") + unit + ")";
    }
    line += "\r\n";
    cv_put(o, line.data(), line.size());
    int qty[CURVES_N];
    for (int c = 0; c < CURVES_N; c++) qty[c] = ui_curve_qty(c + 1);
    int first = count >= CURVES_RING ? head : 0;
    char buf[512];
    for (int k = 0; k < count && o.ok; k++) {
        int p = (first + k) % CURVES_RING;
        int n = snprintf(buf, sizeof buf, "%.3f", times[p]);
        for (int c = 0; c < CURVES_N; c++) {
            double v = values[c][p];
            if (qty[c] >= 0) v = q_to((unsigned)qty[c], v);
            n += snprintf(buf + n, sizeof buf - n, ",%.6g", v);
        }
        n += snprintf(buf + n, sizeof buf - n, "\r\n");
        cv_put(o, buf, (size_t)n);
    }
    if (fclose(o.f) != 0) o.ok = false;
    // On failure the temporary file is removed.
    if (!o.ok || !plat_rename(tmp, target.data())) {
        remove(tmp);
        return -1;
    }
    return count;
}

void CurvesView::Clicked(int id)
{
    // Ids 2000 to 2013 toggle a curve's chip, and 2100 to 2102 pick the 10, 30 or 120 s window.
    if (id >= 2000 && id <= 2013) shown[id - 2000] = !shown[id - 2000];
    else if (id >= 2100 && id <= 2102) window = id - 2100;
    Refresh(false);
}

wxString CurvesView::AccName(int id)
{
    static const char *const windows[3] = {"10 s", "30 s", "120 s"};
    if (id >= 2000 && id <= 2013) return U(ui_curve_name(id - 1999, nullptr));
    if (id >= 2100 && id <= 2102) return windows[id - 2100];
    return Drawn::AccName(id);
}

int CurvesView::AccState(int id)
{
    if (id >= 2000 && id <= 2013) return shown[id - 2000] ? 2 : 0;
    if (id >= 2100 && id <= 2102) return window == id - 2100 ? 2 : 0;
    return 0;
}

// Adds four points at the same x for one pixel column. When open is false, the first point starts
// a new subpath. A value maps to the lane height minus 8, 3 px above the bottom. For example, with
// lane_h 100, scale 2 and v 1, y is top + 97 − 46 = top + 51.
void curves_column(wxGraphicsPath &path, bool &open, double x, const float v[4], double lane_top,
                   double lane_h, double scale)
{
    for (int i = 0; i < 4; i++) {
        double y = lane_top + lane_h - 3 - v[i] / scale * (lane_h - 8);
        if (i == 0 && !open) path.MoveToPoint(x, y), open = true;
        else path.AddLineToPoint(x, y);
    }
}
