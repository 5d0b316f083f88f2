// Out of memory: every allocation of each operation fails in turn; the call reports it, and what
// was built stays valid and freeable (LeakSanitizer checks the frees) or is left unchanged.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_path.h"
#include "cam_fail_alloc.h"

namespace {

// A closed path of n vertices, with arcs on every third.
void oom_path(cam_path_t *p, int n)
{
    cam_path_init(p);
    for (int i = 0; i < n; i++) cam_path_add(p, 10 * cos(i * 6.28 / n), 10 * sin(i * 6.28 / n), i % 3 == 0 ? 0.2 : 0);
    p->closed = 1;
}

bool oom_same(const cam_path_t &a, const cam_path_t &b)
{
    return a.n == b.n && a.closed == b.closed && a.tag == b.tag &&
           memcmp(a.v, b.v, sizeof(double[3]) * (size_t)a.n) == 0;
}

// Runs `op` with its kth allocation failing, for k = 1, 2, ... until it makes no kth allocation;
// `op` gets k and says what it found wrong ("" when nothing). Returns how many failures it saw.
int each_failure(const char *what, const std::function<std::string(int)> &op)
{
    int k = 1;
    for (; k < 100; k++) {
        std::string wrong = op(k);
        EXPECT_EQ(wrong, "") << what << " with allocation " << k << " failing";
        if (cam_fail_seen() < k) break;   // the call made fewer allocations: none failed
    }
    EXPECT_LT(k, 100) << what;
    return k - 1;
}

}  // namespace

TEST(CamOom, RecordsReportAndStayValid)
{
    int failures = each_failure("path add", [](int k) -> std::string {
        cam_path_t p;
        oom_path(&p, 16);   // full: the next add grows the array
        cam_path_t before;
        cam_path_copy(&before, &p);
        cam_fail_nth(k);
        int ok = cam_path_add(&p, 1, 2, 3);
        cam_fail_nth(0);
        std::string wrong;
        if (cam_fail_seen() >= k) {
            if (ok || !oom_same(p, before)) wrong = "path changed or reported success";
        } else if (!ok || p.n != 17) {
            wrong = "no vertex added";
        }
        cam_path_free(&p);
        cam_path_free(&before);
        return wrong;
    });
    EXPECT_EQ(failures, 1);

    failures = each_failure("path copy", [](int k) -> std::string {
        cam_path_t src, dst;
        oom_path(&src, 5);
        src.tag = 3;
        cam_fail_nth(k);
        int ok = cam_path_copy(&dst, &src);
        cam_fail_nth(0);
        std::string wrong;
        if (cam_fail_seen() >= k && (ok || dst.n != 0 || dst.v)) wrong = "a failed copy is not empty";
        if (cam_fail_seen() < k && (!ok || !oom_same(src, dst))) wrong = "the copy differs";
        cam_path_free(&src);
        cam_path_free(&dst);
        return wrong;
    });
    EXPECT_EQ(failures, 1);

    failures = each_failure("paths add", [](int k) -> std::string {
        cam_paths_t set;
        cam_paths_init(&set);
        for (int i = 0; i < 8; i++) cam_path_add(cam_paths_add(&set), i, i, 0);
        cam_fail_nth(k);
        cam_path_t *added = cam_paths_add(&set);
        cam_fail_nth(0);
        std::string wrong;
        if (cam_fail_seen() >= k && (added || set.n != 8 || set.p[7].v[0][0] != 7)) wrong = "set changed";
        if (cam_fail_seen() < k && (!added || set.n != 9)) wrong = "no path added";
        cam_paths_free(&set);
        return wrong;
    });
    EXPECT_EQ(failures, 1);

    // Appending three paths onto seven: the set's array grows once, and each copy allocates.
    failures = each_failure("paths append", [](int k) -> std::string {
        cam_paths_t dst, src;
        cam_paths_init(&dst);
        cam_paths_init(&src);
        for (int i = 0; i < 7; i++) cam_path_add(cam_paths_add(&dst), i, i, 0);
        for (int i = 0; i < 3; i++) {
            oom_path(cam_paths_add(&src), 4 + i);
            src.p[i].tag = i - 1;
        }
        cam_fail_nth(k);
        int ok = cam_paths_append(&dst, &src);
        cam_fail_nth(0);
        std::string wrong;
        if ((cam_fail_seen() >= k) == (ok == 1)) wrong = "wrong result";
        for (int i = 7; i < dst.n; i++) {
            cam_path_t want;
            cam_path_copy(&want, &src.p[i - 7]);
            if (want.tag >= 0) want.tag += 7;
            if (!oom_same(dst.p[i], want)) wrong += " copy " + std::to_string(i) + " is not whole";
            cam_path_free(&want);
        }
        if (ok && dst.n != 10) wrong += " not all appended";
        cam_paths_free(&dst);
        cam_paths_free(&src);
        return wrong;
    });
    EXPECT_EQ(failures, 4);
}

TEST(CamOom, PointsReportAndFreeWhatTheyHeld)
{
    // A full circle of two vertices flattened finely: the first array and then its growth fail.
    int failures = each_failure("path points", [](int k) -> std::string {
        cam_path_t p;
        cam_path_init(&p);
        cam_path_add(&p, -10, 0, 1);
        cam_path_add(&p, 10, 0, 1);
        p.closed = 1;
        int n = -1;
        cam_fail_nth(k);
        double(*pts)[2] = cam_path_points(&p, &n, 0.001);
        cam_fail_nth(0);
        std::string wrong;
        if (cam_fail_seen() >= k && (pts || n != 0)) wrong = "a failure returned points";
        if (cam_fail_seen() < k && (!pts || n != 2 * cam_arc_steps(10, M_PI, 0.001))) wrong = "points missing";
        free(pts);
        cam_path_free(&p);
        return wrong;
    });
    EXPECT_GE(failures, 2);
}

TEST(CamOom, InPlaceChangesLeaveThePathAsItWas)
{
    struct {
        const char *what;
        int n;
        bool changes;   // whether the path changes when nothing fails
        std::function<int(cam_path_t *)> op;   // 0 when the operation reports a failure
    } cases[] = {
        {"reverse", 10, true, [](cam_path_t *p) { cam_path_reverse(p); return 1; }},
        {"rotate", 10, true, [](cam_path_t *p) { cam_path_rotate(p, 4); return 1; }},
        {"clean past the stack", 300, true, [](cam_path_t *p) { cam_path_clean(p, 0.5); return 1; }},
        {"fit arcs", 16, false, [](cam_path_t *p) { return cam_path_fit_arcs(p, 0.01); }},
    };
    for (auto &c : cases) {
        int failures = each_failure(c.what, [&](int k) -> std::string {
            cam_path_t p, before;
            oom_path(&p, c.n);
            cam_path_copy(&before, &p);
            cam_fail_nth(k);
            int ok = c.op(&p);
            cam_fail_nth(0);
            bool failed = cam_fail_seen() >= k;
            std::string wrong;
            if (failed && !oom_same(p, before)) wrong = "changed";
            if (!failed && c.changes && oom_same(p, before)) wrong = "nothing done";
            if (failed && !c.changes && ok) wrong += " reported success";
            cam_path_free(&p);
            cam_path_free(&before);
            return wrong;
        });
        EXPECT_EQ(failures, 1) << c.what;
    }
}

// A stretch flattens the arcs; when that fails the call says so and the path can still be freed.
TEST(CamOom, TransformThatCannotFlattenReports)
{
    const double stretch[6] = {2, 0, 0, 1, 0, 0};
    int failures = each_failure("transform", [&](int k) -> std::string {
        cam_paths_t set;
        cam_paths_init(&set);
        oom_path(cam_paths_add(&set), 12);
        cam_fail_nth(k);
        int ok = cam_paths_transform(&set, stretch, 0.01);
        cam_fail_nth(0);
        std::string wrong;
        if ((cam_fail_seen() >= k) == (ok == 1)) wrong = "wrong result";
        if (set.p[0].n > set.p[0].cap) wrong += " count past the array";
        cam_paths_free(&set);
        return wrong;
    });
    EXPECT_GE(failures, 2);
}
