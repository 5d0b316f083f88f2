// Number, axis and date text: the small writers and readers every output line and "$" command
// is built from. Writers append at a position, end with a NUL and return the NUL's position;
// they never check the caller's buffer size. Readers leave their outputs alone on failure.
#pragma once

#include "kn_kernel.h"

static inline bool kn_is_digit(char c) { return c >= '0' && c <= '9'; }
static inline char kn_lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

char *kn_put(char *dst, const char *text);
char *kn_put_u32(char *dst, uint32_t value);
char *kn_put_i32(char *dst, int32_t value);
char *kn_put_float(char *dst, uint8_t decimals, float value);
uint8_t kn_format_decimals(const char *format);

// Values of the configured axes, "," between them, in mm or inches as $13 says.
char *kn_put_values(const kn_kernel *k, char *dst, const float *values);
// As kn_put_values, with X doubled in lathe diameter mode.
char *kn_put_axes(const kn_kernel *k, char *dst, const float *values);
char *kn_put_axes_d(const kn_kernel *k, char *dst, const double *values);

bool kn_read_float(const char *text, size_t *pos, float *out);
bool kn_read_uint(const char *text, size_t *pos, uint32_t *out);

// ISO 8601 date and time without a zone, seconds since 1970-01-01T00:00:00.
char *kn_put_datetime(char *dst, int64_t seconds);
bool kn_read_datetime(const char *text, int64_t *seconds);
void date_of(int64_t days, int32_t *year, uint32_t *month, uint32_t *day);
