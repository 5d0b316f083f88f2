// Firmware debug channel: the twin's console for the firmware's binary device channel. Short
// text requests become COBS-framed binary requests; every frame the firmware sends back becomes
// one JSON object in the event trace (and on standard output when the batch sender echoes).
#pragma once

#include <cstddef>
#include <cstdint>

enum { KDEV_FRAME_MAX = 32 };   // room kdev_request needs for any encoded request

// 1 with the encoded frame (delimiter included) in frame[KDEV_FRAME_MAX] and its length in *len;
// 0 with a message in err.
int kdev_request(const char *text, uint8_t *frame, size_t *len, char *err, size_t errlen);

void kdev_rx(uint8_t byte);       // a byte the firmware sent on the device channel
void kdev_set_echo(bool on);      // print each frame on standard output too
uint32_t kdev_frames_bad(void);   // frames dropped for their length or CRC
