// Diagnostics package: the named entries of the ZIP a user may hand to support, collected in
// memory (README, version, scrubbed settings, machines, scrubbed logs, crash reports, work).
#pragma once

#include <cstddef>
#include <cstdint>

struct ssp_entry_t {
    char name[160];
    char *data;        // owned; text entries are NUL-terminated after their size
    uint64_t size;
};

// The window's facts a package is collected from; every text may be null.
struct ssp_work {
    const char *display;
    const char *archive;
    const char *program_name;
    const char *program_text;
    const char *setup_json;
};

int ssp_collect(unsigned mask, const ssp_work *work, ssp_entry_t **out);
void ssp_free(ssp_entry_t *entries, int count);
const char *ssp_part_text(int part);
const char *ssp_part_note(int part);
bool ssp_part_default(int part);
const char *ssp_text(int kind);
bool ssp_reports_dir(char *buf, size_t size, bool make);
void ssp_default_path(char *buf, size_t size);
