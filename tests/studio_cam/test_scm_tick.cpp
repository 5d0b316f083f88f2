// A tick of a large job with many kept versions allocates no more than the job JSON it compares
// with the version shown: the model's record is fixed, and nothing is listed or read again.
#include "scm_job_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCM_TICK_NO_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SCM_TICK_NO_COUNT 1
#endif

#ifndef SCM_TICK_NO_COUNT
// Counts the heap blocks taken while counting is on; the C library does the work.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
static long scm_tick_blocks;
static bool scm_tick_counting;
extern "C" void *malloc(size_t n)
{
    if (scm_tick_counting) scm_tick_blocks++;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size)
{
    if (scm_tick_counting) scm_tick_blocks++;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n)
{
    if (scm_tick_counting) scm_tick_blocks++;
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }

namespace {

template <class F> long scm_tick_count(F f)
{
    scm_tick_blocks = 0;
    scm_tick_counting = true;
    f();
    scm_tick_counting = false;
    return scm_tick_blocks;
}

}   // namespace
#endif

TEST_F(ScmJob, ATickAllocatesOnlyTheComparedJobText)
{
#ifdef SCM_TICK_NO_COUNT
    GTEST_SKIP() << "the address sanitizer owns the heap";
#else
    std::string rest;
    for (int i = 1; i < SCM_OPS; i++) rest += R"(,{"op":"face","x0":0,"y0":0,"x1":9,"y1":9,"depth":)" + std::to_string(i + 1) + "}";
    char err[600] = "";
    for (int v = 0; v < 500; v++) {   // each version differs from the one before, so each is kept
        std::string doc = R"({"features":[{"op":"face","x1":9,"y1":9,"depth":)" + std::to_string(v + 1) + "}" + rest + "]}";
        json_node *j = json_parse(doc.c_str(), nullptr, 0);
        ASSERT_GT(cam_job_save("generated.nc", j, "operator", nullptr, 0, nullptr, err, sizeof err), 0) << err;
        json_free(j);
    }
    scm_c.polled_at = 0;
    scm_poll(nullptr);
    ASSERT_EQ(scm_c.n_ops, SCM_OPS);
    ASSERT_EQ(scm_view()->version_no, 500);
    ASSERT_EQ(scm_rows(), 5 + SCM_OPS);
    long json = scm_tick_count([] { free(scm_job_json()); });
    ASSERT_GT(json, 0);
    EXPECT_LE(scm_tick_count([] { scm_poll(nullptr); }), json);
    // Looking for a newer version among the 500 reads none of them.
    scm_c.polled_at = 0;
    EXPECT_LE(scm_tick_count([] { scm_poll(nullptr); }), json + 2);
#endif
}
