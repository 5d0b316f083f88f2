// libFuzzer target for the picture viewer's PNG reader: any bytes give a picture or a sentence,
// and nothing is left allocated either way.
#include <cstdint>

#include "foundation/img.h"
#include "studio_support/png_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char msg[200];
    img_free(siv_decode(data, size, msg, sizeof msg));
    return 0;
}
