// HIL frames: the A5 5A framing of the hardware-in-the-loop emulator. A writer that builds one
// frame at a time in the caller's buffer, and a reader that finds frames in a byte stream and
// resynchronises after damage. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>

enum { HF_HELLO = 1, HF_STATE = 2, HF_COMMAND = 3, HF_PC = 4 };
enum { HF_MAX_PAYLOAD = 4096, HF_MAX_FRAME = 4104, HF_MAX_PC_TEXT = 4088 };

uint16_t hf_crc16(const uint8_t *bytes, size_t count);   // CRC-16/CCITT-FALSE

struct hf_hello_t {
    uint8_t version;
    uint32_t tick_hz;
    uint8_t axes;
    uint32_t steps_per_mm_x1000[3];
};

struct hf_item_t {
    uint8_t kind;        // 1-9
    uint8_t index;       // kinds 1, 8: bits 0-6; kinds 2, 3: the index
    uint8_t flag;        // kinds 1, 8: bit 7; kinds 2, 3: the value; kind 7: the byte
    int16_t value16;     // kind 5
    uint32_t value32;    // kind 7
    uint32_t v[3];       // kind 9
    uint8_t count;       // kinds 4, 6
    uint8_t bytes[64];
    uint64_t tick;
};

struct hf_command_t {
    uint64_t tick;
    uint32_t u[3];
    int16_t s[2];
    uint8_t b[2];
    uint32_t w[2];
};

struct hf_writer {
    uint8_t *buf;        // HF_MAX_FRAME bytes
    size_t pos;
    uint16_t seq;
    uint64_t last_tick;
    bool overflow;
};

void hf_writer_init(hf_writer *w, uint8_t *buf);
size_t hf_hello(hf_writer *w, const hf_hello_t *h);
void hf_state_begin(hf_writer *w, uint64_t start, uint64_t end);
bool hf_state_add(hf_writer *w, const hf_item_t *item);
size_t hf_state_end(hf_writer *w);
size_t hf_command(hf_writer *w, const hf_command_t *c);
size_t hf_pc(hf_writer *w, uint64_t tick, const char *text);

struct hf_view {
    uint8_t type, reserved;
    uint16_t seq;
    const uint8_t *payload;
    uint16_t len;
};

struct hf_reader {
    uint8_t buf[HF_MAX_FRAME + 2];
    size_t fill;
    uint64_t frames;
    uint64_t skipped;
};

typedef void (*hf_frame_fn)(void *user, const hf_view *frame);

void hf_reader_init(hf_reader *r);
size_t hf_feed(hf_reader *r, const uint8_t *bytes, size_t count, hf_frame_fn fn, void *user);

bool hf_hello_read(const hf_view *v, hf_hello_t *out);
bool hf_state_period(const hf_view *v, uint64_t *start, uint64_t *end);
// Iterates the items of a state frame: *pos 0 starts at the first item (and sets *tick to the
// period start). False at the end or at a malformed item; *pos then shows where it stopped.
bool hf_state_next(const hf_view *v, size_t *pos, uint64_t *tick, hf_item_t *out);
bool hf_command_read(const hf_view *v, hf_command_t *out);
bool hf_pc_read(const hf_view *v, uint64_t *tick, char *text, size_t size);
