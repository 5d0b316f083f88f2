// The non-volatile store: layout and CRC of the blocks, loading with repair, deferred writes
// and their failures, restore and the factory text, and the built-in factory image.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "foundation/builtin.h"
#include "kn_init.h"
#include "kn_settings.h"
#include "kn_store.h"
#include "test_board.h"
#include "test_board_talk.h"

namespace {

const char WRITE_FAILED[] = "[MSG:Warning: Settings write failed!]\r\n";

// A test board whose store can refuse writes: every write touching [fail_from, fail_to) fails
// and changes nothing. With a byte budget the power goes after that many bytes: the write
// that crosses it is cut short and nothing after it reaches the memory.
struct store_board : test_board {
    uint32_t fail_from = 0, fail_to = 0;
    int writes = 0;
    int64_t budget = -1;   // bytes still written before the cut; -1 none

    explicit store_board(uint8_t axes = 3) : test_board(axes) { port.nvs_write = write; }

    void fail(uint32_t from, uint32_t to) { fail_from = from, fail_to = to; }

    static bool write(void *u, uint32_t addr, const void *data, uint32_t len)
    {
        store_board *b = static_cast<store_board *>(static_cast<test_board *>(u));
        if (addr > 4096 || len > 4096 - addr) return false;
        if (addr < b->fail_to && addr + len > b->fail_from) return false;
        if (b->budget >= 0 && b->budget < len) {
            memcpy(b->nvs + addr, data, (size_t)b->budget);
            b->budget = 0;
            return false;
        }
        if (b->budget >= 0) b->budget -= len;
        memcpy(b->nvs + addr, data, len);
        b->writes++;
        return true;
    }
};

uint16_t u16_at(const uint8_t *nvs, uint32_t addr) { return (uint16_t)(nvs[addr] | nvs[addr + 1] << 8); }

// A header that matches data.
void put_block(uint8_t *nvs, uint32_t addr, const void *data, uint32_t n)
{
    uint16_t crc = kn_crc16(0xFFFF, data, n);
    uint8_t head[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)crc, (uint8_t)(crc >> 8)};
    memcpy(nvs + addr, head, 4);
    memcpy(nvs + addr + 4, data, n);
}

// The block at addr has length n, data equal to `want` and a header CRC over it.
void expect_block(const uint8_t *nvs, uint32_t addr, const void *want, uint32_t n)
{
    EXPECT_EQ(u16_at(nvs, addr), n) << addr;
    EXPECT_EQ(u16_at(nvs, addr + 2), kn_crc16(0xFFFF, nvs + addr + 4, n)) << addr;
    EXPECT_EQ(memcmp(nvs + addr + 4, want, n), 0) << addr;
}

kn_settings defaults()
{
    static kn_kernel k;
    memset(&k, 0, sizeof k);
    k.axes = 3;
    kn_settings_default(&k);
    return k.set;
}

// Starts a second kernel on a copy of the board's memory and returns it for a look.
void restart(const store_board &from, store_board &to)
{
    memcpy(to.nvs, from.nvs, sizeof to.nvs);
    to.start();
}

}  // namespace

TEST(KernelStore, CrcIsCcittFalse)
{
    EXPECT_EQ(kn_crc16(0xFFFF, "123456789", 9), 0x29B1);
    EXPECT_EQ(kn_crc16(kn_crc16(0xFFFF, "1234", 4), "56789", 5), 0x29B1);
    EXPECT_EQ(kn_crc16(0xFFFF, "", 0), 0xFFFF);
}

// No mark: defaults everywhere, every block and the mark written, no copy left behind, the
// gaps left alone.
TEST(KernelStore, BlankStoreWritesMarkAndEveryBlock)
{
    store_board b;
    memset(b.nvs, 0xAA, sizeof b.nvs);
    b.start();
    kn_kernel *k = b.k;
    kn_settings def = defaults();
    EXPECT_EQ(memcmp(&k->set, &def, sizeof def), 0);
    EXPECT_EQ(k->bad_blocks, 0u);
    EXPECT_FALSE(kn_store_pending(k));
    EXPECT_EQ(memcmp(b.nvs, "10NK", 4), 0);
    static const uint8_t zeros[928] = {};
    expect_block(b.nvs, 16, &def, 404);
    expect_block(b.nvs, 1024, zeros, 288);
    expect_block(b.nvs, 1728, zeros, 71);
    expect_block(b.nvs, 1808, zeros, 71);
    expect_block(b.nvs, 1888, zeros, 71);
    expect_block(b.nvs, 1984, zeros, 928);
    expect_block(b.nvs, 2916, zeros, 36);
    for (uint32_t copy : {KN_NVS_COPY, KN_NVS_TOOLS_COPY})
        for (uint32_t a = copy; a < copy + KN_NVS_COPY_HEAD; a++) ASSERT_EQ(b.nvs[a], 0) << a;
    struct { uint32_t from, to; } gaps[] = {{4, 16}, {424, 1024}, {1316 + 6 + 404, 1728},
                                            {1803, 1808}, {1883, 1888}, {1963, 1984},
                                            {2956 + 6 + 928, 4096}};
    for (auto &g : gaps)
        for (uint32_t a = g.from; a < g.to; a++) ASSERT_EQ(b.nvs[a], 0xAA) << a;
    EXPECT_EQ(b.drain(0), std::string(BANNER));
}

// A settings block of another length loads what it has (the rest keeps the defaults) and is
// written again at 404 bytes; a wrong CRC or length gives the defaults and error 7.
TEST(KernelStore, SettingsBlockOfAnyLength)
{
    store_board first;
    first.start();
    kn_settings def = defaults();
    struct { uint32_t len; bool crc_over_all, loads; } cases[] = {
        {300, true, true}, {500, true, true}, {1004, true, true}, {404, true, true},
        {500, false, false}, {1005, true, false}, {0, true, false}};
    for (auto &c : cases) {
        store_board b;
        memcpy(b.nvs, first.nvs, sizeof b.nvs);
        uint8_t data[1005];
        for (uint32_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)(i * 7 + 3);
        memcpy(data, &def, sizeof def);
        float pulse = 7.5f;
        memcpy(data, &pulse, 4);                       // $0
        data[302] = 0;                                 // $484, past a 300-byte block
        put_block(b.nvs, 16, data, c.len < 1005 ? c.len : 404);
        b.nvs[16] = (uint8_t)c.len, b.nvs[17] = (uint8_t)(c.len >> 8);
        if (!c.crc_over_all) {
            uint16_t crc = kn_crc16(0xFFFF, data, 404);
            b.nvs[18] = (uint8_t)crc, b.nvs[19] = (uint8_t)(crc >> 8);
        }
        b.start();
        kn_kernel *k = b.k;
        EXPECT_EQ(k->set.step_pulse_us, c.loads ? 7.5f : 5.0f) << c.len;
        EXPECT_EQ(k->set.estop_unlock, c.loads && c.len > 302 ? 0 : 1) << c.len;
        EXPECT_EQ(k->bad_blocks, c.loads ? 0u : 1u) << c.len;
        expect_block(b.nvs, 16, &k->set, 404);
        std::string out = b.drain(0);
        EXPECT_EQ(out.substr(0, BANNER.size() + 9),
                  std::string(BANNER) + (c.loads ? "" : "error:7\r\n")) << c.len;
    }
}

// A damaged settings block costs the settings only: the coordinates still load.
TEST(KernelStore, BadSettingsCrcKeepsTheOtherBlocks)
{
    store_board first;
    first.start();
    first.k->gc.coord[0][0] = 12.5;
    kn_store_coords(first.k);
    kn_store_flush(first.k);
    first.nvs[20 + 100] ^= 1;
    store_board b;
    restart(first, b);
    kn_settings def = defaults();
    EXPECT_EQ(memcmp(&b.k->set, &def, sizeof def), 0);
    EXPECT_EQ(b.k->bad_blocks, 1u);
    EXPECT_EQ(b.k->gc.coord[0][0], 12.5);
    EXPECT_EQ(b.drain(0), std::string(BANNER) + "error:7\r\n");
    expect_block(b.nvs, 16, &def, 404);       // repaired at once
}

TEST(KernelStore, DamagedBlocksAreRepaired)
{
    store_board first;
    first.start();
    strcpy(first.k->startup[0], "G21");
    strcpy(first.k->build_info, "shop 2");
    first.k->tools.radius[3] = 1.5f;
    first.k->tools.defined = 4;
    first.k->gc.rotation[1] = 30;
    kn_store_line(first.k, 0);
    kn_store_build_info(first.k);
    kn_store_tools(first.k);
    kn_store_coords(first.k);
    kn_store_flush(first.k);
    {
        store_board b;
        restart(first, b);
        EXPECT_STREQ(b.k->startup[0], "G21");
        EXPECT_STREQ(b.k->build_info, "shop 2");
        EXPECT_EQ(b.k->tools.radius[3], 1.5f);
        EXPECT_EQ(b.k->tools.defined, 4u);
        EXPECT_EQ(b.k->gc.rotation[1], 30);
    }
    // Each damaged block comes back empty; only the coordinate block counts as bad.
    struct { uint32_t addr; uint32_t bad; } cases[] = {
        {1728, 0}, {1888, 0}, {1984, 0}, {2916, 0}, {1024, 1}};
    for (auto &c : cases) {
        store_board b;
        memcpy(b.nvs, first.nvs, sizeof b.nvs);
        b.nvs[c.addr + 5] ^= 0x40;
        b.start();
        EXPECT_EQ(b.k->bad_blocks, c.bad) << c.addr;
        EXPECT_STREQ(b.k->startup[0], c.addr == 1728 ? "" : "G21") << c.addr;
        EXPECT_STREQ(b.k->build_info, c.addr == 1888 ? "" : "shop 2") << c.addr;
        EXPECT_EQ(b.k->tools.defined, c.addr == 1984 ? 0u : 4u) << c.addr;
        EXPECT_EQ(b.k->gc.rotation[1], c.addr == 2916 || c.addr == 1024 ? 0 : 30) << c.addr;
    }
}

// A text field is cut at 70 characters when loaded, whatever the stored block holds.
TEST(KernelStore, TextFieldsEndInNul)
{
    store_board first;
    first.start();
    char text[71];
    memset(text, 'x', sizeof text);
    put_block(first.nvs, 1808, text, 71);
    store_board b;
    restart(first, b);
    EXPECT_EQ(strlen(b.k->startup[1]), 70u);
}

TEST(KernelStore, G92PersistsUnlessDisabled)
{
    store_board first;
    first.start();
    drain_all(first);
    EXPECT_EQ(talk(first, 0, "G92X5\r\n"), "ok\r\n");
    EXPECT_FALSE(kn_store_pending(first.k));
    {
        store_board b;
        restart(first, b);
        EXPECT_EQ(b.k->gc.g92[0], -5);
        double stored[KN_AXES_MAX];
        kn_store_read_g92(b.k, stored);
        EXPECT_EQ(stored[0], -5);
    }
    EXPECT_EQ(talk(first, 0, "$384=1\r\n"), "ok\r\n");
    store_board b;
    restart(first, b);
    EXPECT_EQ(b.k->gc.g92[0], 0);
    EXPECT_EQ(b.k->gc.g92_stored[0], 0);
    b.k->gc.g92_stored[0] = 3;
    double stored[KN_AXES_MAX];
    kn_store_read_g92(b.k, stored);
    EXPECT_EQ(stored[0], 0);
}

// A small memory keeps settings, coordinates and lines, never the tool table or rotations;
// one too small for the lines is not used at all.
TEST(KernelStore, SmallMemories)
{
    store_board b;
    b.port.nvs_size = 2048;
    b.start();
    EXPECT_EQ(memcmp(b.nvs, "10NK", 4), 0);
    EXPECT_EQ(u16_at(b.nvs, 1888), 71);
    EXPECT_EQ(u16_at(b.nvs, 1984), 0);
    EXPECT_FALSE(kn_store_tools(b.k));
    EXPECT_TRUE(kn_store_coords(b.k));
    b.k->gc.rotation[0] = 45;
    kn_store_flush(b.k);
    EXPECT_EQ(u16_at(b.nvs, 2916), 0);

    store_board tiny;
    tiny.port.nvs_size = 1983;
    tiny.start();
    EXPECT_EQ(tiny.writes, 0);
    EXPECT_TRUE(kn_store_settings(tiny.k));
    EXPECT_FALSE(kn_store_pending(tiny.k));
    kn_settings def = defaults();
    EXPECT_EQ(memcmp(&tiny.k->set, &def, sizeof def), 0);
}

// The factory text: settings lines and work offsets, comments and CRs cut, over-long and
// foreign lines ignored; applied at load only when the board allows it.
TEST(KernelStore, FactoryText)
{
    std::string over_long = "$1=77;" + std::string(122, ' ');   // 128 characters
    std::string text = "$100=800\n$1=99 ;idle\r\n" + over_long + "\n$70000=1\nG10 L2 P2 X1.5 Y-2 A9 Z3\n"
                       "G10 L2 P10 X4\nG10 L2 P1X7Q8Y9\n$110=2000.0";
    for (int allowed = 0; allowed < 2; allowed++) {
        store_board b;
        b.port.factory = text.c_str();
        b.port.factory_at_load = (uint8_t)allowed;
        b.start();
        kn_kernel *k = b.k;
        EXPECT_EQ(k->set.steps_per_mm[0], allowed ? 800.0f : 250.0f);
        EXPECT_EQ(k->set.step_idle_delay, allowed ? 99 : 25);
        EXPECT_EQ(k->set.max_rate[0], allowed ? 2000.0f : 500.0f);
        EXPECT_EQ(k->gc.coord[1][0], allowed ? 1.5 : 0);
        EXPECT_EQ(k->gc.coord[1][1], allowed ? -2 : 0);
        EXPECT_EQ(k->gc.coord[1][2], allowed ? 3 : 0);
        EXPECT_EQ(k->gc.coord[0][0], allowed ? 7 : 0);
        EXPECT_EQ(k->gc.coord[0][1], 0);
        expect_block(b.nvs, 16, &k->set, 404);
    }
}

// A damaged block takes the factory text at load too when the board allows it.
TEST(KernelStore, FactoryTextRepairsDamagedBlocks)
{
    store_board first;
    first.start();
    first.nvs[20] ^= 1;
    first.nvs[1030] ^= 1;
    store_board b;
    b.port.factory = "$100=800\nG10 L2 P1 X4\n";
    b.port.factory_at_load = 1;
    restart(first, b);
    EXPECT_EQ(b.k->bad_blocks, 2u);
    EXPECT_EQ(b.k->set.steps_per_mm[0], 800.0f);
    EXPECT_EQ(b.k->gc.coord[0][0], 4);
}

// Restore applies the factory text whatever the flag; locked systems keep their offsets.
TEST(KernelStore, RestoreKeepsLockedSystems)
{
    store_board b;
    b.port.factory = "$100=800\nG10 L2 P9 X-175\nG10 L2 P8 X-5\nG10 L2 P1 X3\n";
    b.start();
    kn_kernel *k = b.k;
    for (int s = 0; s < KN_COORD_SYSTEMS; s++) k->gc.coord[s][1] = s + 1;
    k->gc.rotation[8] = 10;
    k->gc.g28[0] = 4;
    k->tools.defined = 1;
    strcpy(k->startup[1], "M8");
    k->set.coord_lock = 4;                            // G59.3
    kn_store_restore(k, false, true, false);
    EXPECT_EQ(k->set.steps_per_mm[0], 250.0f);
    EXPECT_EQ(k->gc.coord[0][0], 3);
    EXPECT_EQ(k->gc.coord[0][1], 0);
    EXPECT_EQ(k->gc.coord[7][0], -5);
    EXPECT_EQ(k->gc.coord[8][0], 0);
    EXPECT_EQ(k->gc.coord[8][1], 9);
    EXPECT_EQ(k->gc.rotation[8], 10);
    EXPECT_EQ(k->gc.g28[0], 0);
    EXPECT_EQ(k->tools.defined, 0u);
    EXPECT_STREQ(k->startup[1], "M8");
    EXPECT_EQ(k->store_dirty, (uint32_t)(KN_STORE_COORDS | KN_STORE_TOOLS));

    int changed = b.settings_changed;
    kn_store_restore(k, true, false, true);
    EXPECT_EQ(k->set.steps_per_mm[0], 800.0f);
    EXPECT_EQ(k->set.coord_lock, 0);
    EXPECT_STREQ(k->startup[1], "");
    EXPECT_GT(b.settings_changed, changed);
    EXPECT_EQ(k->store_dirty, 0x7Fu & ~(uint32_t)KN_STORE_MARK);
}

// Nothing is written while the machine works: the protocol loop writes at a quiet moment.
TEST(KernelStore, ChangesAreWrittenAtTheNextQuietPass)
{
    store_board b;
    b.start();
    drain_all(b);
    int writes = b.writes;
    EXPECT_EQ(talk(b, 0, "$1=100\r\n"), "ok\r\n");
    EXPECT_GT(b.writes, writes);
    EXPECT_FALSE(kn_store_pending(b.k));
    EXPECT_EQ(b.nvs[20 + 4], 100);
    b.k->program_open = 1;
    EXPECT_EQ(talk(b, 0, "$1=101\r\n"), "ok\r\n");
    EXPECT_TRUE(kn_store_pending(b.k));
    EXPECT_EQ(b.nvs[20 + 4], 100);
}

// A failed write keeps its block dirty, says so once, and is tried again a second later at a
// quiet moment; the other blocks of the same flush are written and leave the dirty word.
TEST(KernelStore, FailedWriteIsRetried)
{
    store_board b;
    b.start();
    drain_all(b);
    b.fail(1024, 1028 + 288);
    b.k->gc.coord[0][0] = 2;
    kn_store_coords(b.k);
    EXPECT_EQ(talk(b, 0, "$1=100\r\n"), std::string("ok\r\n") + WRITE_FAILED);
    EXPECT_EQ(b.drain(1), WRITE_FAILED);
    EXPECT_EQ(b.k->store_dirty, (uint32_t)KN_STORE_COORDS);
    EXPECT_EQ(b.nvs[20 + 4], 100);

    // Still failing a second later: tried again, no second warning.
    b.advance_ms(1000);
    int writes = b.writes;
    EXPECT_EQ(talk(b, 0, ""), "");
    EXPECT_EQ(b.writes, writes);                     // the data write failed, nothing else
    EXPECT_TRUE(kn_store_pending(b.k));

    b.fail(0, 0);
    EXPECT_EQ(talk(b, 0, ""), "");
    EXPECT_TRUE(kn_store_pending(b.k));              // not before its second is up
    b.advance_ms(1000);
    EXPECT_EQ(talk(b, 0, ""), "");
    EXPECT_FALSE(kn_store_pending(b.k));
    store_board again;
    restart(b, again);
    EXPECT_EQ(again.k->gc.coord[0][0], 2);
    EXPECT_EQ(again.k->set.step_idle_delay, 100);

    // A block that fails again later is reported again.
    b.fail(16, 20);
    EXPECT_EQ(talk(b, 0, "$1=5\r\n"), std::string("ok\r\n") + WRITE_FAILED);
}

// A data write that fails leaves the old block in place and the new one whole in its copy,
// which the next start takes and writes in place.
TEST(KernelStore, FailedDataWriteLeavesTheNewBlockInItsCopy)
{
    store_board b;
    b.start();
    drain_all(b);
    EXPECT_EQ(talk(b, 0, "$1=100\r\n"), "ok\r\n");
    b.fail(20, 20 + 404);
    EXPECT_EQ(talk(b, 0, "$1=200\r\n"), std::string("ok\r\n") + WRITE_FAILED);
    EXPECT_EQ(b.nvs[20 + 4], 100);
    store_board again;
    restart(b, again);
    EXPECT_EQ(again.k->bad_blocks, 0u);
    EXPECT_EQ(again.k->set.step_idle_delay, 200);
    expect_block(again.nvs, 16, &again.k->set, 404);
    EXPECT_EQ(u16_at(again.nvs, KN_NVS_COPY), 0);
}

// The power goes part-way through a flush of the settings, the work offsets and the tool
// table, after every number of bytes in turn: the next start finds each block old or new,
// whole, and never falls back to defaults.
TEST(KernelStore, CutWriteLeavesEveryBlockOldOrNew)
{
    auto change = [](kn_kernel *k, int v) {
        kn_setting_set(k, 1, v == 1 ? "100" : "200");
        kn_setting_set(k, 112, v == 1 ? "900" : "1200");   // near the end of the block
        k->gc.coord[0][0] = v;
        k->tools.radius[3] = (float)v;
        k->tools.offset[32][2] = (float)-v;
        kn_store_coords(k);
        kn_store_tools(k);
    };
    store_board first;
    first.start();
    change(first.k, 1);
    kn_store_flush(first.k);
    const kn_settings old_set = first.k->set;
    const kn_tool_table old_tools = first.k->tools;
    for (int64_t cut = 0;; cut++) {
        store_board b;
        restart(first, b);
        change(b.k, 2);
        const kn_settings new_set = b.k->set;
        const kn_tool_table new_tools = b.k->tools;
        b.budget = cut;
        kn_store_flush(b.k);
        store_board again;
        restart(b, again);
        const kn_kernel *k = again.k;
        EXPECT_EQ(k->bad_blocks, 0u) << cut;
        EXPECT_EQ(again.drain(0), BANNER) << cut;   // no error 7
        EXPECT_TRUE(memcmp(&k->set, &old_set, sizeof old_set) == 0 ||
                    memcmp(&k->set, &new_set, sizeof new_set) == 0) << cut;
        EXPECT_TRUE(k->gc.coord[0][0] == 1 || k->gc.coord[0][0] == 2) << cut;
        EXPECT_TRUE(memcmp(&k->tools, &old_tools, sizeof old_tools) == 0 ||
                    memcmp(&k->tools, &new_tools, sizeof new_tools) == 0) << cut;
        if (b.budget > 0) {   // the whole flush fitted
            EXPECT_EQ(memcmp(&k->set, &new_set, sizeof new_set), 0);
            EXPECT_EQ(memcmp(&k->tools, &new_tools, sizeof new_tools), 0);
            break;
        }
        ASSERT_LT(cut, 8192);
    }
}

// A start after a write was cut short in place finds the whole copy; when another block goes
// first through the same copy space, the copy is written in place before it is given up, so
// power lost anywhere in that start still leaves the new work offsets.
TEST(KernelStore, CopyIsWrittenInPlaceBeforeItsSpaceIsReused)
{
    store_board first;
    first.start();
    first.k->gc.coord[0][0] = 1;
    kn_store_coords(first.k);
    kn_store_flush(first.k);
    store_board b;
    restart(first, b);
    b.k->gc.coord[0][0] = 2;
    kn_store_coords(b.k);
    b.budget = KN_NVS_COPY_HEAD + 288 + 100;   // the copy, then 100 bytes in place
    kn_store_flush(b.k);
    ASSERT_EQ(b.budget, 0);
    put_block(b.nvs, 16, &b.k->set, 300);      // a shorter settings block: written again first
    for (int64_t cut = 0;; cut++) {
        store_board c;
        memcpy(c.nvs, b.nvs, sizeof c.nvs);
        c.budget = cut;
        c.start();
        store_board again;
        restart(c, again);
        EXPECT_EQ(again.k->bad_blocks, 0u) << cut;
        EXPECT_EQ(again.k->gc.coord[0][0], 2) << cut;
        if (c.budget > 0) break;
        ASSERT_LT(cut, 4096);
    }
}

// Flushing before a reboot does not wait for the retry second.
TEST(KernelStore, FlushWritesFailedBlocksAtOnce)
{
    store_board b;
    b.start();
    b.fail(16, 20);
    kn_store_settings(b.k);
    kn_store_flush(b.k);
    EXPECT_FALSE(kn_store_due(b.k));
    b.fail(0, 0);
    kn_store_flush(b.k);
    EXPECT_FALSE(kn_store_pending(b.k));
}

// The factory image packed into the program: the KR-5's own settings, limits on, the tool
// setter's offset in G59.3, loaded as it is and left as it is.
TEST(KernelStore, BuiltInFactoryImage)
{
    const builtin_file *f = builtin_find("@kr5-kernel.nvs");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->end - f->begin, 4096);
    store_board b;
    memcpy(b.nvs, f->begin, 4096);
    b.start();
    kn_kernel *k = b.k;
    EXPECT_EQ(k->bad_blocks, 0u);
    EXPECT_EQ(b.writes, 0);
    double v;
    struct { uint32_t number; double value; } want[] = {
        {100, 800}, {101, 800}, {102, 800}, {20, 1}, {21, 1}, {22, 541}, {110, 3000}, {132, 82}};
    for (auto &w : want) {
        ASSERT_TRUE(kn_setting(k, w.number, &v)) << w.number;
        EXPECT_EQ(v, w.value) << w.number;
    }
    EXPECT_EQ(k->gc.coord[8][0], -175);
    EXPECT_EQ(b.drain(0), std::string(BANNER) + "ALARM:11\r\n[MSG:Homing cycle required]\r\n");
}
