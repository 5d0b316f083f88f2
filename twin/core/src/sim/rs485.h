// RS-485 bus: the half-duplex line from the controller board to the spindle drive, modelled
// character by character in virtual time. The controller side is what the kernel reaches
// through its port callbacks; the device side is the drive. Lives in the firmware's RAM.
#pragma once

#include <cstdint>

struct rs485_line_t {
    uint32_t baud;     // 19,200 after reset and when set to 0
    uint8_t parity;    // 0 none, else on
};

struct rs485_counts_t {
    uint32_t tx_bytes, rx_bytes;
    uint32_t lost_half_duplex;   // the device sent while the controller drove the bus
    uint32_t garbled;            // the device's line settings differed
};

// Controller side.
void rs485_reset(void);
void rs485_set_line(uint32_t baud, int parity);
void rs485_send(const uint8_t *bytes, int count);   // takes the bus first
void rs485_write(const uint8_t *bytes, int count);
bool rs485_sent(void);
void rs485_listen(void);                            // releases the bus
int rs485_get(void);                                // next received byte, -1 when none
int rs485_read(void);
int rs485_rx_count(void);
int rs485_rx_free(void);
int rs485_tx_count(void);                           // waiting, with the one on the wire
void rs485_rx_flush(void);
void rs485_tx_flush(void);
void rs485_direction(int driving);
rs485_line_t rs485_controller_line(void);
uint32_t rs485_char_ticks(rs485_line_t line);
const rs485_counts_t *rs485_counts(void);

// The drive's end of the bus and the wiring it runs through, attached at run set-up. Without
// them the bus is intact and nobody listens.
struct rs485_device {
    void (*from_bus)(uint8_t byte, rs485_line_t line);   // the drive hears a byte
    bool (*bus_ok)(void);                               // the wiring carries the bus
};
void rs485_attach(const rs485_device *d);

// Device side: a byte the drive puts on the bus with its own line settings.
void rs485_from_device(uint8_t byte, rs485_line_t line);
