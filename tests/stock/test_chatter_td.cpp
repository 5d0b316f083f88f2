// Time-domain growth and the limit searches: equal results whatever the width, lattice answers,
// the per-table memo in front of the depth cache.
#include <algorithm>
#include <cstring>
#include <memory>

#include "chatter_util.h"
#include "foundation/pool.h"
#include "test_files.h"

using namespace chatter;

namespace {

// pst past pex: no tooth ever cuts, so every depth is stable.
struct idle_cut {
    double pst = 2, pex = 1;
};

}   // namespace

TEST(ChatterTd, GrowthOfEachKind)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    for (int kind : {0, 1, 2}) {
        double calm = td_growth(m, c.N, X, kind, 1e-3, 12000, c.pst, c.pex, 1, c.Kr);
        double wild = td_growth(m, c.N, X, kind, 1e5, 12000, c.pst, c.pex, 1, c.Kr);
        EXPECT_LT(calm, 1) << kind;
        EXPECT_GT(wild, 1) << kind;
    }
    idle_cut idle;
    EXPECT_LT(td_growth(m, c.N, X, 0, 1e9, 12000, idle.pst, idle.pex, 1, c.Kr), 1);
}

TEST(ChatterTd, SearchIsTheSameWhateverItsWidth)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    double first = td_limit(m, c.N, X, 0, 12000, c.pst, c.pex, c.Kr, 3000, 1);
    EXPECT_GT(first, 0);
    EXPECT_TRUE(std::isfinite(first));
    for (int P = 2; P <= 4; P++) EXPECT_EQ(td_limit(m, c.N, X, 0, 12000, c.pst, c.pex, c.Kr, 3000, P), first) << P;
    // The limit lies between a stable and an unstable depth.
    EXPECT_LT(td_growth(m, c.N, X, 0, first, 12000, c.pst, c.pex, 1, c.Kr), 1);
}

// A run asked only to decide may stop once the ratio cannot fall below 1; it decides as the full
// run does at every depth around the limit, and stops early on an unstable one that has not blown up.
TEST(ChatterTd, DecidingRunsAgreeWithFullRuns)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    for (int kind : {0, 1, 2}) {
        double limit = kind == 2 ? td_limit_lat(m, c.N, X, 12000, c.pst, c.pex, c.Kr, 3000, 1)
                                 : td_limit(m, c.N, X, kind, 12000, c.pst, c.pex, c.Kr, 3000, 1);
        ASSERT_TRUE(limit > 0 && std::isfinite(limit)) << kind;
        int cut_short = 0;
        for (double f : {0.5, 0.99, 1.0, 1.01, 1.05, 1.2, 2.0, 8.0}) {
            double full = td_growth(m, c.N, X, kind, f * limit, 12000, c.pst, c.pex, 1, c.Kr);
            double decided = td_growth(m, c.N, X, kind, f * limit, 12000, c.pst, c.pex, 1, c.Kr, true);
            EXPECT_EQ(full < 1, decided < 1) << kind << " at " << f;
            if (full < 1) {
                EXPECT_EQ(decided, full) << kind << " at " << f;
            }
            if (std::isfinite(full) && full >= 1 && std::isinf(decided)) cut_short++;
        }
        EXPECT_GT(cut_short, 0) << kind;
    }
}

// Depths run side by side, four to a vector, give each depth the ratio it has alone, bit for bit:
// stable, growing, blown up and stopped early alike, on either side of a vector's and the lanes'
// ends.
TEST(ChatterTd, DepthsSideBySideGrowAsEachAlone)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    std::unique_ptr<double[]> buffer(new double[(4 + 2 * TD_LANES) * TD_STEPS_MAX + 4]);
    for (int kind : {0, 1, 2}) {
        double limit = kind == 2 ? td_limit_lat(m, c.N, X, 12000, c.pst, c.pex, c.Kr, 3000, 1)
                                 : td_limit(m, c.N, X, kind, 12000, c.pst, c.pex, c.Kr, 3000, 1);
        double depth[11];
        for (int i = 0; i < 11; i++) depth[i] = limit * pow(10, (i - 5) * 0.4);   // 1e-2 to 1e2 times it
        depth[3] = 1e9;
        for (bool decide : {false, true})
            for (int n : {1, 4, 5, 11}) {
                double got[11];
                td_growth_lanes(buffer.get(), m, c.N, X, kind, depth, n, got, 12000, c.pst, c.pex, 1, c.Kr, decide);
                for (int i = 0; i < n; i++) {
                    double alone = td_growth(m, c.N, X, kind, depth[i], 12000, c.pst, c.pex, 1, c.Kr, decide);
                    EXPECT_EQ(got[i], alone) << "kind " << kind << ", " << n << " depths, depth " << depth[i];
                }
            }
    }
    double got[2], depth[2] = {1, 2};
    td_growth_lanes(buffer.get(), m, 0, X, 0, depth, 2, got, 12000, c.pst, c.pex, 1, c.Kr);
    EXPECT_EQ(got[0], INFINITY);
    EXPECT_EQ(got[1], INFINITY);
}

// Fed along each of the machine's axes, either way, or on a slant, in a cut where the teeth are
// out of the material half the time: the depths side by side still grow as each alone, bit for bit.
TEST(ChatterTd, DepthsSideBySideGrowAsEachAloneInEveryFeedDirection)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    std::unique_ptr<double[]> buffer(new double[(4 + 2 * TD_LANES) * TD_STEPS_MAX + 4]);
    const double dirs[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0.6, -0.8}};
    for (int kind : {0, 1})
        for (const double *dir : dirs) {
            double depth[8];
            for (int i = 0; i < 8; i++) depth[i] = 200 * pow(3, i);
            double got[8];
            td_growth_lanes(buffer.get(), m, c.N, dir, kind, depth, 8, got, 12000, c.pst, c.pex, 1, c.Kr);
            int stable = 0;
            for (int i = 0; i < 8; i++) {
                double alone = td_growth(m, c.N, dir, kind, depth[i], 12000, c.pst, c.pex, 1, c.Kr);
                EXPECT_EQ(got[i], alone) << "kind " << kind << ", feed " << dir[0] << " " << dir[1] << ", depth "
                                         << depth[i];
                stable += alone < 1;
            }
            EXPECT_GT(stable, 0) << kind << " " << dir[0] << " " << dir[1];
            EXPECT_LT(stable, 8) << kind << " " << dir[0] << " " << dir[1];
        }
}

namespace {

// The continuous search one depth at a time: the bracket from the hint (or from none), then
// eleven halvings.
double plain_limit(const chatter_model_t &m, const cut_t &c, int kind, double hint)
{
    auto stable = [&](double d) { return td_growth(m, c.N, X, kind, d, 12000, c.pst, c.pex, 1, c.Kr, true) < 1; };
    const double top = 400000;
    double lo = 0, hi = top;
    if (hint > 0 && std::isfinite(hint) && 4 * hint < top) {
        if (stable(2 * hint)) {
            lo = 2 * hint, hi = 4 * hint;
            while (stable(hi)) {
                if (hi >= top) return INFINITY;
                lo = hi, hi = fmin(2 * hi, top);
            }
        } else {
            hi = 2 * hint, lo = hint / 2;
            while (!stable(lo)) {
                hi = lo, lo = lo / 2;
                if (lo <= 1e-9 * hint) return 0;
            }
        }
    } else {
        if (stable(top)) return INFINITY;
        for (int k = 0; k < 39 && lo == 0; k++) {
            double d = 200000 / pow(2, k);
            if (stable(d)) lo = d;
            else hi = d;
        }
        if (lo == 0) return 0;
    }
    for (int i = 0; i < 11; i++) {
        double mid = 0.5 * (lo + hi);
        if (stable(mid)) lo = mid;
        else hi = mid;
    }
    return lo;
}

// The lattice search of width 1 one depth at a time: i0 and 64 either side, stepping out by 128,
// 256, ..., then halving the index bracket.
double plain_lattice(const chatter_model_t &m, const cut_t &c, double hint)
{
    const double *d = lattice();
    auto stable = [&](int i) { return td_growth(m, c.N, X, 2, d[i], 12000, c.pst, c.pex, 1, c.Kr, true) < 1; };
    int i0 = hint <= 0 || !std::isfinite(hint) ? LATTICE - 1
             : hint <= 0.01                    ? 0
                                               : (int)fmin(floor(log(hint / 0.01) / log(1.004)), LATTICE - 1);
    int X = -1, U = LATTICE;
    for (int i : {i0, i0 - 64, i0 + 64}) {
        if (i < 0 || i >= LATTICE) continue;
        if (stable(i)) X = std::max(X, i);
        else U = std::min(U, i);
    }
    if (X >= 0 && U < LATTICE && X > U) U = LATTICE;
    if (X < 0) {
        for (int step = 128, at = U; X < 0; step *= 2) {
            at = std::max(at - step, 0);
            if (stable(at)) X = at;
            else if (at == 0) return 0;
            else U = at;
        }
    } else if (U == LATTICE) {
        for (int step = 128, at = X; U == LATTICE; step *= 2) {
            at = std::min(at + step, LATTICE - 1);
            if (!stable(at)) U = at;
            else if (at == LATTICE - 1) return INFINITY;
            else X = at;
        }
    }
    while (U - X > 1) {
        int mid = U - X == 2 ? X + 1 : X + (U - X) / 2;
        if (stable(mid)) X = mid;
        else U = mid;
    }
    return d[X];
}

}   // namespace

// The searches try the depths further out together with the first ones, the bisection several
// levels a round (deeper when spread over threads, and from a near hint its first levels with
// the bracket), and the lattice search three rounds of its halving at once; from hints near and
// far and from none they end where the search one depth at a time does.
TEST(ChatterTd, SearchesFromFarHintsEndAsOneDepthAtATime)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    struct {
        int width, spread;
    } ways[] = {{0, 1}, {1, 1}, {0, 2}, {0, 4}, {0, 8}};
    for (int kind : {0, 1})
        for (double hint : {-1.0, 1e-6, 9e4, 0.7 * plain_limit(m, c, kind, -1)}) {
            double want = plain_limit(m, c, kind, hint);
            for (auto w : ways)
                EXPECT_EQ(td_limit(m, c.N, X, kind, 12000, c.pst, c.pex, c.Kr, hint, w.width, w.spread), want)
                    << "kind " << kind << ", hint " << hint << ", width " << w.width << ", spread " << w.spread;
        }
    for (double hint : {0.005, 40.0, 2e5})
        EXPECT_EQ(td_limit_lat(m, c.N, X, 12000, c.pst, c.pex, c.Kr, hint, 1), plain_lattice(m, c, hint)) << hint;
}

// Spread over the pool, a search from no hint tries the bracket of the last alike search first,
// with the first levels of its bisection there and, given room, in the brackets beside it; right
// or wrong, it ends where it ends alone. The limit at 25,000 rpm lies one halving above those at
// 12,000 and 5,000 rpm.
TEST(ChatterTd, SearchesFromNoHintEndAsAloneWhateverTheyTryFirst)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    const double speeds[] = {12000, 25000, 12000, 5000, 25000};
    double alone[5];
    for (int i = 0; i < 5; i++) alone[i] = td_limit(m, c.N, X, 0, speeds[i], c.pst, c.pex, c.Kr, INFINITY, 1);
    for (int spread : {2, 4, 7, 8})
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(td_limit(m, c.N, X, 0, speeds[i], c.pst, c.pex, c.Kr, INFINITY, 0, spread), alone[i])
                << speeds[i] << " rpm, spread " << spread;
}

// A round spread over the pool walks its tree only as far as the depths some thread took early;
// with every round cut short at its first eight, searches still end where they end alone.
TEST(ChatterTd, SearchesEndAsAloneWhenLateDepthsAreLeftOut)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    const double speeds[] = {12000, 25000, 12000, 5000};
    for (int kind : {0, 1})
        for (double hint : {(double)INFINITY, 9e4, 3000.0})
            for (double rpm : speeds) {
                double alone = td_limit(m, c.N, X, kind, rpm, c.pst, c.pex, c.Kr, hint, 1);
                td_leave_out_late(true);
                double spread = td_limit(m, c.N, X, kind, rpm, c.pst, c.pex, c.Kr, hint, 0, 8);
                td_leave_out_late(false);
                EXPECT_EQ(spread, alone) << "kind " << kind << ", hint " << hint << ", rpm " << rpm;
            }
}

TEST(ChatterTd, LatticeAnswersAreLatticeDepths)
{
    const double *d = lattice();
    EXPECT_EQ(d[0], 0.01);
    EXPECT_NEAR(d[LATTICE - 1] / (0.01 * pow(1.004, LATTICE - 1)), 1, 1e-12);
    chatter_model_t m = kr5_bent();
    cut_t c;
    int inside = 0;
    for (double hint : {-1.0, 0.005, 50.0}) {
        double a = td_limit_lat(m, c.N, X, 24000, c.pst, c.pex, c.Kr, hint, 1);
        inside += std::binary_search(d, d + LATTICE, a);
        EXPECT_TRUE(a == 0 || a == INFINITY || std::binary_search(d, d + LATTICE, a)) << hint << " " << a;
        EXPECT_EQ(td_limit_lat(m, c.N, X, 24000, c.pst, c.pex, c.Kr, hint, 3), a) << hint;
    }
    EXPECT_EQ(inside, 3);
    idle_cut idle;
    EXPECT_EQ(td_limit_lat(m, c.N, X, 12000, idle.pst, idle.pex, c.Kr, 1, 2), INFINITY);
}

TEST(ChatterTd, StableAtTheTopIsUnlimited)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    idle_cut idle;
    EXPECT_EQ(td_limit(m, c.N, X, 0, 12000, idle.pst, idle.pex, c.Kr, INFINITY), INFINITY);
    EXPECT_EQ(chatter_td_limit(&m, c.N, X, 12000, idle.pst, idle.pex, c.Kt, c.Kr), INFINITY);
    EXPECT_EQ(chatter_td_limit(&m, c.N, X, 12000, c.pst, c.pex, 0, c.Kr), INFINITY);
    EXPECT_EQ(chatter_td_limit(&m, c.N, X, 12000, c.pst, c.pex, -700, c.Kr), INFINITY);
}

TEST(ChatterTd, MemoAnswersBeforeTheCache)
{
    TempDir dir;
    ASSERT_TRUE(chatter_disk_open((dir / "depths.bin").c_str()));
    chatter_model_t m = kr5_model();
    cut_t c;
    idle_cut idle;
    auto t = std::make_unique<lobe_table_t>();
    *t = {};
    t->key.v[0] = 99;
    for (float &v : t->lim) v = INFINITY;
    int records;
    uint64_t hits, misses;
    EXPECT_EQ(td_at(t.get(), m, c.N, X, 0, 550, 12000, idle.pst, idle.pex, c.Kr), INFINITY);
    chatter_disk_stats(&records, &hits, &misses, nullptr);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(misses, 1u);
    EXPECT_EQ(td_at(t.get(), m, c.N, X, 0, 550, 12000, idle.pst, idle.pex, c.Kr), INFINITY);
    chatter_disk_stats(&records, &hits, &misses, nullptr);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(hits, 0u);
    EXPECT_EQ(misses, 1u);
    EXPECT_EQ(t->memo_count, 1);
    // A fresh table (its memo empty) finds the result in the cache.
    auto u = std::make_unique<lobe_table_t>(*t);
    u->memo_count = 0;
    EXPECT_EQ(td_at(u.get(), m, c.N, X, 0, 550, 12000, idle.pst, idle.pex, c.Kr), INFINITY);
    chatter_disk_stats(&records, &hits, &misses, nullptr);
    EXPECT_EQ(hits, 1u);
    chatter_disk_close();
}

// Searches noted in a dry pass and run side by side leave the memo and the depth cache as the
// same calls one by one would: the same speeds in the same slots with the same limits.
TEST(ChatterTd, BatchedSearchesRememberAsOneByOne)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    const double speeds[] = {10000, 12000, 14000, 12000, 16000};
    for (int kind : {1, 2}) {
        TempDir dir;
        lobe_table_t *tables[2];
        auto one = std::make_unique<lobe_table_t>(), side = std::make_unique<lobe_table_t>();
        tables[0] = one.get(), tables[1] = side.get();
        int records[2];
        uint64_t hits[2], misses[2];
        for (int b = 0; b < 2; b++) {
            ASSERT_TRUE(chatter_disk_open((dir / (b ? "side.bin" : "one.bin")).c_str()));
            *tables[b] = {};
            tables[b]->key.v[0] = 7 + kind;
            for (float &v : tables[b]->lim) v = 3000;
            if (b) td_batch_begin();
            for (double rpm : speeds) td_at(tables[b], m, c.N, X, kind, 500, rpm, c.pst, c.pex, c.Kr);
            if (b) td_batch_end();
            chatter_disk_stats(&records[b], &hits[b], &misses[b], nullptr);
            chatter_disk_close();
        }
        EXPECT_EQ(side->memo_count, one->memo_count) << kind;
        EXPECT_EQ(one->memo_count, 4) << kind;
        for (int i = 0; i < one->memo_count; i++) {
            EXPECT_EQ(side->memo_rpm[i], one->memo_rpm[i]) << kind << " slot " << i;
            EXPECT_EQ(side->memo_value[i], one->memo_value[i]) << kind << " slot " << i;
        }
        EXPECT_EQ(records[1], records[0]) << kind;
        EXPECT_EQ(misses[1], misses[0]) << kind;
        EXPECT_EQ(hits[1], hits[0]) << kind;
    }
}

// A batch of two searches, one with a hint and one from the top, and a batch of one spread over the
// pool: each ends where it ends alone.
TEST(ChatterTd, BatchedSearchesEndAsAlone)
{
    chatter_model_t m = kr5_bent();
    cut_t c;
    for (int kind : {0, 1}) {
        auto table = std::make_unique<lobe_table_t>();
        *table = {};
        table->key.v[0] = 20 + kind;
        for (float &v : table->lim) v = 3000;
        table->lim[600] = INFINITY;   // no hint: the search starts from the top
        td_batch_begin();
        td_at(table.get(), m, c.N, X, kind, 500, 12000, c.pst, c.pex, c.Kr);
        td_at(table.get(), m, c.N, X, kind, 600, 14000, c.pst, c.pex, c.Kr);
        td_batch_end();
        td_batch_begin();   // alone in its batch: spread over the pool
        td_at(table.get(), m, c.N, X, kind, 600, 16000, c.pst, c.pex, c.Kr);
        td_batch_end();
        ASSERT_EQ(table->memo_count, 3) << kind;
        EXPECT_EQ(table->memo_value[0], td_limit(m, c.N, X, kind, 12000, c.pst, c.pex, c.Kr, 3000, 1)) << kind;
        EXPECT_EQ(table->memo_value[1], td_limit(m, c.N, X, kind, 14000, c.pst, c.pex, c.Kr, INFINITY, 1)) << kind;
        EXPECT_GT(table->memo_value[1], 0) << kind;
        EXPECT_EQ(table->memo_value[2], td_limit(m, c.N, X, kind, 16000, c.pst, c.pex, c.Kr, INFINITY, 1)) << kind;
    }
    // A cut's search from the top beside its bending mode's lattice search, as one chunk asks them.
    auto cut = std::make_unique<lobe_table_t>(), bend = std::make_unique<lobe_table_t>();
    *cut = {}, *bend = {};
    cut->key.v[0] = 30, bend->key.v[0] = 31;
    for (float &v : cut->lim) v = INFINITY;
    for (float &v : bend->lim) v = 3000;
    td_batch_begin();
    td_at(cut.get(), m, c.N, X, 1, 600, 14000, c.pst, c.pex, c.Kr);
    td_at(bend.get(), m, c.N, X, 2, 600, 14000, c.pst, c.pex, c.Kr);
    td_batch_end();
    ASSERT_EQ(cut->memo_count, 1);
    ASSERT_EQ(bend->memo_count, 1);
    EXPECT_EQ(cut->memo_value[0], td_limit(m, c.N, X, 1, 14000, c.pst, c.pex, c.Kr, INFINITY, 1));
    EXPECT_EQ(bend->memo_value[0], td_limit_lat(m, c.N, X, 14000, c.pst, c.pex, c.Kr, 3000, td_width(pool_threads())));
}

TEST(ChatterTd, SixtyFifthSpeedTakesTheFirstSlot)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    idle_cut idle;
    auto t = std::make_unique<lobe_table_t>();
    *t = {};
    for (float &v : t->lim) v = INFINITY;
    for (int i = 0; i < 65; i++) td_at(t.get(), m, c.N, X, 0, BINS, 30200 + 200.0 * i, idle.pst, idle.pex, c.Kr);
    EXPECT_EQ(t->memo_count, 65);
    EXPECT_EQ(t->memo_rpm[0], 30200 + 200.0 * 64);
    EXPECT_EQ(t->memo_rpm[1], 30400);
}
