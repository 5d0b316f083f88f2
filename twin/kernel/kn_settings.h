// Settings table and values: one row per $-setting (or per group of six per-axis settings),
// lookup by number, reading values as numbers and text, and validated changes with their side
// effects. The values live in the kernel's settings block, which is also the stored image.
#pragma once

#include "kn_kernel.h"

// Data types of a row.
enum {
    KN_ST_BOOL = 0, KN_ST_BITFIELD = 1, KN_ST_XBITFIELD = 2, KN_ST_RADIO = 3, KN_ST_AXISMASK = 4,
    KN_ST_INTEGER = 5, KN_ST_FLOAT = 6, KN_ST_STRING = 7
};

// Row flags.
enum { KN_SF_AXIS = 0x01, KN_SF_REBOOT = 0x02, KN_SF_ZERO = 0x04, KN_SF_POSITIVE = 0x08 };

#define KN_SETTING_ROWS 94
#define KN_GROUP_AXIS 43       // per-axis rows; shown as 44 + axis

struct kn_setting_def {
    uint16_t number;
    uint8_t group;
    uint8_t type;
    uint8_t size;
    uint8_t flags;
    uint16_t offset;
    const char *name;
    const char *unit;
    const char *format;        // option list or display pattern; null: computed or none
    const char *min;
    const char *max;
    float def;                 // -1 for an integer type: all axes
    const char *description;
    bool (*available)(const kn_kernel *k);
};

extern const kn_setting_def kn_setting_defs[KN_SETTING_ROWS];

const kn_setting_def *kn_setting_find(const kn_kernel *k, uint32_t number, uint8_t *axis);
bool kn_setting_available(const kn_kernel *k, const kn_setting_def *row);
bool kn_setting_hidden(const kn_kernel *k, const kn_setting_def *row);
bool kn_setting(const kn_kernel *k, uint32_t number, double *value);
double kn_setting_num(const kn_kernel *k, uint32_t number);   // 0 when not a numeric setting
char *kn_setting_value(const kn_kernel *k, const kn_setting_def *row, uint8_t axis, char *text);
char *kn_setting_name(const kn_setting_def *row, uint8_t axis, char *text);
uint8_t kn_setting_group(const kn_setting_def *row, uint8_t axis);
bool nth_setting(const kn_kernel *k, int index, const kn_setting_def **row, uint8_t *axis);
uint32_t get_uint(const kn_kernel *k, uint16_t number, uint8_t size, uint8_t flags, uint16_t offset,
                  uint8_t axis);
// The option list of a row, its own or computed from the board; end of text.
char *put_format(const kn_kernel *k, const kn_setting_def *row, char *text);
int format_entries(const kn_kernel *k, const kn_setting_def *row);

// 0, an error code, or KN_BUSY (travel resolution while the machine moves).
uint32_t kn_setting_set(kn_kernel *k, uint32_t number, const char *value);

void kn_settings_default(kn_kernel *k);
void kn_settings_sane(kn_kernel *k);
void kn_settings_changed(kn_kernel *k);
