// Makes realloc fail on demand inside a test binary, to show what a module does when memory runs
// out. Not available where a sanitizer owns the allocator.
#pragma once

#include <cstddef>

bool fail_alloc_ready(void);
// From now on every realloc of at least `bytes` fails; 0 stops failing.
void fail_alloc_from(size_t bytes);
