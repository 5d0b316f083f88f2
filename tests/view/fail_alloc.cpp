// Replaces realloc in the test binary: it hands over to the C library's own unless a failure was
// asked for. Sanitizer builds keep their allocator and report the seam as unavailable.
#include "fail_alloc.h"

#include <atomic>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KR5_NO_ALLOC_SEAM 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define KR5_NO_ALLOC_SEAM 1
#endif
#endif

static std::atomic<size_t> g_from{0};

#ifndef KR5_NO_ALLOC_SEAM
extern "C" void *__libc_realloc(void *p, size_t n) noexcept;

extern "C" void *realloc(void *p, size_t n) noexcept
{
    size_t from = g_from.load(std::memory_order_relaxed);
    if (from && n >= from) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n);
}

bool fail_alloc_ready(void) { return true; }
#else
bool fail_alloc_ready(void) { return false; }
#endif

void fail_alloc_from(size_t bytes) { g_from.store(bytes, std::memory_order_relaxed); }
