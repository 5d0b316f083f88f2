// Analysis pictures. Stand-in until the renderer exists: it draws nothing and says so.
#include "ai/aimg.h"

#include <cstdio>

int aimg_draw(const char *, json_node *, json_node *, const aimg_opts_t *, jb_buf *, jb_buf *, char *words,
              size_t words_size, char *err, size_t err_size)
{
    if (words_size) words[0] = 0;
    snprintf(err, err_size, "analysis pictures are not built yet");
    return 0;
}
