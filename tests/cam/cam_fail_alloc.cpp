// Replaces realloc and malloc in the test program: they count the calls while armed and fails the chosen one,
// then hands over to the allocator's own. Under AddressSanitizer the runtime's realloc is a weak
// alias of its interceptor, so ours takes its place and passes on to the interceptor; elsewhere it
// passes on to the C library.
#include "cam_fail_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KR5_CAM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR5_CAM_ASAN 1
#endif
#endif

#ifdef KR5_CAM_ASAN
extern "C" void *__interceptor_realloc(void *p, size_t n);
extern "C" void *__interceptor_malloc(size_t n);
#define KR5_CAM_NEXT_REALLOC __interceptor_realloc
#define KR5_CAM_NEXT_MALLOC __interceptor_malloc
#else
extern "C" void *__libc_realloc(void *p, size_t n) noexcept;
extern "C" void *__libc_malloc(size_t n) noexcept;
#define KR5_CAM_NEXT_REALLOC __libc_realloc
#define KR5_CAM_NEXT_MALLOC __libc_malloc
#endif

static std::atomic<int> g_fail_at{0}, g_seen{0};

static bool cam_fail_this_call()
{
    int at = g_fail_at.load(std::memory_order_relaxed);
    if (at > 0 && g_seen.fetch_add(1, std::memory_order_relaxed) + 1 == at) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

extern "C" void *realloc(void *p, size_t n) noexcept { return cam_fail_this_call() ? nullptr : KR5_CAM_NEXT_REALLOC(p, n); }

// The compiler may turn realloc(nullptr, n) into malloc(n).
extern "C" void *malloc(size_t n) noexcept { return cam_fail_this_call() ? nullptr : KR5_CAM_NEXT_MALLOC(n); }

void cam_fail_nth(int n)
{
    if (n > 0) g_seen.store(0, std::memory_order_relaxed);
    g_fail_at.store(n, std::memory_order_relaxed);
}

int cam_fail_seen() { return g_seen.load(std::memory_order_relaxed); }
