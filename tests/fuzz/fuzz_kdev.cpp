// Debug channel: request texts and reply bytes from the firmware.
#include <cstdint>
#include <cstring>
#include <string>

#include "kdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    uint8_t frame[KDEV_FRAME_MAX];
    size_t len;
    char err[300];
    kdev_request(text.c_str(), frame, &len, err, sizeof err);
    for (size_t i = 0; i < size; i++) kdev_rx(data[i]);
    kdev_rx(0);
    return 0;
}
