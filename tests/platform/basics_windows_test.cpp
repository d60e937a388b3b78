// Windows-only behaviour of the platform layer: processors over all groups, display adapters.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "platform/platform.h"

namespace {

// The system's own processor groups, counted independently of GetActiveProcessorCount.
int processors_in_all_groups() {
    // The first call has no buffer, so it fails and only stores the needed byte count in length.
    DWORD length = 0;
    ::GetLogicalProcessorInformationEx(RelationGroup, nullptr, &length);
    std::vector<char> buffer(length);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    // -1 stands for a failed query; the caller's check for a count above 0 then stops the test
    // before anything is compared.
    if (length == 0 || !::GetLogicalProcessorInformationEx(RelationGroup, info, &length)) return -1;
    int count = 0;
    // RelationGroup yields a single record whose GroupInfo array has one entry per active group,
    // so no walk over further records is needed.
    for (WORD group = 0; group < info->Group.ActiveGroupCount; ++group)
        count += info->Group.GroupInfo[group].ActiveProcessorCount;
    return count;
}

TEST(PlatformWindows, ProcessorCountCoversEveryProcessorGroup) {
    const int expected = processors_in_all_groups();
    ASSERT_GT(expected, 0);
    EXPECT_EQ(platform::processor_count(), expected);
}

TEST(PlatformWindows, DisplayAdaptersComeFromTheSystemWhateverTheRoot) {
    const auto adapters = platform::display_adapters();
    // The fixture tree is passed as root, yet the result must equal the plain call's, entry by
    // entry and in the same order.
    const auto with_fixture_root = platform::display_adapters(SONDREL_FIXTURES_DIR "/sysfs");
    // Has to be an ASSERT: the loop below indexes both lists by the size of one.
    ASSERT_EQ(with_fixture_root.size(), adapters.size());
    for (size_t i = 0; i < adapters.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(with_fixture_root[i].device_id, adapters[i].device_id);
        EXPECT_EQ(with_fixture_root[i].device_string, adapters[i].device_string);
        EXPECT_FALSE(adapters[i].device_string.empty());
    }
}

}  // namespace
