// Host link: the modelled line between the sender and the controller (UART, USB CDC, Telnet).
#pragma once

#include <cstdint>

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

const lcfg *sim_link(void);
bool sim_link_packet(void);
void sim_link_init(void);           // the link's timing and buffers, from sim_init
void sim_link_power_off(void);      // a packet link's board-side buffers empty
int sim_lines(void);
void sim_lines_power_on(int lines);
void uart_kick(void);
