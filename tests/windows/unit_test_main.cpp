#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "sim_front.h"

// Record times use the local time zone: fix it so results do not depend on the machine. The C run-time
// reads TZ when the zone is set up again.
int main(int argc, char** argv) {
    _putenv_s("TZ", "CST-8");
    _tzset();
    // Tests drive the simulated front themselves: no market unless a test starts one.
    simfront_set_auto_market(0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
