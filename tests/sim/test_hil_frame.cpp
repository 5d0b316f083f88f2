// HIL frame codec: checksum, item encoding, and the reader's resynchronisation on damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/hil_frame.h"

namespace {

// Filled by on_frame in delivery order, so entry i of types and entry i of payloads belong to the
// same frame.
struct Got {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint8_t> types;
};

// Callback for hf_feed: user carries the Got, and the payload's len bytes are copied into a vector
// of its own so the test can inspect them after feeding ends.
void on_frame(void *user, const hf_view *v)
{
    Got *g = (Got *)user;
    g->types.push_back(v->type);
    g->payloads.emplace_back(v->payload, v->payload + v->len);
}

// Each writer call builds its frame in the one shared buf and returns its length, so the bytes are
// copied out before the next frame overwrites them.
std::vector<uint8_t> frame(size_t n, const uint8_t *buf) { return std::vector<uint8_t>(buf, buf + n); }

// A state frame with the given items, all in one period from 0 to 24,000.
std::vector<uint8_t> state_frame(hf_writer *w, uint8_t *buf, const std::vector<hf_item_t> &items)
{
    // The writer needs begin, then the adds, then end; end returns the finished frame's length,
    // header and checksum included.
    hf_state_begin(w, 0, 24000);
    for (auto &it : items) EXPECT_TRUE(hf_state_add(w, &it));
    return frame(hf_state_end(w), buf);
}

hf_item_t step(uint64_t tick, uint8_t axis)
{
    // Zeroing first keeps every field a step item does not use at zero, so field-by-field
    // comparisons hold.
    hf_item_t it = {};
    it.kind = 1;
    it.index = axis;
    it.tick = tick;
    return it;
}

}  // namespace

TEST(HilFrame, Crc16IsCcittFalse)
{
    // "123456789" is the usual check input for this CRC; empty input returns the start value
    // 0xFFFF untouched.
    EXPECT_EQ(hf_crc16((const uint8_t *)"123456789", 9), 0x29B1);
    EXPECT_EQ(hf_crc16(nullptr, 0), 0xFFFF);
}

TEST(HilFrame, TickDeltaOf128TakesTwoBytesAndAnEarlierItemGetsDeltaZero)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    hf_writer_init(&w, buf);
    auto f = state_frame(&w, buf, {step(128, 0), step(100, 1)});
    // Header 8, period 16, then kind, data, delta.
    const uint8_t want[] = {1, 0, 0x80, 0x01, 1, 1, 0x00};
    // Item one is kind 1, axis 0, delta 128 as LEB128 0x80 0x01 (low seven bits 0 with the
    // continue bit, then 1). Item two's tick 100 is below 128, so its delta is clamped to 0 and it
    // decodes as tick 128. The frame is header 8 + period 16 + these 7 + checksum 2 = 33 bytes.
    ASSERT_EQ(f.size(), 8 + 16 + sizeof want + 2);
    EXPECT_EQ(0, memcmp(f.data() + 24, want, sizeof want));

    // The view spans only the payload: it starts after the 8-byte header and leaves out the header
    // and the 2-byte checksum, hence size minus 10.
    hf_view v = {HF_STATE, 0, 0, f.data() + 8, (uint16_t)(f.size() - 10)};
    size_t pos = 0;
    uint64_t tick = 0;
    hf_item_t it;
    // pos starts at the payload's start and tick at 0; each call moves pos on and adds the item's
    // delta to tick.
    ASSERT_TRUE(hf_state_next(&v, &pos, &tick, &it));
    EXPECT_EQ(it.tick, 128u);
    ASSERT_TRUE(hf_state_next(&v, &pos, &tick, &it));
    EXPECT_EQ(it.tick, 128u);
    EXPECT_EQ(it.index, 1);
    // The end is reported as false with pos left exactly at len, not beyond it.
    EXPECT_FALSE(hf_state_next(&v, &pos, &tick, &it));
    EXPECT_EQ(pos, v.len);
}

TEST(HilFrame, EveryItemKindRoundTrips)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    hf_writer_init(&w, buf);
    // Ticks never decrease from one item to the next, so every delta is non-negative and each tick
    // comes back unchanged; kind 9 carries 0xFFFFFFFF, the largest value it takes.
    std::vector<hf_item_t> items(7);
    items[0] = {};
    items[0].kind = 8, items[0].index = 2, items[0].flag = 1, items[0].tick = 5;
    items[1] = {};
    items[1].kind = 3, items[1].index = 1, items[1].flag = 6, items[1].tick = 5;
    items[2] = {};
    items[2].kind = 4, items[2].count = 3, items[2].bytes[0] = 1, items[2].bytes[2] = 0xFF, items[2].tick = 900;
    items[3] = {};
    items[3].kind = 5, items[3].value16 = -1234, items[3].tick = 901;
    items[4] = {};
    items[4].kind = 7, items[4].value32 = 19200, items[4].flag = 1, items[4].tick = 23999;
    items[5] = {};
    items[5].kind = 9, items[5].v[0] = 0xFFFFFFFF, items[5].v[1] = 0, items[5].v[2] = 300, items[5].tick = 23999;
    items[6] = {};
    items[6].kind = 2, items[6].index = 11, items[6].flag = 1, items[6].tick = 23999;
    auto f = state_frame(&w, buf, items);
    hf_view v = {HF_STATE, 0, 0, f.data() + 8, (uint16_t)(f.size() - 10)};
    size_t pos = 0;
    uint64_t tick = 0;
    for (auto &want : items) {
        hf_item_t it;
        ASSERT_TRUE(hf_state_next(&v, &pos, &tick, &it)) << (int)want.kind;
        EXPECT_EQ(it.kind, want.kind);
        EXPECT_EQ(it.tick, want.tick);
        EXPECT_EQ(it.index, want.index);
        EXPECT_EQ(it.flag, want.flag);
        EXPECT_EQ(it.count, want.count);
        // Only the first count bytes are compared, the part of bytes the item uses.
        EXPECT_EQ(0, memcmp(it.bytes, want.bytes, want.count));
        EXPECT_EQ(it.value16, want.value16);
        EXPECT_EQ(it.value32, want.value32);
        EXPECT_EQ(0, memcmp(it.v, want.v, sizeof it.v));
    }
}

TEST(HilFrame, AFullFrameRefusesTheNextItem)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    hf_writer_init(&w, buf);
    hf_state_begin(&w, 0, 24000);
    hf_item_t it = {};
    it.kind = 4;
    it.count = 64;
    int added = 0;
    while (hf_state_add(&w, &it)) added++;
    // The refused add sets overflow, and the frame still closes within HF_MAX_FRAME.
    EXPECT_TRUE(w.overflow);
    // Each item costs 67 bytes: kind 1, count 1, 64 data bytes and a one-byte delta of 0, since
    // every item has tick 0. The room left after header 8, period 16 and checksum 2, divided by
    // 67, is how many fit.
    EXPECT_EQ(added, (HF_MAX_FRAME - 8 - 16 - 2) / 67);
    EXPECT_LE(hf_state_end(&w), (size_t)HF_MAX_FRAME);
}

TEST(HilFrame, HelloCommandAndPcRoundTrip)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    hf_writer_init(&w, buf);
    Got g;
    hf_reader r;
    hf_reader_init(&r);
    hf_hello_t h = {1, 24000000, 3, {800000, 800000, 1600000}};
    auto a = frame(hf_hello(&w, &h), buf);
    hf_command_t c = {77, {1, 2, 3}, {-4, 5}, {6, 7}, {8, 9}};
    auto b = frame(hf_command(&w, &c), buf);
    auto p = frame(hf_pc(&w, 42, "%plant_init"), buf);
    // Byte 6 of the header holds the sequence number; the hello frame took 0, so the command gets
    // 1 and the pc frame 2.
    EXPECT_EQ(b[6], 1);   // sequence numbers count the frames
    EXPECT_EQ(p[6], 2);
    // One reader takes the three frames in three separate feeds and delivers them in order.
    for (auto *f : {&a, &b, &p}) hf_feed(&r, f->data(), f->size(), on_frame, &g);
    ASSERT_EQ(g.types, (std::vector<uint8_t>{HF_HELLO, HF_COMMAND, HF_PC}));

    hf_view v = {HF_HELLO, 0, 0, g.payloads[0].data(), (uint16_t)g.payloads[0].size()};
    hf_hello_t h2;
    ASSERT_TRUE(hf_hello_read(&v, &h2));
    EXPECT_EQ(h2.tick_hz, 24000000u);
    EXPECT_EQ(h2.steps_per_mm_x1000[2], 1600000u);
    hf_command_t c2;
    // Reading checks the view's type, so a hello view is refused as a command.
    EXPECT_FALSE(hf_command_read(&v, &c2));   // not a command frame
    v = {HF_COMMAND, 0, 0, g.payloads[1].data(), (uint16_t)g.payloads[1].size()};
    ASSERT_TRUE(hf_command_read(&v, &c2));
    EXPECT_EQ(c2.tick, 77u);
    EXPECT_EQ(c2.s[0], -4);
    EXPECT_EQ(c2.w[1], 9u);
    v = {HF_PC, 0, 0, g.payloads[2].data(), (uint16_t)g.payloads[2].size()};
    uint64_t tick;
    char text[6];
    // text holds 6 bytes, so 5 characters and the terminator fit.
    ASSERT_TRUE(hf_pc_read(&v, &tick, text, sizeof text));
    EXPECT_EQ(tick, 42u);
    EXPECT_STREQ(text, "%plan");   // cut to the buffer
}

TEST(HilFrame, AFrameSplitAcrossAnyFeedsIsDeliveredOnceWhenItsLastByteArrives)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    hf_writer_init(&w, buf);
    auto f = state_frame(&w, buf, {step(1, 0), step(2, 1)});
    // Every piece size from 1 byte to the whole frame is tried, each with a fresh reader.
    for (size_t piece = 1; piece <= f.size(); piece++) {
        Got g;
        hf_reader r;
        hf_reader_init(&r);
        for (size_t at = 0; at < f.size(); at += piece) {
            size_t n = std::min(piece, f.size() - at);
            size_t got = hf_feed(&r, f.data() + at, n, on_frame, &g);
            // hf_feed returns how many frames it delivered in that call, so only the feed carrying
            // the last byte may return 1.
            EXPECT_EQ(got, at + n == f.size() ? 1u : 0u) << "piece " << piece << " at " << at;
        }
        EXPECT_EQ(g.payloads.size(), 1u);
        // Input split across feeds is not damage: no byte is counted as skipped.
        EXPECT_EQ(r.skipped, 0u);
    }
}

TEST(HilFrame, GarbageIsSkippedAndCountedAndADamagedFrameCostsOnlyItsBytes)
{
    uint8_t buf[HF_MAX_FRAME];
    hf_writer w;
    hf_writer_init(&w, buf);
    auto good = frame(hf_pc(&w, 1, "a"), buf);
    auto bad = frame(hf_pc(&w, 2, "b"), buf);
    bad[10] ^= 0x40;   // inside the payload: the checksum no longer matches
    auto last = frame(hf_pc(&w, 3, "c"), buf);
    std::vector<uint8_t> s = {0x00, 0xA5, 0x13, 0x5A};   // garbage, a lone magic byte among it
    s.insert(s.end(), good.begin(), good.end());
    s.insert(s.end(), bad.begin(), bad.end());
    s.insert(s.end(), last.begin(), last.end());
    Got g;
    hf_reader r;
    hf_reader_init(&r);
    // The reader must drop the 4 garbage bytes and the whole damaged frame yet still find the
    // frame right after it; the second payload ending in 'c' shows that the frame delivered second
    // is the third one written.
    EXPECT_EQ(hf_feed(&r, s.data(), s.size(), on_frame, &g), 2u);
    EXPECT_EQ(r.frames, 2u);
    // skipped counts bytes: 4 of garbage plus every byte of the damaged frame.
    EXPECT_EQ(r.skipped, 4u + bad.size());
    ASSERT_EQ(g.payloads.size(), 2u);
    EXPECT_EQ(g.payloads[1].back(), 'c');
}

TEST(HilFrame, MalformedItemsStopTheIterator)
{
    // kind 0; kind 4 with a count over 64; a LEB128 delta over 63 bits; a kind-9 value over 32 bits.
    const std::vector<std::vector<uint8_t>> items = {
        {0, 0, 0},
        {4, 65},
        {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
        {9, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0, 0},
        {3, 1},   // breaks off
    };
    // Each item is placed after 16 zero bytes, the period's length. Nine 0xFF delta bytes give 63
    // bits and the tenth, 0x01, would set bit 63; the kind-9 bytes 0x80 0x80 0x80 0x80 0x10 decode
    // to 0x10 << 28 = 2^32, one past 32 bits.
    for (auto &item : items) {
        std::vector<uint8_t> p(16, 0);
        p.insert(p.end(), item.begin(), item.end());
        hf_view v = {HF_STATE, 0, 0, p.data(), (uint16_t)p.size()};
        size_t pos = 0;
        uint64_t tick;
        hf_item_t it;
        EXPECT_FALSE(hf_state_next(&v, &pos, &tick, &it)) << (int)item[0];
        // On a refusal pos stays at the bad item's first byte, 16, so the caller can see where
        // decoding stopped.
        EXPECT_EQ(pos, 16u);
    }
}
