// Host link: the modelled line between the sender and the controller, with the timing of the
// real one. `uart` is the microcontroller's UART reached through a USB-serial adapter that
// packs the controller's bytes and flushes them on a timer; `usb_cdc` and `telnet` are packet
// links that move bytes at frame boundaries into a receive ring the firmware polls. Both
// directions carry a latency and an optional jitter; bytes never overtake each other.
#pragma once

#include <cstddef>
#include <cstdint>

enum { LINK_KIND_UART = 0, LINK_KIND_USB_CDC = 1, LINK_KIND_TELNET = 2 };

struct lcfg {
    int32_t kind;                 // 0 uart, 1 usb_cdc, 2 telnet
    double baud;
    double adapter_timer_ms;
    int32_t adapter_packet;
    double frame_us;
    double poll_us;
    double tx_flush_us;
    int32_t poll_bytes;
    int32_t packet;
    int32_t rx_capacity;
    int32_t tx_buffer;
    double host_out_latency_us;
    double host_in_latency_us;
    double jitter_us;
    int32_t host_dtr;
    int32_t connect_dtr;
};

// The links a board offers, by kind (uart, usb_cdc, telnet), and the one it uses by default.
struct link_board {
    lcfg links[3];
    uint8_t present[3];
    int32_t link_default;
};

// Bytes a sender may have waiting for the firmware; a reader of a socket stops reading while
// the link is this full, so that a client that floods is held back by the socket instead.
constexpr size_t SIM_RX_LIMIT = 1u << 20;

link_board sim_link_board_builtin(void);    // the KR-5 controller board's links
void sim_link_board(const link_board *b);   // the board to choose from (the built-in one at first)

int sim_link_choose(const char *kind, const char *const *params, int nparams, char *err,
                    size_t errlen, double baud);
const lcfg *sim_link(void);
bool sim_link_packet(void);
const char *sim_link_name(void);
void sim_link_seed(uint64_t seed);
void sim_link_init(void);           // the link's timing and buffers, from sim_init
void sim_link_power_off(void);      // the board-side buffers empty

// Sender side. A push is taken whole or not at all: 0 when it would take the bytes waiting
// for the firmware past SIM_RX_LIMIT (an empty link takes any push).
size_t sim_rx_push_tagged(const void *bytes, size_t count, int32_t tag);
size_t sim_rx_push(const void *bytes, size_t count);
size_t sim_rx_room(void);
// The sender went away in the middle of a line: the bytes after its last line end go, wherever
// they wait, in the link or already in the firmware.
void sim_rx_cut(void);
size_t sim_rx_pending(void);
void sim_set_tx_sink(void (*sink)(uint8_t byte));
bool sim_tx_idle(void);
uint64_t sim_link_next_out(void);

// Modem lines: bit 0 DTR, bit 1 RTS.
void sim_lines_set(int lines);
void sim_lines_power_on(int lines);
int sim_lines(void);
int sim_line_state(uint64_t *at, bool *at_power_on);

// The firmware's end of the host channel, which the board attaches at its start.
struct sim_link_fw {
    int (*rx_free)(void);                        // room in the firmware's receive ring
    void (*rx_put)(uint8_t byte, int32_t tag);   // one byte into that ring
    // A byte that cannot go into the full ring yet, offered ahead of its turn: 1 when the
    // firmware took it (a real-time byte), 2 when that was a reset, which voids the bytes waiting
    // before it, 0 when it waits for the ring. `first`: no byte waits before it.
    int (*rx_ahead)(uint8_t byte, bool first);
    // The bytes waiting ahead were cut back to a line end; with `ring`, the unfinished line goes
    // from the firmware's ring and line too.
    void (*rx_cut)(bool ring);
    int (*tx_take)(uint8_t *byte);               // 1 with the firmware's next byte, else 0
    bool (*tx_pending)(void);
};
void sim_link_attach(const sim_link_fw *fw);

// Board side, for the port.
void link_in(void);
int sim_pkt_read(uint8_t *buf, int size, int32_t *tags);
int sim_pkt_write(uint8_t byte);
int sim_pkt_tx_room(void);
int sim_pkt_tx_count(void);
void uart_isr(int irq);
void uart_kick(void);
