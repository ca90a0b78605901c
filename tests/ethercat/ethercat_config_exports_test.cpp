// The configuration and identity exports on an EtherCAT handle: a host opens
// the simulated master, sets up SDO access and every setting export writes its
// entry of object 0x8000 (subindex and bytes as the hand reads them) and reads
// it back; the device information comes from the SKU and the board texts, its
// hardware type from the touch vendor the SDO set-up found.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "device/device_handle.h"
#include "hand/device_info.h"
#include "hand/identity_reads.h"
#include "hand/settings.h"
#include "qz_velmo_sdk.h"
#include "sim/ec_sim_port.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using sim::EcRequest;
using sim::HandProfile;
using sim::SimMasterFactory;
using Bytes = std::vector<uint8_t>;
using Level = log::Level;

constexpr uint16_t kHandObject = 0x8000;

// A host's EtherCAT handle on master 0 with SDO access set up for slave 0.
class EthercatHandle {
  public:
    explicit EthercatHandle(const HandProfile& profile) : factory_(profile) {
        handle = init_device_handler(4, 0);
        if (handle != nullptr) ethercat_setup_sdo(handle, 0);
        master().clear_requests();
    }
    ~EthercatHandle() {
        if (handle != nullptr) close_device_handler(handle, 4);
    }
    sim::EcSimMaster& master() { return factory_.master(); }
    DeviceContext& ctx() { return handle->inner->ctx; }
    void set_entry(uint8_t subindex, Bytes value) {
        master().with_slave(0, [&](sim::EcSimSlave& s) {
            s.entry(kHandObject, subindex)->value = std::move(value);
        });
    }
    // Subindices of object 0x8000 uploaded, in order.
    std::vector<uint8_t> uploads() {
        std::vector<uint8_t> subs;
        for (const auto& r : master().requests(EcRequest::SdoUpload))
            if (r.index == kHandObject) subs.push_back(r.subindex);
        return subs;
    }

    DeviceHandler* handle = nullptr;

  private:
    SimMasterFactory factory_;
};

TEST(EthercatConfigExports, EachSettingWritesItsEntryAndReadsItBack) {
    struct Case {
        const char* name;
        std::function<void(DeviceHandler*)> set;
        uint8_t subindex;
        Bytes written;
        // Reads the setting back; a setter without a getter reads the LED instead,
        // which only waits for the setter (the handle keeps call order).
        std::function<uint32_t(DeviceHandler*)> get;
        uint32_t read_back;
    };
    const auto led = [](DeviceHandler* h) -> uint32_t { return get_led_enabled(h, 0); };
    const Case cases[] = {
        {"led", [](DeviceHandler* h) { set_led_enabled(h, 0, false); }, 2, {0}, led, 0},
        {"buzzer",
         [](DeviceHandler* h) { set_buzzer_enabled(h, 0, false); },
         3,
         {0},
         [](DeviceHandler* h) -> uint32_t { return get_buzzer_enabled(h, 0); },
         0},
        {"vibration",
         [](DeviceHandler* h) { set_vibration_enabled(h, 0, true); },
         4,
         {1},
         [](DeviceHandler* h) -> uint32_t { return get_vibration_enabled(h, 0); },
         1},
        {"unit mode",
         [](DeviceHandler* h) { velmo_set_finger_unit_mode(h, 0, 1); },
         5,
         {1},
         [](DeviceHandler* h) -> uint32_t { return velmo_get_finger_unit_mode(h, 0); },
         1},
        {"calibrate position",
         [](DeviceHandler* h) { velmo_send_calibrate_position(h, 0); },
         6,
         {1},
         led,
         1},
        {"auto calibration",
         [](DeviceHandler* h) { velmo_set_auto_calibration(h, 0, false); },
         7,
         {0},
         [](DeviceHandler* h) -> uint32_t { return velmo_get_auto_calibration(h, 0); },
         0},
        {"turbo mode",
         [](DeviceHandler* h) { velmo_set_turbo_mode_enabled(h, 0, true); },
         8,
         {1},
         [](DeviceHandler* h) -> uint32_t { return velmo_get_turbo_mode_enabled(h, 0); },
         1},
        {"turbo parameters",
         [](DeviceHandler* h) { velmo_set_turbo_config(h, 0, 0x0102, 0x0304); },
         9,
         {1, 2, 3, 4},
         [](DeviceHandler* h) -> uint32_t {
             CTurboConfig* t = velmo_get_turbo_config(h, 0);
             if (t == nullptr) return 0;
             const uint32_t v = uint32_t{t->interval} << 16 | t->duration;
             free_turbo_config(t);
             return v;
         },
         0x01020304},
        {"protected current, Thumb",
         [](DeviceHandler* h) { velmo_set_finger_protected_current(h, 0, 1, 0x0102); },
         10,
         {2, 1},
         [](DeviceHandler* h) -> uint32_t { return velmo_get_finger_protected_current(h, 0, 1); },
         0x0102},
        {"protected current, Pinky",
         [](DeviceHandler* h) { velmo_set_finger_protected_current(h, 0, 6, 700); },
         15,
         {0xBC, 0x02},
         [](DeviceHandler* h) -> uint32_t { return velmo_get_finger_protected_current(h, 0, 6); },
         700},
        // Only CAN 2.0 clamps the lock current to 1000.
        {"lock current",
         [](DeviceHandler* h) { velmo_set_thumb_aux_lock_current(h, 0, 1500); },
         16,
         {0xDC, 0x05},
         [](DeviceHandler* h) -> uint32_t { return velmo_get_thumb_aux_lock_current(h, 0); },
         1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EthercatHandle hand(HandProfile::for_hardware_type(11));
        ASSERT_NE(hand.handle, nullptr);
        c.set(hand.handle);
        EXPECT_EQ(c.get(hand.handle), c.read_back);
        const auto downloads = hand.master().requests(EcRequest::SdoDownload);
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].index, kHandObject);
        EXPECT_EQ(downloads[0].subindex, c.subindex);
        EXPECT_EQ(downloads[0].data, c.written);
    }
}

TEST(EthercatConfigExports, ReadsFollowTheHandsBytes) {
    EthercatHandle hand(HandProfile::for_hardware_type(11));
    ASSERT_NE(hand.handle, nullptr);
    // Switches are on for any non-zero byte; the mode is Physical only for a byte of 1.
    hand.set_entry(7, {2});
    hand.set_entry(5, {2});
    EXPECT_TRUE(velmo_get_auto_calibration(hand.handle, 0));
    EXPECT_EQ(velmo_get_finger_unit_mode(hand.handle, 0), 0);
    // The turbo pair travels big-endian: interval high, duration low.
    hand.set_entry(9, {0xAB, 0xCD, 0x00, 0x10});
    CTurboConfig* turbo = velmo_get_turbo_config(hand.handle, 0);
    ASSERT_NE(turbo, nullptr);
    EXPECT_EQ(turbo->interval, 0xABCD);
    EXPECT_EQ(turbo->duration, 0x0010);
    free_turbo_config(turbo);
}

TEST(EthercatConfigExports, ShortRepliesAndForeignFingersFailWithoutReadingPastThem) {
    EthercatHandle hand(HandProfile::for_hardware_type(10));
    ASSERT_NE(hand.handle, nullptr);
    // The reply length is what the dictionary declares; a hand declaring fewer
    // bytes than the setting needs fails the read.
    hand.master().with_slave(0, [](sim::EcSimSlave& s) {
        s.entry(kHandObject, 2)->bit_length = 0;
        s.entry(kHandObject, 16)->bit_length = 8;
        s.entry(kHandObject, 9)->bit_length = 24;
    });
    ethercat_setup_sdo(hand.handle, 0);  // the library learns the sizes from a new scan
    EXPECT_FALSE(hand::get_led_enabled(hand.ctx(), 0).ok());
    EXPECT_FALSE(hand::get_thumb_aux_lock_current(hand.ctx(), 0).ok());
    EXPECT_FALSE(hand::get_turbo_config(hand.ctx(), 0).ok());

    // Fingers outside 1..6 would name neighbouring entries: nothing is sent.
    hand.master().clear_requests();
    for (uint8_t finger : {0, 7, 255}) {
        EXPECT_FALSE(hand::set_finger_protected_current(hand.ctx(), 0, finger, 1).ok());
        EXPECT_FALSE(hand::get_finger_protected_current(hand.ctx(), 0, finger).ok());
    }
    EXPECT_TRUE(hand.master().requests().empty());
}

TEST(EthercatConfigExports, TurboLinesOnThisWire) {
    EthercatHandle hand(HandProfile::for_hardware_type(10));
    ASSERT_NE(hand.handle, nullptr);
    testing::LogCapture log;
    ASSERT_TRUE(hand::set_turbo_mode_enabled(hand.ctx(), 0, true).ok());
    ASSERT_TRUE(hand::set_turbo_config(hand.ctx(), 0, 0x0102, 0x0304).ok());
    // The mode's debug line belongs to the other wires; the pair logs its packed value.
    for (const auto& m : log.messages(Level::Debug))
        EXPECT_EQ(m.rfind("set_turbo_mode_enabled", 0), std::string::npos) << m;
    EXPECT_TRUE(log.contains(
        Level::Info, "ec_set_turbo_config, interval: 258, duration: 772, param: 0x1020304"));
}

TEST(EthercatConfigExports, DeviceInformationByHandKind) {
    struct Case {
        uint8_t profile;
        uint16_t sku_code;
        uint8_t sku;
        uint8_t hand_type;
        uint8_t hardware_type;
    };
    const Case cases[] = {
        {10, 1, VELMO_SKU_MEDIUM_RIGHT, 1, VELMO_HARDWARE_TAVO2_BASIC},
        {11, 2, VELMO_SKU_MEDIUM_LEFT, 0, VELMO_HARDWARE_TAVO2_TOUCH},
        {12, 3, VELMO_SKU_SMALL_RIGHT, 1, VELMO_HARDWARE_TAVO2_TOUCH_PRESSURE},
        {10, 4, VELMO_SKU_SMALL_LEFT, 0, VELMO_HARDWARE_TAVO2_BASIC},
        {10, 9, VELMO_SKU_MEDIUM_RIGHT, 1, VELMO_HARDWARE_TAVO2_BASIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.profile) << " sku " << c.sku_code);
        HandProfile profile = HandProfile::for_hardware_type(c.profile);
        profile.sku_code = c.sku_code;
        EthercatHandle hand(profile);
        ASSERT_NE(hand.handle, nullptr);
        CDeviceInfo* info = velmo_get_device_info(hand.handle, 0);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->sku_type, c.sku);
        EXPECT_EQ(info->hand_type, c.hand_type);
        EXPECT_EQ(info->hardware_type, c.hardware_type);
        // The board texts are padded with NULs to their entry's size.
        EXPECT_EQ(info->serial_number, profile.serial_number);
        EXPECT_EQ(info->firmware_version, profile.firmware_version);
        EXPECT_STREQ(info->hardware_version, "");
        free_device_info(info);
        EXPECT_EQ(hand.uploads(), (std::vector<uint8_t>{1, 18, 17, 20, 19}));
        EXPECT_EQ(hand.ctx().slave(0).value()->hardware_type, c.hardware_type);
    }
}

TEST(EthercatConfigExports, DeviceInformationTextsAndFailures) {
    EthercatHandle hand(HandProfile::for_hardware_type(11));
    ASSERT_NE(hand.handle, nullptr);
    testing::LogCapture log;
    hand.set_entry(1, {3});
    hand.set_entry(18, {'S', 'N', 0xC3, 0x28, 0, 0});
    hand.set_entry(20, {'W', 0, 0, 0});
    CDeviceInfo* info = velmo_get_device_info(hand.handle, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, "<Invalid UTF8>");
    free_device_info(info);
    EXPECT_TRUE(log.contains(Level::Debug, "CTRL SN: <Invalid UTF8>"));
    EXPECT_TRUE(log.contains(Level::Debug, "WRIST SN: W"));
    EXPECT_TRUE(log.contains(Level::Debug, "SKU Type: SmallRight"));

    // A wrist text that cannot be read fails the whole read, and the hardware
    // type stays as it was.
    hand.ctx().slave(0).value()->hardware_type = 10;
    hand.master().with_slave(0, [](sim::EcSimSlave& s) {
        for (sim::EcSimObject& o : s.dictionary)
            if (o.index == kHandObject) o.entries.erase(19);
    });
    hand.master().clear_requests();
    EXPECT_EQ(velmo_get_device_info(hand.handle, 0), nullptr);
    EXPECT_EQ(hand.uploads(), (std::vector<uint8_t>{1, 18, 17, 20, 19}));
    EXPECT_EQ(hand.ctx().slave(0).value()->hardware_type, 10);
}

TEST(EthercatConfigExports, SkuReadsIncludingTheScannersSilentOne) {
    HandProfile profile = HandProfile::for_hardware_type(10);
    profile.sku_code = 4;
    EthercatHandle hand(profile);
    ASSERT_NE(hand.handle, nullptr);
    EXPECT_EQ(hand::get_sku_type(hand.ctx(), 0).value(), SkuType::SmallLeft);
    EXPECT_EQ(hand::get_sku_type_silent(hand.ctx(), 0).value(), SkuType::SmallLeft);
    EXPECT_EQ(hand.uploads(), (std::vector<uint8_t>{1, 1}));
}

}  // namespace
}  // namespace velmo
