// What the pocket and adaptive-clearing tests share: the cutting data, a toolpath record that
// starts at the machine's top, the generator's parameters and a summary line by its head.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_gen.h"
#include "cam/cam_post.h"
#include "cam/cam_tp.h"
#include "gen_run.h"

inline cam_cut_t pk_cut()
{
    cam_cut_t c = {};
    c.r = 3, c.feed = 600, c.plunge = 200, c.feed_ramp = 300, c.ap = 1, c.ae = 2.4, c.clear = 0.2, c.safe_z = 5;
    c.ramp_slope = 0.0524, c.corner_steps = 1;
    return c;
}

// A toolpath record over the machine's top at Z5, freed when dropped.
struct pk_tp_t {
    cam_tp_t tp;
    pk_tp_t()
    {
        cam_tp_init(&tp);
        cam_tp_top(&tp, 5);
    }
    ~pk_tp_t() { cam_tp_free(&tp); }
    std::string program() const
    {
        cam_line_tag_t *map = nullptr;
        int32_t lines = 0;
        char *text = cam_post_grbl(&tp, &map, &lines);
        std::string s = text ? text : "";
        free(text);
        free(map);
        return s;
    }
    int comments_with(const char *part) const
    {
        int n = 0;
        for (int k = 0; k < tp.n; k++)
            n += tp.moves[k].kind == CAM_MOVE_COMMENT && strstr(tp.text + tp.moves[k].text, part) != nullptr;
        return n;
    }
};

// The first summary line that begins with head, or "".
inline std::string pk_comment(const gen_run_t &r, const std::string &head)
{
    for (const std::string &l : r.lines)
        if (!l.compare(0, head.size(), head)) return l;
    return "";
}

inline gen_params_t pk_params()
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 6 n2");
    return p;
}
