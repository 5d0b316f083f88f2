// Firmware debug channel: request texts to frames, reply frames to JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/kdev.h"
#include "foundation/crc16.h"
#include "foundation/json.h"
#include "session/sender.h"
#include "sim/sim.h"
#include "sim/trace.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds the text of kind-0 trace events that begin with "dev ", with that prefix removed.
std::vector<std::string> g_events;

void listen(uint64_t, int kind, const char *text)
{
    if (kind == 0 && !strncmp(text, "dev ", 4)) g_events.push_back(text + 4);
}

void start()
{
    // The static flag registers the listener only once per process, because trace_listen is called
    // from several tests. The events are cleared on every call.
    static bool listening;
    if (!listening) trace_listen(listen);
    listening = true;
    g_events.clear();
}

// Plain COBS, written out once more for the tests.
bytes cobs(const bytes &in)
{
    // out[code_at] is the code byte of the open block. A zero byte, or a run of 254 data bytes,
    // closes the block with its length + 1. For example, 11 00 22 becomes 02 11 02 22 00.
    bytes out{0};
    size_t code_at = 0;
    for (uint8_t b : in) {
        if (b) out.push_back(b);
        if (!b || out.size() - code_at == 255) {
            out[code_at] = (uint8_t)(out.size() - code_at);
            code_at = out.size();
            out.push_back(0);
        }
    }
    out[code_at] = (uint8_t)(out.size() - code_at);
    out.push_back(0);
    return out;
}

bytes uncobs(const uint8_t *in, size_t n)
{
    bytes out;
    for (size_t i = 0; i < n && in[i];) {
        uint8_t code = in[i++];
        for (int k = 1; k < code; k++) out.push_back(in[i++]);
        // A block with code 255 carries no implied zero. No zero is added before the final
        // delimiter either, so 02 11 02 22 00 decodes back to 11 00 22.
        if (code != 255 && in[i]) out.push_back(0);
    }
    return out;
}

bytes frame(uint8_t type, uint8_t seq, const bytes &data)
{
    bytes p{type, seq};
    p.insert(p.end(), data.begin(), data.end());
    // The CRC covers type, sequence and data, and it is appended low byte first before the COBS
    // step.
    uint16_t crc = crc16_ccitt(p.data(), p.size());
    p.push_back((uint8_t)crc);
    p.push_back((uint8_t)(crc >> 8));
    return cobs(p);
}

void feed(const bytes &b)
{
    // Bytes go to kdev_rx one at a time, just as a serial receiver would hand them over.
    for (uint8_t x : b) kdev_rx(x);
}

void le(bytes &b, uint32_t v, int n)
{
    // Appends the low n bytes of v, least significant first.
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

void f32(bytes &b, float f)
{
    uint32_t u;
    // The float's bit pattern is copied rather than converted, then written as 4 little-endian
    // bytes.
    memcpy(&u, &f, 4);
    le(b, u, 4);
}

// The payload of a request: type, sequence, data (CRC checked and taken off).
bytes request(const char *text, uint8_t *seq = nullptr)
{
    uint8_t f[KDEV_FRAME_MAX];
    size_t len = 0;
    char err[200];
    EXPECT_EQ(kdev_request(text, f, &len, err, sizeof err), 1) << text << ": " << err;
    // A proper frame ends in its only zero byte, the delimiter. The payload must hold at least the
    // type, sequence and 2 CRC bytes.
    EXPECT_EQ(f[len - 1], 0) << text;
    EXPECT_EQ(memchr(f, 0, len - 1), nullptr) << text;
    bytes p = uncobs(f, len);
    EXPECT_GE(p.size(), 4u);
    EXPECT_EQ(crc16_ccitt(p.data(), p.size() - 2), p[p.size() - 2] | p[p.size() - 1] << 8) << text;
    if (seq) *seq = p[1];
    p.resize(p.size() - 2);
    p.erase(p.begin() + 1);   // the sequence
    return p;
}

TEST(Kdev, RequestsAsFrames)
{
    // Numbers are little-endian. "-2" is the 16-bit FE FF, and 010 is read as octal 8. "clear all"
    // sends slot 255. "mask ff00" takes bare hex, giving 00 FF 00 00. Extra spaces are ignored.
    struct { const char *text; bytes payload; } cases[] = {
        {"hello", {1}},
        {"state", {2}},
        {"telemetry 50", {3, 50, 0}},
        {"telemetry -2", {3, 0xFE, 0xFF}},
        {"break 2 line 120", {16, 2, 1, 120, 0, 0, 0}},
        {"break 7 tag 0x1000", {16, 7, 2, 0, 0x10, 0, 0}},
        {"break 1 line 010", {16, 1, 1, 8, 0, 0, 0}},
        {"clear 3", {17, 3}},
        {"clear all", {17, 255}},
        {"list", {18}},
        {"resume", {19}},
        {"step", {20}},
        {"trace 0x100 20", {32, 0, 1, 0, 0, 20}},
        {"mask ff00", {33, 0, 0xFF, 0, 0}},
        {"raw 7f", {0x7F}},
        {"  break   2  line 120 ", {16, 2, 1, 120, 0, 0, 0}},
    };
    for (auto &c : cases) EXPECT_EQ(request(c.text), c.payload) << c.text;
}

TEST(Kdev, SequenceRunsFrom1To255)
{
    uint8_t seq, prev;
    request("hello", &prev);
    // 300 requests make more than one lap, so the wrap from 255 to 1 is crossed at least once and
    // 0 is never used. The counter is global, so the start comes from the first request.
    for (int i = 0; i < 300; i++) {
        request("hello", &seq);
        EXPECT_EQ(seq, prev == 255 ? 1 : prev + 1);
        prev = seq;
    }
}

TEST(Kdev, BadRequests)
{
    // An empty or blank request gets "what?", and every other rejection echoes the text. The
    // limits seen here are slot 256, a line above 32 bits, telemetry 40000, trace count 300, raw
    // 100 (hex 256) and any extra word.
    struct { const char *text, *message; } cases[] = {
        {"", "%dev: what?"},
        {"   ", "%dev: what?"},
        {"bogus", "%dev: unknown request 'bogus'"},
        {"break 2 line", "%dev: unknown request 'break 2 line'"},
        {"break 2 row 5", "%dev: unknown request 'break 2 row 5'"},
        {"break 256 line 5", "%dev: unknown request 'break 256 line 5'"},
        {"break 1 line 4294967296", "%dev: unknown request 'break 1 line 4294967296'"},
        {"telemetry", "%dev: unknown request 'telemetry'"},
        {"telemetry 40000", "%dev: unknown request 'telemetry 40000'"},
        {"clear", "%dev: unknown request 'clear'"},
        {"trace 1 300", "%dev: unknown request 'trace 1 300'"},
        {"mask zz", "%dev: unknown request 'mask zz'"},
        {"mask 1 2", "%dev: unknown request 'mask 1 2'"},
        {"raw 100", "%dev: unknown request 'raw 100'"},
        {"raw 7f goodcrc", "%dev: unknown request 'raw 7f goodcrc'"},
        {"break 1 line 5 6", "%dev: unknown request 'break 1 line 5 6'"},
    };
    for (auto &c : cases) {
        uint8_t f[KDEV_FRAME_MAX];
        size_t len = 0;
        char err[200] = "";
        EXPECT_EQ(kdev_request(c.text, f, &len, err, sizeof err), 0) << c.text;
        EXPECT_STREQ(err, c.message);
    }
}

TEST(Kdev, BadCrcIsCountedNotActedOn)
{
    start();
    uint8_t f[KDEV_FRAME_MAX];
    size_t len;
    char err[100];
    ASSERT_EQ(kdev_request("raw 7f badcrc", f, &len, err, sizeof err), 1);
    bytes p = uncobs(f, len);
    // The payload is 7f plus the sequence, so its CRC bytes sit at p[2] and p[3] and must not
    // match.
    EXPECT_NE(crc16_ccitt(p.data(), 2), p[2] | p[3] << 8);

    uint32_t bad = kdev_frames_bad();
    feed(bytes(f, f + len));
    EXPECT_EQ(kdev_frames_bad(), bad + 1);
    // This decodes to the single byte 0x83, too short for type, sequence and CRC, so it is counted
    // as bad as well.
    feed({0x02, 0x83, 0x00});   // too short to hold a CRC
    EXPECT_EQ(kdev_frames_bad(), bad + 2);
    EXPECT_TRUE(g_events.empty());
}

TEST(Kdev, FrameSplitOverCallsIsDecodedAtItsDelimiter)
{
    start();
    bytes f = frame(131, 9, {4});
    // Nothing may be emitted before the zero delimiter arrives. The ack then reports data byte 4
    // as "rq".
    for (size_t i = 0; i + 1 < f.size(); i++) kdev_rx(f[i]);
    EXPECT_TRUE(g_events.empty());
    kdev_rx(0);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], "{\"dev\":\"ack\",\"seq\":9,\"rq\":4}");
}

bytes state_data(int count, int extra_short = 0)
{
    bytes d{4, 0, 1, 7, (uint8_t)count};
    // Position 1 is -800 and the others are 1000 * (i + 1). With 3 positions the data is 55 bytes,
    // so trimming one byte gives the 54 that the "frame" reply reports.
    for (int i = 0; i < count; i++) le(d, (uint32_t)(i == 1 ? -800 : 1000 * (i + 1)), 4);
    f32(d, 1234.56f);
    le(d, (uint32_t)-1, 4);   // line
    le(d, 12, 2);
    d.push_back(3);
    f32(d, 12000);
    f32(d, 11999.6f);
    d.push_back(1);
    le(d, 5, 4);
    d.push_back(0);
    le(d, 0x0102, 2);
    le(d, 2, 2);
    d.push_back(1);
    d.push_back(100);
    d.push_back(50);
    d.push_back(120);
    d.push_back(1);
    le(d, 77, 4);
    d.resize(d.size() - extra_short);
    return d;
}

TEST(Kdev, RepliesAsJson)
{
    // The kernel name holds a quote, which must come out escaped in the JSON.
    bytes info{1, 3};
    le(info, 24000000, 4);
    le(info, 256, 2);
    info.push_back(8);
    le(info, 256, 2);
    le(info, 2048, 2);
    info.push_back(10);
    for (char c : std::string("kr5\"ker")) info.push_back((uint8_t)c);   // cut to the bytes present

    bytes brk{2};
    le(brk, 120, 4);
    // The tag is printed unsigned as 2147483649, while the positions are signed.
    le(brk, 0x80000001u, 4);
    le(brk, (uint32_t)-5, 4);
    le(brk, 6, 4);
    brk.push_back(9);   // not a whole position

    bytes breaks{1, 1};
    le(breaks, 120, 4);
    // Each entry is slot, kind and a 4-byte value, so 1, 1, 120 becomes [1,1,120].
    breaks.insert(breaks.end(), {3, 2});
    le(breaks, 7, 4);

    bytes tr;
    le(tr, 42, 4);
    tr.push_back(2);
    bytes rec;
    le(rec, 1500, 4);
    le(rec, 250, 2);
    rec.insert(rec.end(), {3, 4});
    le(rec, (uint32_t)-9, 4);
    le(rec, 10, 4);
    // The last 4-byte field, 41, is printed first in the record's JSON array. Only whole records
    // appear, although two were announced.
    le(rec, 41, 4);
    tr.insert(tr.end(), rec.begin(), rec.end());   // one record of the two announced

    // A reply that is too short, or has an unknown type, becomes a "frame" object with its type
    // and data length. A missing ack or nak data byte reads as 0, and "break" carries no seq.
    struct { const char *what; uint8_t type; bytes data; const char *json; } cases[] = {
        {"info", 129, info,
         "{\"dev\":\"info\",\"seq\":5,\"ver\":1,\"axes\":3,\"tick_hz\":24000000,\"trace\":256,\"breaks\":8,"
         "\"rx\":256,\"tx\":2048,\"kernel\":\"kr5\\\"ker\"}"},
        {"state with three positions", 130, state_data(3),
         "{\"dev\":\"state\",\"seq\":5,\"state\":4,\"alarm\":0,\"hold\":1,\"homed\":7,\"pos\":[1000,-800,3000],"
         "\"feed\":1234.6,\"line\":-1,\"queued\":12,\"spindle\":3,\"target\":12000,\"rpm\":12000,"
         "\"coolant\":1,\"tool\":5,\"tool_change\":0,\"limits\":258,\"control\":2,\"probe\":1,"
         "\"ov\":[100,50,120],\"at_break\":1,\"trace\":77}"},
        {"state one byte short", 130, state_data(3, 1), "{\"dev\":\"frame\",\"type\":130,\"len\":54}"},
        {"ack without data", 131, {}, "{\"dev\":\"ack\",\"seq\":5,\"rq\":0}"},
        {"break", 144, brk, "{\"dev\":\"break\",\"slot\":2,\"line\":120,\"tag\":2147483649,\"pos\":[-5,6]}"},
        {"breaks", 146, breaks, "{\"dev\":\"breaks\",\"seq\":5,\"list\":[[1,1,120],[3,2,7]]}"},
        {"trace", 160, tr, "{\"dev\":\"trace\",\"seq\":5,\"next\":42,\"records\":[[41,1500,250,3,4,-9,10]]}"},
        {"nak", 255, {7, 2}, "{\"dev\":\"nak\",\"seq\":5,\"rq\":7,\"why\":2}"},
        {"nak without reason", 255, {7}, "{\"dev\":\"nak\",\"seq\":5,\"rq\":7,\"why\":0}"},
        {"short info", 129, bytes(13, 1), "{\"dev\":\"frame\",\"type\":129,\"len\":13}"},
        {"unknown type", 77, {1, 2, 3}, "{\"dev\":\"frame\",\"type\":77,\"len\":3}"},
    };
    for (auto &c : cases) {
        start();
        feed(frame(c.type, 5, c.data));
        ASSERT_EQ(g_events.size(), 1u) << c.what;
        EXPECT_EQ(g_events[0], c.json) << c.what;
    }
}

// A list too long for one object is cut; the object stays valid JSON within 2,047 characters.
// With echo on (the batch sender's --echo), the whole object also goes to standard output.
TEST(Kdev, LongListsAreCutAndEchoed)
{
    start();
    bytes list;
    for (int i = 0; i < 600; i++) {
        list.insert(list.end(), {(uint8_t)i, 1});
        // 600 entries of 6 bytes each, with a value above the signed 32-bit range, to check that
        // it is printed unsigned.
        le(list, 4000000000u, 4);
    }
    kdev_set_echo(true);
    testing::internal::CaptureStdout();
    feed(frame(146, 1, list));
    std::string out = testing::internal::GetCapturedStdout();
    kdev_set_echo(false);

    char head[40];
    snprintf(head, sizeof head, "[%12.6f] dev> {", (double)sim.now / SIM_HZ);
    // The prefix "[", 12-character time, "] dev> " is 20 characters. Comparing 21 also checks the
    // "{", and j drops that prefix and the trailing newline.
    ASSERT_EQ(out.compare(0, 21, head), 0) << out;
    ASSERT_EQ(out.back(), '\n');
    std::string j = out.substr(20, out.size() - 21);
    EXPECT_LE(j.size(), 2047u);
    EXPECT_GT(j.size(), 2000u);
    char err[200];
    json_node *n = json_parse(j.c_str(), err, sizeof err);
    ASSERT_NE(n, nullptr) << err;
    size_t kept = json_get(n, "list")->count;
    EXPECT_GT(kept, 50u);
    EXPECT_LT(kept, 600u);
    EXPECT_EQ(json_num(json_at(json_at(json_get(n, "list"), kept - 1), 2), 0), 4000000000.0);
    json_free(n);
    ASSERT_EQ(g_events.size(), 1u);
    // The traced event must match the start of the echoed object.
    EXPECT_EQ(j.compare(0, g_events[0].size(), g_events[0]), 0);
}

}  // namespace
