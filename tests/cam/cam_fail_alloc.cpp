// Replaces realloc and malloc in the test program: they count the calls while armed, fail the
// chosen one and otherwise hand over to the allocator's own. Under AddressSanitizer the runtime's
// functions are weak aliases of its interceptors, so ours take their place and pass on to the
// interceptors; elsewhere they pass on to the C library.
#include "cam_fail_alloc.h"

#include <cerrno>
#include <cstddef>
#include <pthread.h>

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

// Plain ints with atomic builtins, read without the sanitizer's checks: malloc is called before
// AddressSanitizer has set itself up.
static int g_fail_at, g_seen;
// Only the thread that armed the count: threads the code under test starts allocate in the C
// library and the sanitizer's own start-up, which cannot take a failure.
static pthread_t g_owner;

#define KR5_CAM_RAW __attribute__((no_sanitize("address", "undefined")))

KR5_CAM_RAW static bool cam_fail_this_call()
{
    int at = __atomic_load_n(&g_fail_at, __ATOMIC_RELAXED);
    if (at > 0 && pthread_equal(pthread_self(), g_owner) && __atomic_add_fetch(&g_seen, 1, __ATOMIC_RELAXED) == at) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

extern "C" KR5_CAM_RAW void *realloc(void *p, size_t n) noexcept
{
    return cam_fail_this_call() ? nullptr : KR5_CAM_NEXT_REALLOC(p, n);
}

// The compiler may turn realloc(nullptr, n) into malloc(n).
extern "C" KR5_CAM_RAW void *malloc(size_t n) noexcept { return cam_fail_this_call() ? nullptr : KR5_CAM_NEXT_MALLOC(n); }

void cam_fail_nth(int n)
{
    if (n > 0) {
        g_owner = pthread_self();
        __atomic_store_n(&g_seen, 0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&g_fail_at, n, __ATOMIC_RELAXED);
}

int cam_fail_seen() { return __atomic_load_n(&g_seen, __ATOMIC_RELAXED); }
