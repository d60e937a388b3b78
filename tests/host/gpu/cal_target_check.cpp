// The CAL probe built with the sanitizer's enum check (tests/CMakeLists.txt): boards after the
// header's eight enum values report targets that the enum type cannot hold, and reading them
// must not go through that type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gpu_libraries.h"
#include "host/gpu/probes.h"

TEST(CalTargetBeyondHeaderEnum, IsReadAsTheNumberItIs) {
    FakeGpuLibraries fakes;
    fakes.cal("board=8:850:20;board=39:1050:64;board=7:750:8");
    Warnings warnings;
    std::vector<CalDevice> devices;
    probe_cal(warnings, devices);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].target, 8);
    EXPECT_EQ(devices[0].name, "ATI Radeon HD 5800/5900 series (Cypress/Hemlock)");
    EXPECT_EQ(devices[1].target, 39);
    EXPECT_EQ(devices[1].name, "AMD Radeon R9 Fury/R9 Nano/R9 Fury X/R9 Fury X2 (Fiji)");
    EXPECT_EQ(devices[2].target, 7);
}
