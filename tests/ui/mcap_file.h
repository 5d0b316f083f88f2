// A hand-made MCAP recording: records of the few kinds the player reads, written to a file.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_files.h"

// Little-endian bytes of v, n of them, appended.
inline void mcap_le(std::vector<uint8_t> &b, uint64_t v, int n)
{
    // Appends the n lowest bytes of v, least significant first; for example v=0x0102 with n=4
    // appends 02 01 00 00. Bytes above n are dropped.
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// Builds a recording in memory: the 8 magic bytes, then records in the order the calls are made,
// and `write` dumps them unchanged.
struct mcap {
    std::vector<uint8_t> b;
    mcap()
    {
        static const char magic[] = "\x89MCAP0\r\n";
        // The literal has 9 chars with its terminator, so only the first 8 are kept.
        b.assign(magic, magic + 8);
    }
    // Each record is its op byte, the body length as 8 little-endian bytes, then the body.
    void record(uint8_t op, const std::vector<uint8_t> &body)
    {
        b.push_back(op);
        mcap_le(b, body.size(), 8);
        b.insert(b.end(), body.begin(), body.end());
    }
    void channel(int id, const std::string &topic)
    {
        std::vector<uint8_t> body;
        // The same id goes in both 2-byte fields, then the topic with a 4-byte length in front.
        mcap_le(body, id, 2), mcap_le(body, id, 2), mcap_le(body, topic.size(), 4);
        body.insert(body.end(), topic.begin(), topic.end());
        mcap_le(body, 4, 4);
        for (char c : std::string("json")) body.push_back((uint8_t)c);
        // An empty 4-byte-length field closes the channel body.
        mcap_le(body, 0, 4);
        record(0x04, body);
    }
    void message(int id, double t, const std::string &data)
    {
        std::vector<uint8_t> body;
        // llround gives whole nanoseconds despite float error, so 0.5 s becomes 500000000 and 0.1
        // s becomes 100000000 rather than 99999999.
        uint64_t ns = (uint64_t)llround(t * 1e9);
        // The message body is the channel id, four zero bytes, the same timestamp twice, then the
        // raw data.
        mcap_le(body, id, 2), mcap_le(body, 0, 4), mcap_le(body, ns, 8), mcap_le(body, ns, 8);
        body.insert(body.end(), data.begin(), data.end());
        record(0x05, body);
    }
    std::string write(const TempDir &dir, const char *name) const
    {
        std::string path = dir / name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(b.data(), 1, b.size(), f);
        fclose(f);
        return path;
    }
};

// The least the player takes: one UI frame at time 0.
inline mcap one_frame_recording(void)
{
    mcap m;
    m.channel(9, "/ui/state");
    m.message(9, 0, "{\"type\":\"state\",\"t\":0,\"state\":\"Idle\"}");
    return m;
}
