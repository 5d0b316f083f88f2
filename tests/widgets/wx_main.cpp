// The widget tests' main: the tests run inside a wx application on a private X server.
#include <gtest/gtest.h>

#include "wx_env.h"

// Read by LeakSanitizer in sanitizer builds (options in LSAN_OPTIONS still apply on top).
extern "C" const char *__lsan_default_options(void)
{
    return "suppressions=" LSAN_SUPP ":print_suppressions=0";
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();   // listing needs no display
    if (!wx_env_start(argv[0])) return 1;
    int rc = RUN_ALL_TESTS();
    wx_env_stop();
    return rc;
}
