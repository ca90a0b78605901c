// The hand as an EtherCAT slave: its CoE dictionary and its PDO layout, by hand kind.
#include <algorithm>

#include "sim/ec_sim_master.h"

namespace velmo::sim {
namespace {

// These are the data type codes entries report; number() picks one from the bit length.
constexpr uint16_t kUnsigned8 = 0x0005;
constexpr uint16_t kUnsigned16 = 0x0006;
constexpr uint16_t kUnsigned32 = 0x0007;
constexpr uint16_t kUnsigned64 = 0x001B;
constexpr uint16_t kVisibleString = 0x0009;
// Every text entry is exactly this many bytes, padded with zeros or cut.
constexpr size_t kTextBytes = 32;

// Stores the value little-endian in bits/8 bytes and drops the higher bytes: number(.., 16,
// 0x12345) keeps 0x45, 0x23. Any length other than 8, 16 or 32 gets the 64-bit type code, but its
// byte count still follows bits.
EcSimEntry number(std::string name, uint16_t bits, uint64_t value) {
    EcSimEntry e;
    e.name = std::move(name);
    e.bit_length = bits;
    e.data_type = bits == 8    ? kUnsigned8
                  : bits == 16 ? kUnsigned16
                  : bits == 32 ? kUnsigned32
                               : kUnsigned64;
    for (size_t i = 0; i < bits / 8u; ++i)
        e.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return e;
}

// A value of 32 bytes or more is cut to 32 with no terminating zero; shorter values end in zeros.
EcSimEntry text(std::string name, const std::string& value) {
    EcSimEntry e;
    e.name = std::move(name);
    e.bit_length = kTextBytes * 8;
    e.data_type = kVisibleString;
    e.value.assign(kTextBytes, 0);
    std::copy_n(value.begin(), std::min(value.size(), kTextBytes), e.value.begin());
    return e;
}

// Subindex 0 holds the highest subindex; every subindex below it exists (the
// slave lists them all), unused ones as reserved bytes.
void add_max_subindex(EcSimObject& object) {
    // Fills the gaps from 1 up to, but not including, the highest subindex, which already exists;
    // subindex 0 is set last so it never counts as the highest. For example, entries 1, 2 and 20
    // get reserved 3 to 19 and subindex 0 = 20; an empty object gets only subindex 0 = 0.
    uint8_t max = object.entries.empty() ? 0 : object.entries.rbegin()->first;
    for (unsigned sub = 1; sub < max; ++sub)
        if (!object.entries.count(static_cast<uint8_t>(sub)))
            object.entries[static_cast<uint8_t>(sub)] = number("reserved", 8, 0);
    object.entries[0] = number("SubIndex 000", 8, max);
}

// Subindices 1 to 22 leave no gaps, so add_max_subindex only adds subindex 0 = 22. The wrist
// serial number is the profile's serial number with "W" appended.
EcSimObject hand_object(const HandProfile& p) {
    EcSimObject o{0x8000, "Hand", {}};
    o.entries[1] = number("sku_type", 8, p.sku_code);
    o.entries[2] = number("led_enabled", 8, 1);
    o.entries[3] = number("buzzer_enabled", 8, 1);
    o.entries[4] = number("vibration_enabled", 8, 0);
    o.entries[5] = number("unit_mode", 8, 0);
    o.entries[6] = number("calibrate_position", 8, 0);
    o.entries[7] = number("auto_calibration", 8, 1);
    o.entries[8] = number("turbo_mode", 8, 0);
    o.entries[9] = number("turbo_config", 32, 0);
    for (uint8_t finger = 1; finger <= 6; ++finger)
        o.entries[finger + 9] = number("protected_current_" + std::to_string(finger), 16, 1000);
    o.entries[16] = number("thumb_aux_lock_current", 16, 500);
    o.entries[17] = text("ctrl_fw_version", p.firmware_version);
    o.entries[18] = text("ctrl_sn", p.serial_number);
    o.entries[19] = text("wrist_fw_version", p.firmware_version);
    o.entries[20] = text("wrist_sn", p.serial_number + "W");
    o.entries[21] = number("foe_type", 8, 0);
    o.entries[22] = number("foe_access_code", 64, 0);
    add_max_subindex(o);
    return o;
}

// Capacitive hands name 0x8010:6 "touch_vendor"; pressure hands also have
// 0x8010:20 "palm_touch_sn". Other kinds show neither name.
std::optional<EcSimObject> touch_object(const HandProfile& p) {
    // Vendor 0 means no touch object at all. Subindices 1–5 and 7–11 hold per-finger bytes and 6
    // holds the vendor byte, so vendors other than 2 end at 11; vendor 2 adds 20, and reserved
    // bytes fill 12 to 19.
    if (p.touch_vendor == 0) return std::nullopt;
    EcSimObject o{0x8010, "Touch", {}};
    for (uint8_t finger = 1; finger <= 5; ++finger) {
        o.entries[finger] = number("calibrate_" + std::to_string(finger), 8, 0);
        o.entries[finger + 6] = number("reset_" + std::to_string(finger), 8, 0);
    }
    bool marked = p.touch_vendor == 1 || p.touch_vendor == 2;
    o.entries[6] = number(marked ? "touch_vendor" : "sensor_kind", 8, p.touch_vendor);
    if (p.touch_vendor == 2) o.entries[20] = text("palm_touch_sn", p.serial_number + "P");
    add_max_subindex(o);
    return o;
}

// bit_length is the byte size times 8, kept in a uint8_t, so a 92-byte entry reports 736 mod 256 =
// 224 bits while size stays 92.
EcSimPdoEntry pdo_entry(uint16_t index, uint8_t sub, size_t size, std::string name) {
    return EcSimPdoEntry{index, sub, static_cast<uint8_t>(size * 8), size, std::move(name)};
}

// Writes each 16-bit value low byte first, so n values give 2n bytes.
std::vector<uint8_t> words(const uint16_t* values, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(values[i]));
        out.push_back(static_cast<uint8_t>(values[i] >> 8));
    }
    return out;
}

void put_le(std::vector<uint8_t>& out, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Vendor 1 gets three groups of five 2-byte values from 100, 200 and 10, then five 4-byte values
// from 70000 and five 2-byte 2s, 60 bytes in all. Vendor 2 gets 91 plus 6 two-byte values, 194
// bytes. Any other vendor gets an empty image.
std::vector<uint8_t> ec_touch_image(uint8_t touch_vendor) {
    std::vector<uint8_t> out;
    if (touch_vendor == 1) {
        for (uint32_t base : {100u, 200u, 10u})
            for (uint32_t f = 0; f < 5; ++f) put_le(out, base + f, 2);
        for (uint32_t f = 0; f < 5; ++f) put_le(out, 70000 + f, 4);
        for (uint32_t f = 0; f < 5; ++f) put_le(out, 2, 2);
    } else if (touch_vendor == 2) {
        for (uint32_t i = 0; i < 91; ++i) put_le(out, 1000 + i, 2);
        for (uint32_t i = 0; i < 6; ++i) put_le(out, 500 + i, 2);
    }
    return out;
}

// Takes the larger of the highest subindex held and described_max, so an object can claim more
// subindices than it holds; an empty object without described_max gives 0.
uint8_t EcSimObject::max_subindex() const {
    const uint8_t highest = entries.empty() ? 0 : entries.rbegin()->first;
    return std::max(highest, described_max.value_or(0));
}

// Only the first object with a matching index is searched: a subindex missing there returns null
// without looking at later objects.
EcSimEntry* EcSimSlave::entry(uint16_t index, uint8_t subindex) {
    for (EcSimObject& o : dictionary) {
        if (o.index != index) continue;
        auto it = o.entries.find(subindex);
        return it == o.entries.end() ? nullptr : &it->second;
    }
    return nullptr;
}

namespace {

// Reads little-endian word i. A vector too short for it yields 0, so a status part never written
// reads as zero.
uint16_t word_at(const std::vector<uint8_t>& bytes, size_t i) {
    if (2 * i + 1 >= bytes.size()) return 0;
    return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

// Grows a short vector to the 12 bytes of six words first; callers here only pass i below 6.
void set_word(std::vector<uint8_t>& bytes, size_t i, uint16_t v) {
    if (bytes.size() < 12) bytes.resize(12, 0);
    bytes[2 * i] = static_cast<uint8_t>(v);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
}

// The status subindex a control mode moves: 1 positions, 2 speeds, 3 currents.
uint8_t status_part(unsigned mode) {
    // Modes 1 and 2 both move subindex 1, mode 3 moves 2 and mode 4 moves 3; any other mode gives
    // 0, which callers take as "no change".
    return mode == 1 || mode == 2 ? 1 : mode == 3 ? 2 : mode == 4 ? 3 : 0;
}

}  // namespace

// Copies commands into the status values. A whole-hand mode in 0x7000:1 copies six words of
// 0x7000:2 into its status part; then a finger mode in 0x7010:1 copies 0x7010:3 into the word of
// the finger named by 0x7010:2. The finger command runs second, so it wins when both touch the
// same word. Reading through operator[] creates an empty value for any key not set yet.
void follow_commands(EcSimSlave& s) {
    auto value = [&](uint16_t index, uint8_t sub) -> std::vector<uint8_t>& {
        return s.pdo_values[{index, sub}];
    };
    if (uint8_t part = status_part(word_at(value(0x7000, 1), 0))) {
        for (size_t f = 0; f < 6; ++f)
            set_word(value(0x6000, part), f, word_at(value(0x7000, 2), f));
    }
    const std::vector<uint8_t>& mode = value(0x7010, 1);
    const std::vector<uint8_t>& finger = value(0x7010, 2);
    if (uint8_t part = mode.empty() ? 0 : status_part(mode[0]);
        part && !finger.empty() && finger[0] < 6) {
        set_word(value(0x6000, part), finger[0], word_at(value(0x7010, 3), 0));
    }
}

// The dictionary order is the list order a fetch walks: 0x1000, 0x1018, 0x8000, then 0x8010 if
// present, then 0x6000. The touch PDO values are cut from one image in PDO entry order, and each
// of the four motor status parts takes six registers.
EcSimSlave hand_slave(const HandProfile& p) {
    EcSimSlave s;
    s.vendor_id = kSimVendorId;
    s.product_code = kSimProductCode;

    EcSimObject device_type{0x1000, "Device type", {}};
    // 0x1000 holds only subindex 0 and gets no add_max_subindex, so its maximum subindex is 0.
    device_type.entries[0] = number("Device type", 32, 0x1389);
    s.dictionary.push_back(device_type);
    EcSimObject identity{0x1018, "Identity", {}};
    identity.entries[1] = number("Vendor ID", 32, kSimVendorId);
    identity.entries[2] = number("Product code", 32, kSimProductCode);
    add_max_subindex(identity);
    s.dictionary.push_back(identity);
    s.dictionary.push_back(hand_object(p));
    if (auto touch = touch_object(p)) s.dictionary.push_back(*touch);
    EcSimObject status{0x6000, "Motor status", {}};
    status.entries[1] = number("positions", 8, 0);
    add_max_subindex(status);
    s.dictionary.push_back(status);

    s.rx_pdo = {0x1600,
                "RxPDO",
                {pdo_entry(0x7000, 1, 2, "control_mode"), pdo_entry(0x7000, 2, 12, "params_1"),
                 pdo_entry(0x7000, 3, 12, "params_2"), pdo_entry(0x7010, 1, 1, "finger_mode"),
                 pdo_entry(0x7010, 2, 1, "finger_id"), pdo_entry(0x7010, 3, 2, "param_1"),
                 pdo_entry(0x7010, 4, 2, "param_2")}};
    s.tx_pdo = {0x1A00,
                "TxPDO",
                {pdo_entry(0x6000, 1, 12, "positions"), pdo_entry(0x6000, 2, 12, "speeds"),
                 pdo_entry(0x6000, 3, 12, "currents"), pdo_entry(0x6000, 4, 12, "states")}};
    if (p.touch_vendor == 1) {
        for (uint8_t f = 1; f <= 5; ++f)
            s.tx_pdo.entries.push_back(pdo_entry(0x6010, f, 12, "finger_" + std::to_string(f)));
    } else if (p.touch_vendor == 2) {
        for (uint8_t f = 1; f <= 5; ++f)
            s.tx_pdo.entries.push_back(pdo_entry(0x6010, f, 18, "finger_" + std::to_string(f)));
        s.tx_pdo.entries.push_back(pdo_entry(0x6010, 6, 92, "palm"));  // 736 bits, reported cut
        s.tx_pdo.entries.push_back(pdo_entry(0x6010, 7, 12, "summary"));
    }
    const std::vector<uint8_t> touch = ec_touch_image(p.touch_vendor);
    size_t at = 0;
    for (const EcSimPdoEntry& e : s.tx_pdo.entries) {
        if (e.index != 0x6010) continue;
        // Each touch entry takes up to its size from what is left of the image. For vendor 2, the
        // five 18-byte fingers take 90 bytes, the 92-byte palm the next 92, and the summary only
        // the last 12 of 194; for vendor 1, the five 12-byte fingers take exactly 60.
        const size_t n = std::min(e.size, touch.size() - std::min(at, touch.size()));
        s.pdo_values[{e.index, e.subindex}].assign(touch.begin() + at, touch.begin() + at + n);
        at += n;
    }
    // regs is read at part * 6 for four parts, so it must hold at least 24 values.
    auto regs = p.motor_status_registers();
    for (uint8_t part = 0; part < 4; ++part)
        s.pdo_values[{0x6000, static_cast<uint8_t>(part + 1)}] = words(&regs[part * 6], 6);
    return s;
}

}  // namespace velmo::sim
