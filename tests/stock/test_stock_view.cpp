// Workpiece views: the view grid kept current from the tiles, detail windows, and the browser's
// "stock" message as JSON and as a binary record.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "stock/stock_cut.h"
#include "stock_util.h"
#include "test_files.h"

namespace {

// Decodes standard base64, six bits per character, emitting a byte once eight bits are waiting.
// Only the low bits of acc are used, so its older bits can shift out. Characters outside the
// alphabet, such as padding, are skipped. A NUL is tested first, because strchr would match the
// alphabet's terminator.
std::vector<uint8_t> unbase64(const std::string &s)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const char *A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char *at = c ? strchr(A, c) : nullptr;
        if (!at) continue;   // padding
        acc = acc << 6 | (uint32_t)(at - A), bits += 6;
        if (bits >= 8) out.push_back((uint8_t)(acc >> (bits - 8))), bits -= 8;
    }
    return out;
}

// One block of the message: its corner i, j and size w x h in view cells, with each plane's
// decoded bytes under its key.
struct block {
    int i, j, w, h;
    std::map<std::string, std::vector<uint8_t>> planes;
};

// The blocks of a "stock" message, each with its planes decoded.
std::vector<block> blocks_of(const std::string &json)
{
    // Every object that opens with "i" is a block. The keys after "h", up to the next '}', are
    // plane names with base64 string values; v0 skips the closing quote, colon and opening quote.
    // This parsing relies on the message having no spaces.
    std::vector<block> out;
    for (size_t at = json.find("{\"i\":"); at != std::string::npos; at = json.find("{\"i\":", at + 1)) {
        block b;
        EXPECT_EQ(sscanf(json.c_str() + at, "{\"i\":%d,\"j\":%d,\"w\":%d,\"h\":%d", &b.i, &b.j, &b.w, &b.h), 4);
        size_t end = json.find('}', at);
        for (size_t k = json.find(",\"", json.find("\"h\":", at)); k < end; k = json.find(",\"", k + 1)) {
            size_t q = json.find('"', k + 2);
            std::string key = json.substr(k + 2, q - k - 2);
            size_t v0 = q + 3, v1 = json.find('"', v0);
            b.planes[key] = unbase64(json.substr(v0, v1 - v0));
        }
        out.push_back(b);
    }
    return out;
}

// Plane values are 16-bit little-endian.
uint16_t u16(const std::vector<uint8_t> &p, size_t k) { return (uint16_t)(p[2 * k] | p[2 * k + 1] << 8); }

class StockView : public ::testing::Test {
protected:
    char msg[400] = "";
    std::vector<char> json = std::vector<char>(1 << 20);
    std::vector<uint8_t> bin = std::vector<uint8_t>(1 << 20);
    void SetUp() override
    {
        load_archive(R"({"cutting":{"stock_res_mm":0.1}})");
        unsetenv("FERROWVALE_R5_VIEW_CELLS");
        stock_view_cells(0);
    }
    // Draining the messages after removal keeps the one-time removal notice from turning up as the
    // next test's first message.
    void TearDown() override
    {
        stock_remove();
        while (stock_ui_json(json.data(), json.size(), false)) {
        }
    }
    void place(double sx, double sy, double sz, double cell)
    {
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, sx, sy, sz);
        stock_pose_t pose = {0, 0, 0, -20};
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, cell)) << msg;
    }
    std::string message(bool all = false, size_t size = 1 << 20)
    {
        int n = stock_ui_json(json.data(), size, all);
        // A zero or negative return yields an empty string.
        return std::string(json.data(), n > 0 ? (size_t)n : 0);
    }
};

TEST_F(StockView, AnUncutBlockSendsItsTopAtFullHeight)
{
    // With 32-cell blocks, 100 x 60 cells need ceil(100/32) = 4 by ceil(60/32) = 2 blocks. u0 and
    // v0 sit at minus half the blank's size. Full height is encoded as 65534.
    place(10, 6, 5, 0.1);   // 100 x 60 view cells, 4 x 2 blocks
    std::string m = message();
    ASSERT_EQ(m.rfind("{\"type\":\"stock\",\"active\":1,", 0), 0u) << m;
    EXPECT_NE(m.find("\"nx\":100,\"ny\":60,\"u0\":-5.0000,\"v0\":-3.0000,\"res\":0.10000,\"fres\":0.10000,"
                     "\"at\":[0.0000,0.0000],\"angle\":0.000000,\"z\":-20.0000,\"height\":5.0000,\"bottom\":0,"
                     "\"all\":1,\"color\":\"#b9c0c8\",\"material\":\"6061-T6\",\"tool\":\""),
              std::string::npos)
        << m;
    EXPECT_EQ(m.substr(m.size() - 2), "]}");
    std::vector<block> bs = blocks_of(m);
    ASSERT_EQ(bs.size(), 8u);
    int cells = 0;
    for (auto &b : bs) {
        EXPECT_EQ(b.planes.size(), 1u) << "only the top plane";
        const auto &t = b.planes["t"];
        ASSERT_EQ(t.size(), 2u * b.w * b.h);
        for (size_t k = 0; k < t.size() / 2; k++) EXPECT_EQ(u16(t, k), 65534) << b.i << " " << b.j << " " << k;
        cells += b.w * b.h;
    }
    EXPECT_EQ(cells, 100 * 60);
    EXPECT_EQ(message(), "");   // nothing changed since
}

TEST_F(StockView, OnlyChangedTilesAreSentAgainAndThinMaterialIsNeverZero)
{
    stock_view_cells(1000);
    // 600 / 32 rounds up to 19 blocks across. At 256 cells per tile, the cuts at columns 40..42
    // fall in the first tile only, so 256 / 32 = 8 blocks across x 2 down = 16 blocks are sent
    // again.
    place(60, 6, 5, 0.1);   // 600 x 60 view cells of 0.1 mm in 19 x 2 blocks, over 3 tiles
    message();
    cell_cut(40, 35, 0.00001);  // a top that rounds to 0
    cell_cut(41, 35, 0);        // through
    cell_remove(42, 35, 0, 1);  // from below
    ASSERT_TRUE(stock_ui_dirty(false));
    std::string m = message();
    EXPECT_NE(m.find("\"all\":0"), std::string::npos);
    std::vector<block> bs = blocks_of(m);
    ASSERT_EQ(bs.size(), 16u) << "the blocks of the first tile, 256 cells wide";
    const block *b = nullptr;
    for (auto &k : bs) {
        EXPECT_LT(k.i, 256);
        if (k.i == 32 && k.j == 32) b = &k;
    }
    ASSERT_NE(b, nullptr);
    const auto &t = b->planes.at("t");
    size_t row = (size_t)(35 - 32) * b->w;
    // Row 35 is row 3 of the block that starts at j = 32. The top at height 0 still encodes as 3,
    // since 0 is reserved for no material. Cell 42, cut from below, keeps the full-height top.
    EXPECT_EQ(u16(t, row + 40 - 32), 3);        // cut, its top at height 0
    EXPECT_EQ(u16(t, row + 41 - 32), 0);        // no material
    EXPECT_EQ(u16(t, row + 42 - 32), 65534);    // top untouched: not cut from above
    EXPECT_EQ(u16(t, row + 43 - 32), 65534);
    EXPECT_FALSE(stock_ui_dirty(false));
}

TEST_F(StockView, LinesVoidsAndTheBottomGetTheirPlanes)
{
    place(10, 6, 5, 0.1);
    message();
    stock_view_line(3, 3, 77);
    cell_remove(50, 30, 1, 2);   // a void inside
    stock_flip();                // the bottom shows
    std::string m = message();
    EXPECT_NE(m.find("\"bottom\":1,\"all\":1"), std::string::npos);
    std::vector<block> bs = blocks_of(m);
    ASSERT_EQ(bs.size(), 8u);
    bool line = false, gap = false;
    for (auto &b : bs) {
        EXPECT_TRUE(b.planes.count("b"));
        if (b.planes.count("l")) {
            line = true;
            EXPECT_EQ(b.i, 0);
            // Turning the piece over mirrors rows: line cell (3, 3) moves to row 59 - 3 = 56,
            // which lies in the block at j = 32. The void index below uses the same mirrored row.
            EXPECT_EQ(b.j, 32);   // turned over with the workpiece
        }
        if (b.planes.count("g")) {
            gap = true;
            const auto &g = b.planes["g"];
            size_t k = (size_t)(59 - 30 - b.j) * b.w + (50 - b.i);
            // Four values per cell. Turned over, the void from 1 to 2 mm of the 5 mm height lies
            // at 5 - 2 = 3 to 5 - 1 = 4 mm, so the values are those fractions of 65534 plus one,
            // and the third value reads 0.
            EXPECT_EQ(u16(g, 4 * k), (uint16_t)lround(3.0 / 5 * 65534) + 1);
            EXPECT_EQ(u16(g, 4 * k + 1), (uint16_t)lround(4.0 / 5 * 65534) + 1);
            EXPECT_EQ(u16(g, 4 * k + 2), 0);
        }
    }
    EXPECT_TRUE(line);
    EXPECT_TRUE(gap);
}

TEST_F(StockView, ASmallBufferSendsTheRestNextTime)
{
    // 200 / 32 rounds up to 7, so 7 x 7 = 49 blocks. A 2000-byte buffer holds only the head, which
    // still goes out with an empty block list. The loop must then collect all 49 blocks, with at
    // least one per message and every message within 26000 bytes; the limit of 40 messages stops
    // it if the sending never ends.
    place(20, 20, 5, 0.1);   // 200 x 200 view cells, 7 x 7 blocks
    std::string head = message(true, 2000);   // room for the head alone: it goes out without blocks
    EXPECT_NE(head.find("\"all\":1,"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 12), "\"blocks\":[]}");
    int blocks = 0, messages = 0;
    for (bool all = false; messages < 40;) {
        std::string m = message(all, 26000);
        if (m.empty()) break;
        messages++;
        EXPECT_NE(m.find(all ? "\"all\":1" : "\"all\":0"), std::string::npos);
        std::vector<block> bs = blocks_of(m);
        EXPECT_GE(bs.size(), 1u);
        EXPECT_LE(m.size(), 26000u);
        blocks += (int)bs.size();
    }
    EXPECT_EQ(blocks, 49);
    EXPECT_GT(messages, 1);
}

TEST_F(StockView, TheBinaryRecordCarriesTheSameBlocks)
{
    place(10, 6, 5, 0.1);
    size_t jl = 0, bl = 0;
    ASSERT_EQ(stock_ui_encode(json.data(), json.size(), &jl, bin.data(), bin.size(), &bl, false), 1);
    // The fixed layout as tested: active at byte 8, all at 10, nx and ny as little-endian 16-bit
    // values at 12 and 14, and the colour #b9c0c8 as bytes 185, 192, 200 at 56. Bytes 60 and 61
    // hold the name lengths and 62..63 the block count. The names start at 64 and the first block
    // begins at the next multiple of 4.
    ASSERT_GE(bl, 64u);
    EXPECT_EQ(bin[8], 1);    // active
    EXPECT_EQ(bin[10], 1);   // all
    EXPECT_EQ(bin[12] | bin[13] << 8, 100);
    EXPECT_EQ(bin[14] | bin[15] << 8, 60);
    EXPECT_EQ(bin[56], 185);
    EXPECT_EQ(bin[57], 192);
    EXPECT_EQ(bin[58], 200);
    int nm = bin[60], nt = bin[61];
    EXPECT_EQ(std::string((char *)&bin[64], nm), "6061-T6");
    EXPECT_EQ(std::string((char *)&bin[64 + nm], nt), stock_tool.label);
    int count = bin[62] | bin[63] << 8;
    EXPECT_EQ(count, 8);
    size_t at = (64 + nm + nt + 3) & ~3u;
    std::vector<block> bs = blocks_of(std::string(json.data(), jl));
    for (int k = 0; k < count; k++) {
        // Each block holds i at 0..1, w at 4..5 and h at 6..7, plane flags at 8 (0 means the top
        // plane only), and two bytes per cell from 12. It is padded to a multiple of 4, so after
        // the last block the offset equals the record's length.
        int w = bin[at + 4] | bin[at + 5] << 8, h = bin[at + 6] | bin[at + 7] << 8;
        EXPECT_EQ(bin[at] | bin[at + 1] << 8, bs[k].i);
        EXPECT_EQ(w, bs[k].w);
        EXPECT_EQ(bin[at + 8], 0);   // the top plane alone
        EXPECT_EQ(std::vector<uint8_t>(&bin[at + 12], &bin[at + 12 + 2 * w * h]), bs[k].planes["t"]);
        at += (12 + 2 * w * h + 3) & ~3u;
    }
    EXPECT_EQ(at, bl);
}

TEST_F(StockView, RemovalIsToldOnce)
{
    place(10, 6, 5, 0.1);
    message();
    stock_remove();
    EXPECT_TRUE(stock_ui_dirty(false));
    // 36000000 reads as t 1.5, which makes 24000000 sim ticks a second. The notice goes out once;
    // afterwards nothing is dirty, and even a request for everything returns nothing.
    sim.now = 36000000;
    EXPECT_EQ(message(), "{\"type\":\"stock\",\"active\":0,\"t\":1.500000}");
    sim.now = 0;
    EXPECT_FALSE(stock_ui_dirty(false));
    EXPECT_EQ(message(true), "");
}

TEST_F(StockView, ViewsAndDetailWindows)
{
    place(10, 6, 5, 0.1);
    stock_view_t v;
    ASSERT_EQ(stock_view(&v), 1);
    EXPECT_EQ(v.nx, 100);
    EXPECT_EQ(v.ny, 60);
    EXPECT_EQ(v.glo, nullptr);
    EXPECT_EQ(v.dmin, nullptr);
    // Full height reads as 5. A cut raises the version and shows both the new top and the cut flag
    // at row 10 x 100 + column 10.
    EXPECT_EQ(v.top[0], 5);
    uint32_t version = v.version;
    cell_cut(10, 10, 2);
    ASSERT_EQ(stock_view(&v), 1);
    EXPECT_GT(v.version, version);
    EXPECT_EQ(v.top[10 * 100 + 10], 2);
    EXPECT_EQ(v.cut[10 * 100 + 10], 1);

    // Windows with zero width or negative height are refused, and so is a resolution finer than
    // 0.999 of the 0.1 mm cell: 0.0998 is refused and 0.0999 accepted.
    EXPECT_EQ(stock_view_detail(0, 0, 0, 5, &v, 0.1), 0);
    EXPECT_EQ(stock_view_detail(0, 0, 5, -1, &v, 0.1), 0);
    EXPECT_EQ(stock_view_detail(0, 0, 5, 5, &v, 0.0998), 0);
    ASSERT_EQ(stock_view_detail(4, 4, 4, 4, &v, 0.0999), 1);   // within 0.999 of the cell
    ASSERT_EQ(stock_view_detail(8, 8, 4, 4, &v, 0.1), 1);
    // The window starting at column 8 begins at -5 + 8 x 0.1. Cell (10, 10) sits at local (2, 2)
    // of the 4-wide window.
    EXPECT_DOUBLE_EQ(v.u0, -5 + 0.8);
    EXPECT_EQ(v.top[(10 - 8) * 4 + 10 - 8], 2);
    EXPECT_FALSE(stock_view_detail_stale());
    cell_cut(5, 5, 1);
    // The window becomes stale even from a cut at (5, 5), outside the 8..11 window.
    EXPECT_TRUE(stock_view_detail_stale());
}

TEST_F(StockView, CoarseCellsAggregate)
{
    place(10, 6, 5, 0.1);
    cell_cut(0, 0, 1);
    cell_cut(1, 0, 3);
    cell_cut(2, 0, 0);
    double top, bottom;
    uint8_t flags, cover, share;
    float hi;
    // 0.4 mm spans 4 x 4 fine cells. The lowest remaining top is 1 and the highest is 5. Fifteen
    // of the 16 cells keep material, giving cover 15/16, and 13 of those 15 are uncut, giving
    // share 13/15.
    ASSERT_TRUE(coarse_cell(0, 0, false, &top, &bottom, &flags, 0.4, &cover, &share, &hi));   // 4 x 4 cells
    EXPECT_FLOAT_EQ(top, 1);
    EXPECT_FLOAT_EQ(hi, 5);
    EXPECT_EQ(flags, 1);   // cut from above, a remaining cell lowered
    EXPECT_EQ(cover, (uint8_t)lround(255.0 * 15 / 16));
    EXPECT_EQ(share, (uint8_t)lround(255.0 * 13 / 15));
    ASSERT_TRUE(coarse_cell(0, 0, false, &top, &bottom, &flags, 0.1, &cover, &share, &hi));
    EXPECT_EQ(share, 255);
    // A cell cut through reports false with flags 5, and a cell beyond the grid reports false.
    EXPECT_FALSE(coarse_cell(2, 0, false, &top, &bottom, &flags, 0.1, &cover, nullptr, nullptr));
    EXPECT_EQ(flags, 5);   // cut through
    EXPECT_FALSE(coarse_cell(1000, 0, false, &top, &bottom, &flags, 0.1, nullptr, nullptr, nullptr));
}

// A block with every plane is larger than the room the message keeps free for one: it waits for
// a buffer it fits in instead of running past the end.
TEST_F(StockView, ABlockWithEveryPlaneWaitsForRoom)
{
    TempDir dir;
    place(10, 6, 5, 0.1);
    std::string part = dir / "part.stl";
    // The flat part plus the line tags over the first 32 x 32 cells and the void at (5, 5) put all
    // five planes into block (0, 0).
    std::vector<tri> flat = {{{-6, -4, 4, 6, -4, 4, 6, 4, 4}}, {{-6, -4, 4, 6, 4, 4, -6, 4, 4}}};
    write_binary_stl(part, flat, "part", 2);
    double o[3] = {0, 0, -20};
    ASSERT_TRUE(stock_load_part(part.c_str(), o, msg, sizeof msg)) << msg;
    stock_flip();
    for (int j = 0; j < 32; j++)
        for (int i = 0; i < 32; i++) stock_view_line(i, j, (uint32_t)(1 + i + 32 * j));
    cell_remove(5, 5, 1, 2);
    std::string all = message(true);
    size_t head = all.find("\"blocks\":[") + 10;
    ASSERT_EQ(blocks_of(all)[0].planes.size(), 5u) << "t, b, l, g and d";
    cell_cut(3, 3, 4.5);
    // The buffer is too small for that full block. The '#' bytes past its end must stay untouched,
    // and block (0, 0) is held back. A full-size buffer then sends it first, still with all five
    // planes.
    std::vector<char> guard(head + 21000 + 64, '#');
    int n = stock_ui_json(guard.data(), head + 21000, false);
    EXPECT_LT(n, (int)(head + 21000));
    EXPECT_EQ(std::string(&guard[head + 21000], 64), std::string(64, '#'));
    for (auto &b : blocks_of(std::string(guard.data(), n > 0 ? n : 0))) EXPECT_FALSE(b.i == 0 && b.j == 0);
    std::vector<block> bs = blocks_of(message());
    ASSERT_FALSE(bs.empty());
    EXPECT_EQ(bs[0].i, 0);
    EXPECT_EQ(bs[0].j, 0);
    EXPECT_EQ(bs[0].planes.size(), 5u);
    stock_unload_part();
}

} // namespace
