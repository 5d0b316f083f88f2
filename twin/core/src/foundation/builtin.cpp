// Embedded file table: lookup over the constant table `files` that the build packs
// (twin/core/gen/builtin_files.txt lists the files in table order).
#include "foundation/builtin.h"

#include <cstring>

#include "builtin_table.inc"

static const int files_count = (int)(sizeof files / sizeof files[0]);

const builtin_file *builtin_find(const char *name)
{
    if (!name) return nullptr;
    for (int i = 0; i < files_count; i++)
        if (strcmp(files[i].name, name) == 0) return &files[i];
    return nullptr;
}

bool builtin_available(void) { return true; }

const builtin_file *builtin_list(int *count)
{
    if (count) *count = files_count;
    return files;
}
