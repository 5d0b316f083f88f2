// Makes realloc fail on demand inside a test binary, to show what a module does when memory runs
// out; with AddressSanitizer too, through its interceptor.
#pragma once

#include <cstddef>

// From now on every realloc of at least `bytes` fails; 0 stops failing.
void fail_alloc_from(size_t bytes);
