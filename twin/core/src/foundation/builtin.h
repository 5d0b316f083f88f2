// Embedded file table: the web view, machine description, examples, language packs, notices
// and the controller's factory image, packed into the program at build time. Names that begin
// with "/" are served over HTTP under that path; names that begin with "@" are internal.
#pragma once

struct builtin_file {
    const char *name;
    const char *begin;   // first byte of the content
    const char *end;     // just past the last byte; *end is always a NUL outside the content
};

// The entry whose name equals `name` byte for byte (case-sensitive, no normalisation), or null.
const builtin_file *builtin_find(const char *name);

// True: this program carries the table.
bool builtin_available(void);

// Sets *count to the number of entries and returns the first one; the order never changes.
const builtin_file *builtin_list(int *count);
