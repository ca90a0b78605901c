// The SocketCAN exports through the shared library's C interface, on this
// machine as it is (no simulated interface can be installed from here): lists
// that are never null, probes that open nothing, opens that fail cleanly and
// closes that always succeed.
#include <gtest/gtest.h>

#include "qz_velmo_sdk.h"

namespace {

TEST(SocketCanExports, ListingIsNeverNullAndFreesAcceptWhatTheyGet) {
    CSocketCanDeviceList* list = list_socketcan_devices();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->devices == nullptr, list->count == 0);
    for (size_t i = 0; i < list->count; ++i) EXPECT_NE(list->devices[i].name, nullptr);
    free_socketcan_device_list(list);
    free_socketcan_device_list(nullptr);
}

TEST(SocketCanExports, ProbesAndRefusedOpens) {
    for (const char* name :
         {static_cast<const char*>(nullptr), "lo", "no-such-iface", "", "../../etc", "can0/type"})
        EXPECT_FALSE(is_socketcan_available(name)) << (name ? name : "(null)");
    for (const char* name : {"", ".", "..", "a/b", "can:0", "has space", "sixteen-bytes-xx"}) {
        EXPECT_EQ(init_socketcan_can(name), -1) << name;
        EXPECT_EQ(init_socketcan_canfd(name), -1) << name;
    }
    close_socketcan();
    close_socketcan();
}

}  // namespace
