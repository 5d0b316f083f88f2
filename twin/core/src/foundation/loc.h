// Locale formats, unit systems and typed input. Numbers, money, dates, times and durations for
// people follow the region the language's catalogue describes; physical values are held in the
// base unit of their kind and shown in the user's unit system, always with "." and no grouping
// (only the unit symbol is translated); typed numbers and quantities are read back here too.
// Any thread may format: the state is double-buffered and read without a lock, and ring results
// live in a per-thread ring of 16 buffers of 96 bytes. Machine texts (G-code, files, the
// controller protocol) are never formatted here.
#pragma once

#include <cstddef>
#include <cstdint>

struct jb_buf;

// One region's formatting rules; every text is NUL-terminated and cut to its field.
struct loc_region_info {
    char name[40];         // the "ui.region" tag, empty for "auto" and "lang"
    char display[96];      // the catalogue's own name of its language
    char dec[8];           // plain numbers: decimal mark
    char grp[8];           // plain numbers: group separator, empty for none
    int32_t group;         // digits in the group next to the mark, 0 for no grouping
    int32_t group2;        // digits in every further group
    char cur[8];           // currency code
    char sym[16];          // currency symbol as printed
    int32_t digits;        // decimals of money
    bool after;            // the symbol follows the amount
    bool space;            // a no-break space between amount and symbol
    bool paren;            // always false
    char mdec[8];          // money: decimal mark
    char mgrp[8];          // money: group separator
    char date[40];         // date picture, e.g. "yyyy-MM-dd"
    char time[40];         // time picture with seconds
    char time_short[40];   // time picture without seconds
    bool imperial;         // the catalogue asks for imperial units
};

// ---- regions and locale formats ------------------------------------------------------------------

// Sets the per-run override of a setting ("ui.units", "ui.region", "ui.currency", ...) or,
// with a null value, removes it; then rebuilds. A 17th override is dropped.
void loc_set(const char *key, const char *value);
// The per-run override of a setting, or null when there is none (valid until the next loc_set).
const char *loc_override(const char *key);
void loc_refresh(void);                 // after the settings or the language changed
int32_t loc_serial(void);               // moves at every rebuild; caches compare it
const loc_region_info *loc_region(void);
const char *const *loc_regions(int32_t *count);   // the 32 region tags offered to the user
double loc_rate(void);                  // the machine's cost per hour, 0 when unset

// Each writes into the caller's buffer, cut to its size, and returns it.
char *loc_int(char *buf, size_t size, int64_t value);
char *loc_num(char *buf, size_t size, int32_t decimals, double value);
char *loc_money(char *buf, size_t size, double amount);
const char *loc_money_s(double amount);   // in the ring
char *loc_date(char *buf, size_t size, double t);                  // t: seconds since 1970 UTC,
char *loc_time(char *buf, size_t size, bool seconds, double t);    // shown in local time
char *loc_datetime(char *buf, size_t size, double t);
char *loc_duration(char *buf, size_t size, double seconds);

// ---- unit systems and quantities -----------------------------------------------------------------

// The kinds of quantity; the base unit of each is the metric one.
enum q_kind : unsigned int {
    Q_LEN,      // mm
    Q_FINE,     // µm
    Q_FEED,     // mm/min
    Q_SPEED,    // rpm
    Q_VC,       // m/min
    Q_FZ,       // mm per tooth
    Q_FORCE,    // N
    Q_TORQUE,   // N·m
    Q_POWER,    // W
    Q_TEMP,     // °C
    Q_MASS,     // kg
    Q_VOL,      // mm³
    Q_MRR,      // mm³/s
    Q_ACCEL,    // mm/s²
    Q_KINDS
};

// A display unit: displayed = base × factor + offset.
struct unit_def {
    char id[16];        // ASCII id used in files and settings ("in"); unique with its kind
    int32_t kind;
    double factor;
    double offset;
    int32_t dshift;     // decimals added to a caller's decimals for this unit
    char symbol[24];    // as shown before translation
};

// A unit system: one unit per kind (an index into the units, -1 for unit 0).
struct unit_system {
    char id[24];
    int32_t unit[Q_KINDS];
};

const char *q_name(unsigned int kind);          // "len", ...; "" above 13
const char *q_system(void);                     // id of the current system
int32_t q_systems(void);
const char *q_system_at(int32_t index);         // "" out of range
bool q_imperial(void);                          // the length unit is not mm
bool q_sizes_inch(void);                        // the length unit is the inch
const char *q_unit(unsigned int kind);          // id of the current unit
const char *q_sym(unsigned int kind);           // its symbol, translated
double q_to(unsigned int kind, double base);    // base -> displayed
double q_from(unsigned int kind, double shown); // displayed -> base
int q_dec(unsigned int kind, int decimals);     // decimals + the unit's shift, 0..9

char *q_num(char *buf, size_t size, unsigned int kind, int decimals, double value);   // "12.50"
char *q_fmt(char *buf, size_t size, unsigned int kind, int decimals, double value);   // "12.50 mm"
// 3/8", 1 1/4", 2"; null unless the inches are a positive multiple of 1/64 up to 1,000,000.
char *q_frac(char *buf, size_t size, double inches);

// Ring results.
const char *Q(unsigned int kind, int decimals, double value);    // "12.50 mm"
const char *Qn(unsigned int kind, int decimals, double value);   // "12.50"
const char *Qgn(unsigned int kind, double value);                // "12.5"
const char *Qg(unsigned int kind, double value);                 // "12.5 mm"
const char *Qsize(unsigned int kind, double value);              // 1 1/4" in inch systems
const char *Qdia(unsigned int kind, double value);               // a diameter, without unit in mm
const char *Qmargin(bool computing, double value);               // a stability margin
const char *Qdims(int decimals, double x, double y, double z);   // "100 × 50 × 20 mm"; z < 0: two

// The "region" and "units" members of the browser view's locale message.
void loc_json(jb_buf *b);

// ---- reading typed numbers and quantities ----------------------------------------------------------

// Results of the reader.
enum { LOC_READ = 0, LOC_EMPTY = 1, LOC_AMBIGUOUS = 2, LOC_TWO_MARKS = 3, LOC_NOT_NUMBER = 4 };

// True and the value when the text is one number, optionally followed by the unit symbol (may
// be null or empty); with the unit "in" it also reads fractions (3/8, 1 3/8, 1-3/8) and the inch
// marks.
bool loc_number(const char *text, const char *unit, double *value);
// The result code; an ambiguous text gives both readings (comma as point, comma as separator).
int loc_number_why(const char *text, const char *unit, double *value, double *reading_a,
                   double *reading_b);
bool loc_number_plain(const char *text);   // "-12.5": a number as machines write them

// Hints and refusals for the window thread, in static buffers overwritten by the next call.
const char *loc_reads(const char *text, const char *unit);   // "" or "reads as ..."
const char *loc_why(const char *text, const char *unit);     // "" or why it does not read

// The text in the current unit of the kind; the value stored in base units.
bool q_parse(unsigned int kind, const char *text, double *value);
const char *q_reads(unsigned int kind, const char *text);
const char *q_why(unsigned int kind, const char *text);
