// The Generate-program dialog's model (its record: studio/sgn_dialog.h) and the starts of
// "program_generate" for a features list, a list of set-ups or a nest. Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "studio/sgn_dialog.h"

bool sgn_open(const bridge_state_t *state);   // false while a tool call runs
const sgn_dialog_t *sgn_dialog(void);
void sgn_set_features(const char *text);
void sgn_set_name(const char *text);
bool sgn_set_verify(bool on);                 // whether verifying is possible
int sgn_kinds(void);
const char *sgn_kind_name(int kind);
bool sgn_add_feature(int kind);
bool sgn_generate(void);
void sgn_close(void);
const char *sgn_label(int index);
bool sgn_start_job(const char *features, const char *name, const char *title, const char *description, bool verify,
                   const bridge_state_t *state, char *msg, size_t n);
bool sgn_start(const char *features, const char *name, bool verify, const bridge_state_t *state, char *msg, size_t n);
bool sgn_start_setups(const char *setups, const char *name, const char *title, const char *description, bool verify,
                      const bridge_state_t *state, char *msg, size_t n);
bool sgn_start_nest(const char *features, const char *nest, const char *name, const char *title,
                    const char *description, bool verify, const bridge_state_t *state, char *msg, size_t n);
int32_t sgn_generated(void);
