// About box and notices model: the version, build, system and controller lines, the About
// record, the copied version block and the notices of the outside libraries in this build.
#pragma once

#include <cstddef>

struct sab_about_t {
    char title[160];
    char product[80];
    char version_line[240];
    char controller[200];
    char machine[200];
    char system[200];
    char display[200];
    char language_units[160];
    char contact[200];
};

struct sab_notice_t {
    char id[40];
    char name[80];
    char version[40];
    char what[200];
    char url[160];
    char licence[120];
    const char *text;
};

const char *sab_version(void);
const char *sab_build(void);
const char *sab_os(void);
const char *sab_controller(void);
const sab_about_t *sab_about(const char *display);
const char *sab_copy(const char *display);
const char *sab_text(int kind);
const char *sab_rights(void);
const char *sab_site(void);     // the maker's web site, "https://" and its domain   // the maker's rights notice, the same in every language
int sab_notices(void);
const sab_notice_t *sab_notice(int i);
const char *sab_notices_all(void);
void cat(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *notice_file(const char *name);
