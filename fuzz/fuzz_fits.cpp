// libFuzzer target for fit texts: any text read as a diameter with its fit, and as a feature's
// "d", "width" and "fit" members, is read or refused with a sentence, never past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "cam/fits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 200) return 0;
    // A heap copy of exactly the text, so that a read past its end is caught.
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    fits_t fit;
    char msg[600] = "";
    if (!fits_parse(text, &fit, msg, sizeof msg) && !msg[0]) abort();
    jb_buf b = {};
    const char *forms[4] = {"{\"op\":\"bore\",\"d\":", "{\"op\":\"slot\",\"width\":",
                            "{\"op\":\"pocket\",\"x0\":0,\"x1\":20,\"y1\":8,\"fit\":",
                            "{\"op\":\"contour\",\"shape\":\"circle\",\"side\":\"outside\",\"d\":9,\"fit\":"};
    for (const char *form : forms) {
        b.len = 0;
        jb_puts(&b, "[");
        jb_puts(&b, form);
        jb_str(&b, text);
        jb_puts(&b, "}]");
        char err[200];
        json_node *list = json_parse(b.text, err, sizeof err);
        if (!list) continue;
        fits_t fits[2];
        char axes[2];
        msg[0] = 0;
        int n = fits_sizes(json_at(list, 0), fits, axes, msg, sizeof msg);
        if (n < -1 || n > 2 || (n < 0 && !msg[0])) abort();
        int error = 0;
        json_free(fits_features(list, &error, msg, sizeof msg));
        fits_d(json_at(list, 0));
        json_free(list);
    }
    jb_free(&b);
    free(text);
    return 0;
}
