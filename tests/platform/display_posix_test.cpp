// Display adapters from a small sysfs tree: PCI display controllers in bus order, with the
// Windows form of the device id and the name from the PCI ID database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

const std::string fixture_root = std::string(SONDREL_FIXTURES_DIR) + "/sysfs";

// The fixture's adapters named through libpci, and on a host without libpci, where each keeps
// its record and is named by its numeric ids.
TEST(DisplayAdapters, ListsDisplayControllersInBusOrderWithWindowsIdsAndDatabaseNames) {
    const char* const device_ids[] = {
        "PCI\\VEN_8086&DEV_3E92&SUBSYS_86941043&REV_00",
        "",  // a display controller whose ids cannot be read
        "PCI\\VEN_10DE&DEV_1B80&SUBSYS_85AA1043&REV_A1",
        "PCI\\VEN_FFF1&DEV_1234&SUBSYS_00000000&REV_01",
    };
    struct Case {
        const char* pci_library;
        std::vector<std::string> device_strings;
    };
    const Case cases[] = {
        {"libpci.so.3",
         {"Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]", "",
          "NVIDIA Corporation GP104 [GeForce GTX 1080]", "Device fff1:1234"}},
        {"libpci-not-installed.so.3",
         {"Device 8086:3e92", "", "Device 10de:1b80", "Device fff1:1234"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pci_library);
        const std::vector<platform::DisplayAdapter> adapters =
            platform::display_adapters(fixture_root, c.pci_library);
        ASSERT_EQ(adapters.size(), std::size(device_ids));
        for (size_t i = 0; i < adapters.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(adapters[i].device_id, device_ids[i]);
            EXPECT_EQ(adapters[i].device_string, c.device_strings[i]);
        }
    }
}

TEST(DisplayAdapters, DefaultLoadsLibpci) {
    const auto adapters = platform::display_adapters(fixture_root);
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_EQ(adapters[2].device_string, "NVIDIA Corporation GP104 [GeForce GTX 1080]");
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
