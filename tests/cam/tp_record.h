// A toolpath record that frees itself, for the record's, the writer's and the moves' tests.
#pragma once

#include <string>

#include "cam/cam_tp.h"

struct TpRecord {
    cam_tp_t tp;
    TpRecord() { cam_tp_init(&tp); }
    ~TpRecord() { cam_tp_free(&tp); }
    TpRecord(const TpRecord &) = delete;
    TpRecord &operator=(const TpRecord &) = delete;
    const cam_move_t &at(int i) const { return tp.moves[i]; }
    std::string text(int i) const { return tp.text + tp.moves[i].text; }
};
