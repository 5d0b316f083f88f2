// Spindle drive, PWM output and auxiliary pins of the test board.
#include "test_board_spindle.h"

#include <math.h>
#include <stdlib.h>

#include "kn_init.h"
#include "kn_modbus.h"

static spindle_board *sb(void *user)
{
    return static_cast<spindle_board *>(static_cast<test_board *>(user));
}

static void reply(spindle_board *b, std::vector<uint8_t> bytes)
{
    // The Modbus CRC goes low byte first, and the whole reply waits in rx for cb_rs485_in to hand
    // out byte by byte.
    uint16_t crc = kn_mb_crc(bytes.data(), (int)bytes.size());
    bytes.push_back((uint8_t)crc);
    bytes.push_back((uint8_t)(crc >> 8));
    b->rx.insert(b->rx.end(), bytes.begin(), bytes.end());
}

// The drive's side of the four request frames.
static void answer(spindle_board *b, const std::vector<uint8_t> &f)
{
    // Byte 3 of the request selects the register or command; an unknown function code gets no
    // reply.
    uint8_t addr = f[0], fn = f[1];
    switch (fn) {
    case 0x01: {
        uint16_t v = b->pd[f[3]];
        reply(b, {addr, fn, 3, f[3], (uint8_t)(v >> 8), (uint8_t)v});
        break;
    }
    case 0x03:
        // Command 0x01 runs forward, 0x11 reverse, and anything else stops.
        b->running = f[3] == 0x01 ? 1 : f[3] == 0x11 ? 2 : 0;
        reply(b, {addr, fn, 1, b->running});
        break;
    case 0x04: {
        // With a slew the ramped output's magnitude is reported, otherwise the set frequency while
        // running. Register 1 gives that frequency, and any other register gives 20 while running
        // and 0 when stopped.
        uint16_t out = b->freq_slew ? (uint16_t)abs(b->out_freq) : b->running ? b->frequency : 0;
        uint16_t v = f[3] == 1 ? out : (b->running ? 20 : 0);
        reply(b, {addr, fn, 3, f[3], (uint8_t)(v >> 8), (uint8_t)v});
        break;
    }
    case 0x05:
        // The new frequency is big-endian in bytes 3 and 4, and both bytes are echoed back.
        b->frequency = (uint16_t)(f[3] << 8 | f[4]);
        reply(b, {addr, fn, 2, f[3], f[4]});
        break;
    }
}

static void cb_rs485_out(void *u, const uint8_t *bytes, int len)
{
    spindle_board *b = sb(u);
    std::vector<uint8_t> f(bytes, bytes + len);
    b->frames.push_back(f);
    // Every frame is recorded, but a silent drive or a frame under 4 bytes gets no answer. An
    // exception reply echoes the function with bit 7 set.
    if (b->drive == spindle_board::SILENT || len < 4) return;
    if (b->drive == spindle_board::EXCEPTION) reply(b, {f[0], (uint8_t)(f[1] | 0x80), 1});
    else answer(b, f);
}

static void cb_rs485_line(void *u, uint32_t baud, int format)
{
    sb(u)->line_baud = baud;
    sb(u)->line_format = format;
}

// Transmission counts as finished at once, and enabling receive needs no action on this board.
static bool cb_rs485_done(void *) { return true; }
static void cb_rs485_rx_on(void *) {}

static int cb_rs485_in(void *u)
{
    spindle_board *b = sb(u);
    if (b->rx.empty()) return -1;
    int byte = b->rx.front();
    b->rx.pop_front();
    return byte;
}

static void cb_pwm(void *u, int enable, int direction, float duty)
{
    sb(u)->pwm.push_back({enable, direction, duty});
}

static void cb_aux_out(void *u, int output, int level) { sb(u)->aux_writes.push_back({output, level}); }
static int cb_aux_in(void *u, int input) { return input < 8 ? sb(u)->aux_inputs[input] : 0; }

spindle_board::spindle_board()
{
    // The spindle kind stays 0 until one of the fit_ calls sets it.
    port.spindle_kind = 0;
    pd[144] = 3000;    // rpm at 50 Hz
    pd[11] = 2000;     // 20 Hz minimum
    pd[5] = 40000;     // 400 Hz maximum
    pd[142] = 35;      // 3.5 A
}

void spindle_board::fit_vfd()
{
    port.spindle_kind = 2;
    port.rs485_line = cb_rs485_line;
    port.rs485_out = cb_rs485_out;
    port.rs485_done = cb_rs485_done;
    port.rs485_rx_on = cb_rs485_rx_on;
    port.rs485_in = cb_rs485_in;
}

void spindle_board::fit_pwm()
{
    port.spindle_kind = 1;
    port.pwm = cb_pwm;
}

void spindle_board::fit_aux(uint8_t outputs, uint8_t inputs)
{
    port.aux_out = cb_aux_out;
    port.aux_in = cb_aux_in;
    port.aux_out_count = outputs;
    port.aux_in_count = inputs;
}

static void cb_encoder(void *u, int32_t out[3])
{
    spindle_board *b = sb(u);
    // floor keeps the count stepping down past 0: 2.25 revolutions at 100 ppr give 225, and -0.25
    // revolutions give -25.
    out[0] = (int32_t)floor(b->spindle_rev * b->enc_ppr);
    out[1] = b->enc_index_pulses;
    out[2] = b->enc_count_at_index;
}

void spindle_board::fit_encoder(uint16_t ppr)
{
    enc_ppr = ppr;
    port.encoder = cb_encoder;
    // The kernel's $38 setting is written only when k->port is set; otherwise only the board's ppr
    // changes.
    if (k->port) k->set.spindle_ppr = ppr;
}

void spindle_board::unplug_encoder() { port.encoder = nullptr; }

// The spindle follows the drive's output (or the fixed speed) within its slew rate; every whole
// revolution passed is an index pulse.
void spindle_board::turn_spindle()
{
    const kn_spindle *s = &k->sp;
    // ramp_dir 1 is forward and 2 is reverse; any other value aims at 0.
    double target = hold_rpm ? fixed_rpm : s->ramp_dir == 1 ? s->ramp_speed : s->ramp_dir == 2 ? -s->ramp_speed : 0;
    double step = slew / 1000;
    // The speed moves at most slew/1000 rpm each millisecond and snaps to the target once within
    // that. A slew of 6000 rpm/s gives 6 rpm per ms.
    spindle_rpm = fabs(target - spindle_rpm) <= step ? target : spindle_rpm + (target > spindle_rpm ? step : -step);
    double before = spindle_rev;
    spindle_rev += spindle_rpm / 60000;
    double a = floor(before), b2 = floor(spindle_rev);
    if (a != b2) {
        enc_index_pulses++;
        // The count at index is the whole revolution crossed, in either direction: going from 0.99
        // to 1.01 or from 1.01 to 0.99 both give 1*enc_ppr.
        enc_count_at_index = (int32_t)(fmax(a, b2) * enc_ppr);
    }
}

// The output ramps to the set frequency in the commanded direction; a reversal passes through 0.
static void ramp_output(spindle_board *b)
{
    int target = b->running == 1 ? b->frequency : b->running == 2 ? -b->frequency : 0;
    // An output and target of opposite sign send the target to 0 first, with the product taken in
    // long. With out 500 and slew 100, a reversal passes 400, 300 and on to 0 before going
    // negative.
    if ((long)target * b->out_freq < 0) target = 0;
    int d = target - b->out_freq;
    b->out_freq += d > b->freq_slew ? b->freq_slew : d < -b->freq_slew ? -b->freq_slew : d;
}

void spindle_board::run_ms(int ms)
{
    for (int i = 0; i < ms; i++) {
        // The drive output ramps and the spindle turns before the step tick, so the foreground
        // pass sees this millisecond's encoder values.
        if (freq_slew) ramp_output(this);
        if (enc_ppr) turn_spindle();
        tick();
        kn_poll(k);
        out += drain(0);
    }
}

void spindle_board::line(const std::string &text)
{
    send(0, text + "\n");
    // One foreground pass and no tick, so no board time passes.
    kn_poll(k);
    out += drain(0);
}

std::string spindle_board::take()
{
    std::string s = out;
    out.clear();
    return s;
}

int spindle_board::frames_of(uint8_t function) const
{
    int n = 0;
    // Frames of one byte or less are skipped.
    for (const auto &f : frames) n += f.size() > 1 && f[1] == function;
    return n;
}
