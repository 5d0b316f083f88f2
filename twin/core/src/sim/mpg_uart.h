// Handwheel UART: the controller board's second serial port, to the handwheel (pendant) port,
// modelled character by character in virtual time. Lives in the firmware's RAM.
#pragma once

#include <cstdint>

struct mpg_uart_counts_t {
    uint32_t tx, rx;
    uint32_t garbled;   // the device's baud differed
    uint32_t lost;      // no receive hook
};

void mpg_uart_reset(void);
void mpg_uart_set_baud(uint32_t baud);   // 0 means 115,200
uint32_t mpg_uart_baud(void);
void mpg_uart_set_rx(void (*hook)(uint8_t byte));
int mpg_uart_putc(uint8_t byte);         // 0 when the ring is full
int mpg_uart_tx_count(void);             // waiting, with the one on the wire
int mpg_uart_tx_free(void);
void mpg_uart_tx_flush(void);
uint32_t mpg_uart_char_ticks(uint32_t baud);
const mpg_uart_counts_t *mpg_uart_counts(void);

// The handwheel side's receiver, attached at run set-up; without it bytes go nowhere.
void mpg_uart_attach(void (*to_device)(uint8_t byte));

// A byte from the handwheel side at the device's baud.
void mpg_uart_from_device(uint8_t byte, uint32_t baud);
