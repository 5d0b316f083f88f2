// Handwheel host: the far end of the controller's handwheel UART. Sends bytes to the controller
// at the pendant side's baud, one character time apart, and collects the controller's bytes for
// an outside client, the simulated pendant and an optional sink. Twin thread only.
#pragma once

#include <cstddef>
#include <cstdint>

enum { MPG_HOST_RING = 4096 };   // each ring holds one byte less

void mpg_host_reset(void);                    // rings empty, not sending, 115,200 baud
void mpg_host_set_baud(uint32_t baud);        // the pendant side's; 0 means 115,200
uint32_t mpg_host_baud(void);
void mpg_host_sink(void (*sink)(uint8_t byte));   // also gets every controller byte; null: none
// Appends to the out ring and starts sending if idle; the bytes taken (a full ring drops the rest).
size_t mpg_host_send(const uint8_t *bytes, size_t count);
size_t mpg_host_pending(void);                // not yet sent, with the one on the wire
size_t mpg_host_take(uint8_t *buf, size_t size);   // controller bytes kept for an outside client

void mpg_host_from_controller(uint8_t byte);   // every byte the controller's UART completes
void mpg_host_sink(void (*sink)(uint8_t byte));   // also gets every controller byte; null: none
