/*
 * Builds a simulated hand's default registers and CAN parameters, and carries out what
 * configuration writes do beyond storing their values. apply_defaults fills holding and input
 * registers, choosing generation-specific addresses from the hardware type. apply_holding_write
 * turns limit writes, reboots, resets, self checks and action uploads into changes of the bank or
 * of ConfigState. A settings reset reruns apply_defaults with the state's slave id. can_defaults
 * gives the defaults as CAN parameter bytes, multi-byte values little-endian.
 */
#include "sim/config_model.h"

#include "hand/system_config.h"

namespace velmo::sim::config {

namespace {

constexpr uint16_t kLimitWrites = 938;  // 938, 940, 942, 944
constexpr uint16_t kLimitReads = 946;   // six per limit
constexpr uint16_t kBacklash = 980;
constexpr uint16_t kSelfCheck = 986;
constexpr uint16_t kResetGesture = 902;
constexpr uint16_t kResetSettings = 903;
constexpr uint16_t kSlaveId = 1000;
constexpr uint16_t kReboot = 1009;
constexpr uint16_t kActionCommand = 1098;
constexpr uint16_t kActionRow = 1100;

constexpr uint16_t kLockCurrent = 600;
constexpr uint16_t kProtectedCurrent = 1000;
constexpr uint16_t kTurboInterval = 1000;
constexpr uint16_t kTurboDuration = 300;
constexpr uint16_t kLedColorMode = 0x0102;  // mode 1, colour 2
constexpr uint16_t kBacklashDefaults[] = {12, 8, 10, 10, 9, 11};

// Hardware types 0, 1 and 2 are first generation, and pick then returns the first register of each
// pair.
bool first_generation(const HandProfile& p) {
    return p.hardware_type < 3;
}
uint16_t pick(const HandProfile& p, uint16_t first, uint16_t second) {
    return first_generation(p) ? first : second;
}

}  // namespace

void apply_defaults(RegisterBank& bank, const HandProfile& p, uint8_t slave_id) {
    auto set = [&](uint16_t a, uint16_t v) { bank.set(RegisterKind::Holding, a, v); };
    set(904, 1);  // LED on, buzzer off, vibration on
    set(905, 0);
    set(906, 1);
    // Fingers 1..6 land on registers 930..935.
    for (uint16_t f = 1; f <= 6; ++f) set(929 + f, kProtectedCurrent);
    set(936, kLockCurrent);
    set(937, 0);  // Normalized
    // Four blocks of six follow kLimitReads: minimum 946..951, maximum 952..957, speed 958..963,
    // current 964..969, with finger i at offset i in each.
    for (uint16_t i = 0; i < 6; ++i) {
        set(kLimitReads + i, 0);          // minimum position
        set(kLimitReads + 6 + i, 1000);   // maximum position
        set(kLimitReads + 12 + i, 1000);  // maximum speed
        set(kLimitReads + 18 + i, 800);   // maximum current
        set(kBacklash + i, kBacklashDefaults[i]);
    }
    set(kSlaveId, slave_id);
    set(1001, first_generation(p) ? 0 : 3);  // 115200 / 460800 bit/s
    set(1002, first_generation(p) ? 2 : 7);  // force level Normal / CAN FD 1 Mbit/s
    set(pick(p, 1022, 1064), kLedColorMode);
    set(pick(p, 1030, 1065), 0);  // turbo off
    set(pick(p, 1031, 1066), kTurboInterval);
    set(pick(p, 1032, 1067), kTurboDuration);
    set(pick(p, 1033, 1068), 1);                // auto calibration on
    bank.set(RegisterKind::Input, 2024, 3700);  // millivolts
    bank.set(RegisterKind::Input, 2025, 2);     // not pressing
}

void apply_holding_write(RegisterBank& bank, const HandProfile& p, ConfigState& s, uint16_t address,
                         std::span<const uint16_t> values) {
    // An empty write changes nothing; every case below reads values[0].
    if (values.empty()) return;
    const uint16_t v = values[0];
    // The address must be one of 938, 940, 942, 944, with exactly two values and a finger index
    // below 6. Any other write to 938..944 falls to the switch, where it matches no case.
    if (address >= kLimitWrites && address <= kLimitWrites + 6 &&
        (address - kLimitWrites) % 2 == 0 && values.size() == 2 && v < 6) {
        // Example: 942 with [3, 500] gives limit 2, so register 946 + 12 + 3 = 961 gets 500.
        const uint16_t limit = (address - kLimitWrites) / 2;
        bank.set(RegisterKind::Holding, static_cast<uint16_t>(kLimitReads + limit * 6 + v),
                 values[1]);
        return;
    }
    const uint16_t code = hand::reset_confirm_code();
    switch (address) {
        case kReboot:
            if (v == 1) {
                ++s.reboots;
                // The new id is read from register 1000 only here, so a write to 1000 takes effect
                // only with the next 1009 := 1.
                s.slave_id = static_cast<uint8_t>(bank.get(RegisterKind::Holding, kSlaveId));
            }
            return;
        case kResetGesture:
            // Only the exact confirm code counts; any other value does nothing.
            if (v == code) {
                ++s.gesture_resets;
                s.actions.clear();
            }
            return;
        case kResetSettings:
            if (v == code) {
                ++s.settings_resets;
                // The defaults use the id from the last reboot, not whatever register 1000 holds
                // now.
                apply_defaults(bank, p, s.slave_id);
            }
            return;
        case kSelfCheck:
            s.self_checks.push_back(v);
            return;
        case kActionRow:
            // Rows written outside an upload are dropped; inside one, each write's whole value
            // list becomes one row.
            if (s.uploading) s.rows.emplace_back(values.begin(), values.end());
            return;
        case kActionCommand: {
            // High byte is the mode, low byte the action id: 0x0105 starts an upload of action 5.
            const uint8_t mode = v >> 8, id = v & 0xFF;
            if (mode == 1) {
                s.uploading = id;
                s.rows.clear();
            } else if (mode == 2 && s.uploading == id) {
                // The collected rows replace any action already stored under this id.
                s.actions[id] = s.rows;
                s.uploading.reset();
            } else if (mode == 6) {
                s.runs.push_back(id);
            }
            return;
        }
        default:
            return;
    }
}

std::map<uint8_t, std::vector<uint8_t>> can_defaults(const HandProfile& p, uint8_t slave_id) {
    auto le16 = [](uint16_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    };
    // Interval in the high 16 bits, duration in the low (1000 << 16 | 300), then split into four
    // little-endian bytes.
    const uint32_t turbo = uint32_t{kTurboInterval} << 16 | kTurboDuration;
    std::map<uint8_t, std::vector<uint8_t>> params = {
        {1, {static_cast<uint8_t>(p.sku_code)}},  // the SKU code; 1 reads as right
        {2, {slave_id}},
        {3, {0}},  // turbo off
        {4,
         {static_cast<uint8_t>(turbo), static_cast<uint8_t>(turbo >> 8),
          static_cast<uint8_t>(turbo >> 16), static_cast<uint8_t>(turbo >> 24)}},
        {5, {1}},  // auto calibration on
        {6, {0}},
        {8, {1}},  // LED on, buzzer off, vibration on
        {9, {0}},
        {10, {1}},
        {11, {0}},
        {12, le16(kLockCurrent)},
        {13, {0}},
        {22, {0}},
        {32, {0}},
        {33, {0}},
        {34, {0}},
    };
    // Parameters 16..21 hold the protected current of fingers 1..6.
    for (uint8_t f = 1; f <= 6; ++f) params[15 + f] = le16(kProtectedCurrent);
    return params;
}

}  // namespace velmo::sim::config
