// Replaces realloc in the test binary: it hands over to the allocator's own unless a failure was
// asked for. Under AddressSanitizer the runtime's realloc is a weak alias of its interceptor, so
// ours takes its place and passes on to the interceptor; elsewhere it passes on to the C library.
#include "fail_alloc.h"

#include <atomic>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#define KR5_ASAN_ALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR5_ASAN_ALLOC 1
#endif
#endif

static std::atomic<size_t> g_from{0};

#ifdef KR5_ASAN_ALLOC
extern "C" void *__interceptor_realloc(void *p, size_t n);
#define KR5_NEXT_REALLOC __interceptor_realloc
#else
extern "C" void *__libc_realloc(void *p, size_t n) noexcept;
#define KR5_NEXT_REALLOC __libc_realloc
#endif

extern "C" void *realloc(void *p, size_t n) noexcept
{
    size_t from = g_from.load(std::memory_order_relaxed);
    if (from && n >= from) {
        errno = ENOMEM;
        return nullptr;
    }
    return KR5_NEXT_REALLOC(p, n);
}

void fail_alloc_from(size_t bytes) { g_from.store(bytes, std::memory_order_relaxed); }
