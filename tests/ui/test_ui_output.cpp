// Controller output and notes as a browser gets them, the export cell and the export hook's
// refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/ui_output.h"
#include "ui/ws.h"
#include "ws_peer.h"

namespace {

// Every "out" line the peer has received so far.
std::vector<std::string> out_lines(Peer &p, std::string *raw = nullptr)
{
    std::vector<std::string> lines;
    std::string payload;
    // Each text frame must be an "out" message, and its lines are gathered in order. When raw is
    // given, the payloads are also appended unparsed for the escaping checks.
    while (next_frame(p.got, payload)) {
        if (raw) *raw += payload;
        json_node *n = json_parse(payload.c_str(), nullptr, 0);
        EXPECT_TRUE(n) << payload;
        EXPECT_STREQ(json_str(json_get(n, "type"), ""), "out");
        json_node *a = json_get(n, "lines");
        for (size_t i = 0; a && i < a->count; i++) lines.push_back(json_str(json_at(a, i), ""));
        json_free(n);
    }
    return lines;
}

// Each test starts with the output buffer forgotten and one browser joined to a listener that
// ignores its messages.
struct Output : ::testing::Test {
    Peer *peer = nullptr;
    void SetUp() override
    {
        ui_output_forget();
        ASSERT_TRUE(ws_listen(0, false, nullptr, ignore));
        peer = new Peer(ws_port());
        join(*peer);
    }
    void TearDown() override
    {
        delete peer;
        ws_close_all();
    }
    void feed(const std::string &bytes)
    {
        // The bytes are fed one at a time, as the serial link delivers them.
        for (char c : bytes) ui_output_byte((uint8_t)c);
    }
    std::vector<std::string> received(std::string *raw = nullptr)
    {
        // Twenty rounds give the server time to send and the peer time to read.
        for (int i = 0; i < 20; i++) ws_poll(), peer->take();
        return out_lines(*peer, raw);
    }
};

TEST_F(Output, LinesAreCutAt511CharactersAndKeepTheirControlCharacters)
{
    // The text has 600 characters before the line end: 511 fill the first line, the 512th is
    // dropped, and 600 - 512 = 88 make the second. The \r before \n appears in no line.
    feed(std::string(600, 'a') + "\r\nx\ty\n");
    ui_flush_output();
    std::string raw;
    auto lines = received(&raw);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(511, 'a'));
    EXPECT_EQ(lines[1], std::string(88, 'a'));   // the 512th character is lost
    EXPECT_EQ(lines[2], "x\ty");
    EXPECT_EQ(raw.find('\t'), std::string::npos);   // escaped, never raw
}

TEST_F(Output, NotesComeAfterThePendingLinesWholeWithTheirMark)
{
    // "ok" is left pending without a flush, and the notes still come after it.
    feed("ok\n");
    std::string long_note(6000, 'n');
    ui_note("Tool change: flat 6");
    // This note already carries ":: ", which is not doubled. Its quote and backslash must come
    // through the JSON escaping.
    ui_note((":: " + long_note + "\"\\").c_str());
    auto lines = received();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ok");
    EXPECT_EQ(lines[1], ":: Tool change: flat 6");
    EXPECT_EQ(lines[2], ":: " + long_note + "\"\\");   // grows, never cut
}

TEST(ExportCell, FollowsTheWorkpieceAndTheMillionCells)
{
    // In the first case, 300 / 0.2 = 1500 cells a side gives 2.25e6 in all, which is too many,
    // while 0.5 gives 600 x 600 = 360000. An asked resolution is kept even at 9e6 cells, but it is
    // never finer than the workpiece's 0.05.
    const struct {
        double res, stock_res, w, d, cell;
    } cases[] = {
        {0, 0.05, 300, 300, 0.5},    // 0.05: 36e6 cells, 0.1: 9e6, 0.2: 2.25e6
        {0, 0.05, 40, 40, 0.05},
        {0, 0.01, 10, 10, 0.02},
        {0, 0.03, 100, 100, 0.1},    // 0.05 gives 4e6
        {0, 0.7, 10, 10, 0.7},       // never finer than the workpiece
        {0.1, 0.05, 300, 300, 0.1},  // asked for: kept
        {0.01, 0.05, 10, 10, 0.05},
    };
    for (auto &c : cases)
        EXPECT_DOUBLE_EQ(export_cell(c.res, c.stock_res, c.w, c.d), c.cell) << c.w << " " << c.stock_res;
}

TEST(HttpExport, RefusalsAreTheBody)
{
    const struct {
        const char *path, *body;
    } cases[] = {
        {"/export/workpiece.obj", "unknown export\n"},
        {"/export/workpiece.stl", "There is no workpiece on the table, nothing to export\n"},
        {"/export/workpiece.png", "There is no workpiece on the table, nothing to export\n"},
    };
    for (auto &c : cases) {
        char *body = nullptr, name[128] = "download";
        size_t len = 0;
        const char *type = "application/octet-stream";
        // Every refusal returns false and still hands over a body, released with free. The obj
        // case gets "unknown export" even with no workpiece on the table, so the name is judged
        // first.
        EXPECT_FALSE(ui_http_export(c.path, "frame=blank", &body, &len, &type, name, sizeof name));
        ASSERT_TRUE(body);
        EXPECT_EQ(std::string(body, len), c.body);
        free(body);
    }
}

TEST(HttpExport, TheProgramFrameNeedsTheControllerAndAFailedExportLeavesNoFile)
{
    char why[300];
    ASSERT_TRUE(setup_stock_spec("-10 10 -10 10 0 -10 0.1", why, sizeof why)) << why;
    // The controller is unpowered, so the program frame has no known zero.
    sim.powered = 0;
    // The query without a frame gets the same refusal as frame=program, so the program frame is
    // the default, and res and token do not change that.
    const struct {
        const char *query, *body;
    } cases[] = {
        {"res=0.1&token=x", "The controller has no power, the program zero is not known: choose \"Blank coordinates\" "
                            "or \"Machine coordinates\" instead\n"},
        {"frame=program", "The controller has no power, the program zero is not known: choose \"Blank coordinates\" "
                          "or \"Machine coordinates\" instead\n"},
    };
    for (auto &c : cases) {
        char *body = nullptr, name[128] = "download";
        size_t len = 0;
        const char *type = "application/octet-stream";
        EXPECT_FALSE(ui_http_export("/export/workpiece.stl", c.query, &body, &len, &type, name, sizeof name));
        ASSERT_TRUE(body);
        EXPECT_EQ(std::string(body, len), c.body);
        free(body);
    }
    // whatever the export made of it, the process's folder keeps nothing
    char *body = nullptr, name[128] = "download";
    size_t len = 0;
    const char *type = "";
    // The blank frame needs no controller. Whether it succeeds or not, the private folder must
    // hold no file afterwards.
    bool ok = ui_http_export("/export/workpiece.stl", "frame=blank&res=0.1", &body, &len, &type, name, sizeof name);
    if (ok) {
        EXPECT_STREQ(name, "kr5-workpiece-blank.stl");
    }
    free(body);
    // The callback ignores each entry; only the returned count is used.
    int files = plat_list_dir(plat_private_dir(), [](const char *, long long, void *) {}, nullptr);
    EXPECT_EQ(files, 0);
    // The workpiece is taken off again, so later tests start with an empty table.
    stock_remove();
}

}  // namespace
