// Choosing the spindle speed and depths of a generated program from the twin's chatter-stability
// and cutting-load models, before the program is tried: only values the request's "cutting" left
// open change, each with its reason and a note.
#pragma once

#include <cstddef>

#include "ai/ai_remedy.h"
#include "cam/cam_gen.h"
#include "foundation/json.h"

struct ai_call;

enum { CHOOSE_NOTE_SIZE = 400 };

// Sends one request to the call's twin and returns its answer (null: none); tests put their own.
extern json_node *(*choose_rq)(ai_call *c, const char *request, double limit_s);

// True when something changed (the note, of CHOOSE_NOTE_SIZE bytes, is not empty).
bool stab_choose(ai_call *c, gen_params_t *p, const gen_info_t *info, const json_node *features,
                 const json_node *cutting, char *note, why_rec *reasons);
bool load_choose(ai_call *c, gen_params_t *p, const gen_info_t *info, const json_node *cutting, char *note,
                 why_rec *reasons);
