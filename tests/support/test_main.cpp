#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

// Record times use the local time zone: fix it so results do not depend on the machine.
int main(int argc, char** argv) {
    setenv("TZ", "CST-8", 1);
    tzset();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
