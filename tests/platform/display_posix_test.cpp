// Display adapters from a small sysfs tree: PCI display controllers in bus order, with the
// Windows form of the device id and the name from the PCI ID database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

const std::string fixture_root = std::string(SONDREL_FIXTURES_DIR) + "/sysfs";

TEST(DisplayAdapters, ListsDisplayControllersInBusOrderWithWindowsIdsAndDatabaseNames) {
    const std::vector<platform::DisplayAdapter> adapters = platform::display_adapters(fixture_root);

    struct Expected {
        const char* device_id;
        const char* device_string;
    };
    const Expected expected[] = {
        {"PCI\\VEN_8086&DEV_3E92&SUBSYS_86941043&REV_00",
         "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]"},
        {"", ""},  // a display controller whose ids cannot be read
        {"PCI\\VEN_10DE&DEV_1B80&SUBSYS_85AA1043&REV_A1",
         "NVIDIA Corporation GP104 [GeForce GTX 1080]"},
        {"PCI\\VEN_FFF1&DEV_1234&SUBSYS_00000000&REV_01", "Device fff1:1234"},
    };
    ASSERT_EQ(adapters.size(), std::size(expected));
    for (size_t i = 0; i < adapters.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(adapters[i].device_id, expected[i].device_id);
        EXPECT_EQ(adapters[i].device_string, expected[i].device_string);
    }
}

TEST(DisplayAdapters, DeviceUnknownToTheDatabaseKeepsTheVendorNameAndTheDeviceNumber) {
    TempDir root;
    const std::string dir = root.file("bus/pci/devices/0000:03:00.0/");
    write_file(dir + "class", "0x030200\n");
    write_file(dir + "vendor", "0x10de\n");
    write_file(dir + "device", "0xfffe\n");
    write_file(dir + "subsystem_vendor", "0x10de\n");
    write_file(dir + "subsystem_device", "0x0001\n");
    write_file(dir + "revision", "0xff\n");

    const auto adapters = platform::display_adapters(root.path());

    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].device_id, "PCI\\VEN_10DE&DEV_FFFE&SUBSYS_000110DE&REV_FF");
    EXPECT_EQ(adapters[0].device_string, "NVIDIA Corporation Device fffe");
}

TEST(DisplayAdapters, RootWithoutPciDevicesGivesNoAdapter) {
    TempDir root;
    EXPECT_TRUE(platform::display_adapters(root.path()).empty());
    EXPECT_TRUE(platform::display_adapters(root.file("missing")).empty());
}

}  // namespace
