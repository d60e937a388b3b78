/*
 * Checks how the correction factor follows from the processor count and the load, and what is
 * printed when it drops below 1.
 */
#include "accounting/correction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounting/survey.h"
#include "host/host.h"
#include "support/fixture_world.h"
#include "support/process_state.h"

namespace {

TEST(CorrectionFactorTest, OversubscribedLoadScalesTheCycleDown) {
    struct Case {
        int processors;
        double load;
        double factor;
        const char* message;
    };
    // The load is cut to a whole number before it is compared and divided, but printed uncut: 12.7
    // on 8 processors gives 8/12 = 0.666667. A processor count of zero or less leaves the factor
    // at 1.
    const std::vector<Case> cases = {
        {8, 8.9, 1.0, ""},  // whole load 8 is not above 8
        {8, 16.0, 0.5, "<P> facteur correction: 0.500000 (8/16.000000)\n"},
        {8, 12.7, 8.0 / 12, "<P> facteur correction: 0.666667 (8/12.700000)\n"},
        {4, 5.0, 0.8, "<P> facteur correction: 0.800000 (4/5.000000)\n"},  // test mode
        {4, 4.99, 1.0, ""},
        {8, 0.0, 1.0, ""},  // first cycle of a process run
        {0, 16.0, 1.0, ""},
        {-2, 16.0, 1.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors, load " + std::to_string(c.load));
        reset_process_state();
        host.local_ncpus = c.processors;
        cpu_load = c.load;
        correction_factor = 0.25;  // a previous cycle's value must not survive
        testing::internal::CaptureStderr();
        compute_correction_factor();
        // An empty expected message also proves that an uncorrected cycle prints nothing.
        EXPECT_EQ(mask_msg_prefix(testing::internal::GetCapturedStderr()), c.message);
        EXPECT_DOUBLE_EQ(correction_factor, c.factor);
    }
}

}  // namespace
