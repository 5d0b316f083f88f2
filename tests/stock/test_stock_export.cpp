// The workpiece's STL and PNG exports: closed meshes in three frames, merged flat faces, the
// stacked boxes of a workpiece with voids, the height map and the deviation map.
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "foundation/cam_zip.h"
#include "foundation/img.h"
#include "stock/stock_cut.h"
#include "stock_util.h"
#include "test_files.h"
#include "../foundation/test_util.h"

namespace {

using point = std::array<float, 3>;

struct stl_file {
    std::string header;
    uint32_t count = 0;
    std::vector<std::array<point, 3>> tris;
    std::vector<point> normals;
};

stl_file read_stl(const std::string &path)
{
    stl_file s;
    std::string b = slurp(path);
    if (b.size() < 84) return s;
    s.header = std::string(b.data(), strnlen(b.data(), 80));
    memcpy(&s.count, &b[80], 4);
    for (size_t at = 84; at + 50 <= b.size(); at += 50) {
        float v[12];
        memcpy(v, &b[at], 48);
        s.normals.push_back({v[0], v[1], v[2]});
        s.tris.push_back({point{v[3], v[4], v[5]}, point{v[6], v[7], v[8]}, point{v[9], v[10], v[11]}});
    }
    return s;
}

// Every directed edge has its reverse as often as itself: the mesh is closed and consistently
// turned.
int unmatched_edges(const stl_file &s)
{
    std::map<std::pair<point, point>, int> edges;
    for (auto &t : s.tris)
        for (int k = 0; k < 3; k++) edges[{t[k], t[(k + 1) % 3]}]++;
    int bad = 0;
    for (auto &e : edges) {
        auto back = edges.find({e.first.second, e.first.first});
        if (back == edges.end() || back->second != e.second) bad++;
    }
    return bad;
}

// Triangles lying flat at height z with their normal along dir (+1 up, -1 down).
int flat_at(const stl_file &s, float z, int dir)
{
    int n = 0;
    for (size_t k = 0; k < s.tris.size(); k++) {
        auto &t = s.tris[k];
        if (t[0][2] == z && t[1][2] == z && t[2][2] == z && s.normals[k][2] == (float)dir) n++;
    }
    return n;
}

uint32_t be32(const std::string &b, size_t at)
{
    return (uint32_t)(uint8_t)b[at] << 24 | (uint32_t)(uint8_t)b[at + 1] << 16 | (uint32_t)(uint8_t)b[at + 2] << 8 |
           (uint8_t)b[at + 3];
}

struct png_file {
    bool ok = false;
    std::string why;
    uint32_t w = 0, h = 0;
    int depth = 0, colour = 0;
    std::vector<uint8_t> rows;   // filtered rows, as stored
};

// Reads the PNG as a decoder would: every chunk's CRC, the zlib stream and its Adler-32.
png_file read_png(const std::string &path)
{
    png_file p;
    std::string b = slurp(path);
    if (b.size() < 8 || b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8)) return p.why = "no signature", p;
    std::string idat;
    for (size_t at = 8; at + 12 <= b.size();) {
        uint32_t n = be32(b, at);
        std::string type = b.substr(at + 4, 4);
        if (at + 12 + n > b.size()) return p.why = "chunk beyond the file", p;
        if (cam_crc32((const uint8_t *)&b[at + 4], n + 4) != be32(b, at + 8 + n)) return p.why = "CRC of " + type, p;
        if (type == "IHDR") p.w = be32(b, at + 8), p.h = be32(b, at + 12), p.depth = (uint8_t)b[at + 16], p.colour = (uint8_t)b[at + 17];
        if (type == "IDAT") idat += b.substr(at + 8, n);
        at += 12 + n;
    }
    size_t bpp = p.colour == 2 ? 3 : 2;
    size_t raw = (1 + bpp * p.w) * p.h;
    p.rows.resize(raw);
    char msg[200];
    if (idat.size() < 6 || !cam_inflate((const uint8_t *)idat.data() + 2, idat.size() - 6, p.rows.data(), raw, msg, sizeof msg))
        return p.why = "inflate", p;
    if (img_adler32(p.rows.data(), raw) != be32(idat, idat.size() - 4)) return p.why = "Adler-32", p;
    p.ok = true;
    return p;
}

// Lowers the tops of cells i0..i1 x j0..j1 to z.
void cut(int i0, int i1, int j0, int j1, double z)
{
    for (int j = j0; j <= j1; j++)
        for (int i = i0; i <= i1; i++) cell_cut(i, j, z);
}

class StockExport : public StockBlankTest {
protected:
    stl_file stl(const char *name, int frame = 0, double cell = 0, const double *origin = nullptr, long *count = nullptr)
    {
        std::string path = dir / name;
        long n = stock_export_stl(path.c_str(), frame, origin, true, cell);
        EXPECT_GE(n, 0);
        if (count) *count = n;
        stl_file s = read_stl(path);
        EXPECT_EQ(s.count, (uint32_t)n);
        EXPECT_EQ(s.tris.size(), (size_t)n);
        return s;
    }
};

TEST_F(StockExport, AnUncutBlockIsAClosedBox)
{
    place(10, 6, 5, 1, {100, 50, 0, -20});
    stl_file s = stl("box.stl");
    EXPECT_EQ(s.header, "KR-5 twin workpiece, 1 mm cells, machine mm");
    // One fan each for top and bottom (2 (n + m) triangles), two triangles per outline side.
    EXPECT_EQ(flat_at(s, -15, 1), 32);
    EXPECT_EQ(flat_at(s, -20, -1), 32);
    EXPECT_EQ(s.tris.size(), 32u + 32 + 2 * 2 * (10 + 6));
    EXPECT_EQ(unmatched_edges(s), 0);
    for (auto &t : s.tris)
        for (auto &p : t) {
            EXPECT_TRUE(p[0] >= 95 && p[0] <= 105 && p[1] >= 47 && p[1] <= 53) << p[0] << " " << p[1];
        }
}

TEST_F(StockExport, EveryCutShapeGivesAClosedMesh)
{
    struct Case {
        const char *name;
        void (*shape)(void);
    } cases[] = {
        {"pocket", [] { cut(5, 12, 4, 9, 3); }},
        {"stepped pocket", [] { cut(2, 15, 2, 10, 4), cut(5, 8, 4, 6, 1.5); }},
        {"pocket to the side", [] { cut(0, 6, 3, 8, 2); }},
        {"slot", [] { cut(9, 9, 0, 11, 2.5); }},
        {"through", [] { cut(3, 5, 3, 5, 0); }},
        {"corner to corner", [] {   // two cells left, touching at a corner
             for (int j = 0; j < 12; j++)
                 for (int i = 0; i < 20; i++)
                     if (!(i == j && i < 2)) cell_cut(i, j, 0);
         }},
        {"T-slot", [] {
             cut(9, 10, 0, 11, 3);
             for (int j = 0; j <= 11; j++)
                 for (int i = 7; i <= 12; i++)
                     if (i < 9 || i > 10) cell_remove(i, j, 1, 2);
                     else cell_cut(i, j, 1);
         }},
    };
    for (auto &c : cases) {
        place(20, 12, 5, 1);
        c.shape();
        stl_file s = stl("cut.stl");
        EXPECT_GT(s.tris.size(), 0u) << c.name;
        EXPECT_EQ(unmatched_edges(s), 0) << c.name;
    }
    EXPECT_GT(stock_gap_cells(), 0);   // the T-slot's undercut left voids: boxes were stacked
    // A round blank: walls along a stepped outline, cells without material around it.
    setup_spec_t round = blank_of(STOCK_KIND_CYLINDER, 10, 5);
    stock_pose_t pose = {20, 30, 0.3, -10};
    ASSERT_TRUE(stock_place(&round, &pose, nullptr, msg, sizeof msg, 0.5)) << msg;
    cut(4, 12, 9, 11, 2);
    stl_file s = stl("round.stl");
    EXPECT_GT(s.tris.size(), 100u);
    EXPECT_EQ(unmatched_edges(s), 0);
}

TEST_F(StockExport, FlatFloorsMergeOnlyWhereAFanIsCheaper)
{
    place(20, 12, 5, 1);
    cut(9, 9, 2, 9, 2);    // a slot one cell wide
    cut(2, 5, 2, 5, 3);    // a 4 x 4 pocket
    stl_file s = stl("floors.stl");
    EXPECT_EQ(flat_at(s, 2, 1), 2 * 8);           // cell by cell
    EXPECT_EQ(flat_at(s, 3, 1), 2 * (4 + 4));     // one fan
    EXPECT_EQ(unmatched_edges(s), 0);
}

TEST_F(StockExport, CellsAndFrames)
{
    place(10, 6, 5, 0.5, {100, 50, M_PI / 2, -20});
    stl_file fine = stl("fine.stl", 0, 0.01);
    EXPECT_EQ(fine.header, "KR-5 twin workpiece, 0.5 mm cells, machine mm");
    stl_file odd = stl("odd.stl", 5, 0.1);
    EXPECT_EQ(odd.header, "KR-5 twin workpiece, 0.5 mm cells, machine mm");
    EXPECT_EQ(odd.tris, fine.tris);

    double zero[3] = {100, 50, -15};
    stl_file program = stl("program.stl", 1, 0.1, zero);
    EXPECT_EQ(program.header, "KR-5 twin workpiece, 0.5 mm cells, program mm (the work offset's zero)");
    stl_file blank = stl("blank.stl", 2, 1);
    EXPECT_EQ(blank.header, "KR-5 twin workpiece, 1 mm cells, blank mm (its corner)");
    auto extent = [](const stl_file &s, int axis, float *lo, float *hi) {
        *lo = INFINITY, *hi = -INFINITY;
        for (auto &t : s.tris)
            for (auto &p : t) *lo = fminf(*lo, p[axis]), *hi = fmaxf(*hi, p[axis]);
    };
    struct {
        const stl_file *s;
        int axis;
        float lo, hi;
    } want[] = {
        {&fine, 0, 97, 103}, {&fine, 1, 45, 55}, {&fine, 2, -20, -15},        // turned a quarter
        {&program, 0, -3, 3}, {&program, 1, -5, 5}, {&program, 2, -5, 0},
        {&blank, 0, 0, 10},  {&blank, 1, 0, 6},   {&blank, 2, 0, 5},
    };
    for (auto &w : want) {
        float lo, hi;
        extent(*w.s, w.axis, &lo, &hi);
        EXPECT_NEAR(lo, w.lo, 1e-4) << w.s->header << " axis " << w.axis;
        EXPECT_NEAR(hi, w.hi, 1e-4) << w.s->header << " axis " << w.axis;
    }
}

TEST_F(StockExport, AGridOverhangingTheBlankEndsOnItsEdge)
{
    place(10.5, 6, 5, 0.5);
    stl_file s = stl("over.stl", 2, 2);   // 6 columns of 2 mm over 10.5 mm
    float hi = 0;
    for (auto &t : s.tris)
        for (auto &p : t) hi = fmaxf(hi, p[0]);
    EXPECT_FLOAT_EQ(hi, 10.5f);
    EXPECT_EQ(unmatched_edges(s), 0);
}

TEST_F(StockExport, FailedWritesLeaveNothingBehind)
{
    std::string nowhere = dir / "no-such-folder/out";
    EXPECT_EQ(stock_export_stl("x.stl", 0, nullptr, true, 0.1), -1);   // no workpiece
    EXPECT_FALSE(stock_write_png("x.png", 0.1, 0.02));
    place(10, 6, 5, 1);
    EXPECT_EQ(stock_export_stl((nowhere + ".stl").c_str(), 0, nullptr, true, 0.1), -1);
    EXPECT_FALSE(stock_write_stl((nowhere + ".stl").c_str(), 0.1));
    EXPECT_FALSE(stock_write_png((nowhere + ".png").c_str(), 0.1, 0.02));
    // A file size limit cuts the writes short: every write is checked and nothing is left.
    std::string short_stl = dir / "short.stl", short_png = dir / "short.png";
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    long n = stock_export_stl(short_stl.c_str(), 0, nullptr, true, 0.1);
    bool png = stock_write_png(short_png.c_str(), 0.1, 0.02);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(n, -1);
    EXPECT_FALSE(png);
    for (const std::string &p : {short_stl, short_png, short_stl + ".tmp", short_png + ".tmp"})
        EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
    std::string ok = dir / "ok.png";
    EXPECT_TRUE(stock_write_png(ok.c_str(), 0.1, 0.02));
    EXPECT_NE(access((ok + ".tmp").c_str(), F_OK), 0);
}

TEST_F(StockExport, HeightMapOfAnUncutBlank)
{
    place(40, 30, 5, 0.1);
    cut(0, 0, 299, 299, 2.5);   // the far left corner, half way down
    std::string path = dir / "top.png";
    ASSERT_TRUE(stock_write_png(path.c_str(), 0.1, 0.02));
    png_file p = read_png(path);
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_EQ(p.w, 400u);
    EXPECT_EQ(p.h, 300u);
    EXPECT_EQ(p.depth, 16);
    EXPECT_EQ(p.colour, 0);
    size_t row = 1 + 2 * p.w, full = 0;
    for (uint32_t r = 0; r < p.h; r++)
        for (uint32_t i = 0; i < p.w; i++) {
            const uint8_t *px = &p.rows[r * row + 1 + 2 * i];
            full += px[0] == 0xff && px[1] == 0xff;
        }
    EXPECT_EQ(full, 400u * 300 - 1);
    EXPECT_EQ(p.rows[1] << 8 | p.rows[2], 32768);   // row 0, column 0: the cut cell at the far edge
}

TEST_F(StockExport, DeviationMap)
{
    place(20, 20, 10, 0.5);
    // The part: a flat top at 9.5 mm over x, y 2 .. 18 (machine = blank frame offset by 10).
    std::vector<tri> top = {{{-8, -8, 9.5f, 8, -8, 9.5f, 8, 8, 9.5f}}, {{-8, -8, 9.5f, 8, 8, 9.5f, -8, 8, 9.5f}}};
    std::string part = dir / "part.stl";
    write_binary_stl(part, top, "part", 2);
    double o[3] = {0, 0, 0};
    ASSERT_TRUE(stock_load_part(part.c_str(), o, msg, sizeof msg)) << msg;
    cut(10, 30, 10, 30, 9.5);   // at the part's height inside the walls
    std::string path = dir / "dev.png";
    ASSERT_TRUE(stock_export_png(path.c_str(), true, 0.5, 0.5));   // uncut material is exactly 0.5 over
    png_file p = read_png(path);
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_EQ(p.depth, 8);
    EXPECT_EQ(p.colour, 2);
    auto rgb = [&](int i, int j) {
        const uint8_t *px = &p.rows[(p.h - 1 - j) * (1 + 3 * p.w) + 1 + 3 * i];
        return std::array<int, 3>{px[0], px[1], px[2]};
    };
    EXPECT_EQ(rgb(0, 0), (std::array<int, 3>{90, 90, 90}));       // off the part
    EXPECT_EQ(rgb(20, 20), (std::array<int, 3>{60, 170, 80}));    // cut to the part
    EXPECT_EQ(rgb(6, 20), (std::array<int, 3>{60, 170, 80}));     // left at the tolerance
    ASSERT_TRUE(stock_export_png(path.c_str(), true, 0.5, 0.1));
    p = read_png(path);
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_EQ(rgb(6, 20), (std::array<int, 3>{(int)(140 * 0.96), (int)(170 * 0.96), 255}));   // material left
}

} // namespace
