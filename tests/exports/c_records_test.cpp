// The C record helpers every export allocates through, and their free functions.
#include "exports/c_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velmo::cexp {
namespace {

// A new record comes back zero-filled. An array of zero records is null, while an array of three
// records is non-null and zero-filled. The array is released with std::free.
TEST(CRecords, NewRecordIsZeroFilledAndEmptyArrayIsNull) {
    CDeviceInfo* info = new_record<CDeviceInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sku_type, 0);
    EXPECT_EQ(info->serial_number, nullptr);
    free_device_info(info);

    // Asking for zero elements gives null here, unlike new_u16_array below, where an empty input
    // still gives a non-null pointer.
    EXPECT_EQ(new_record_array<CDetectedDevice>(0), nullptr);
    CDetectedDevice* devices = new_record_array<CDetectedDevice>(3);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices[2].port_name, nullptr);
    std::free(devices);
}

// new_u16_array copies the values into a block the caller frees. Null is reserved for failure, so
// even an empty input must give a non-null pointer.
TEST(CRecords, U16ArrayIsACopyAndNeverNullOnSuccess) {
    const std::vector<uint16_t> values = {1, 0xFFFF, 300};
    uint16_t* copy = new_u16_array(values);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(copy, copy + 3), values);
    std::free(copy);

    uint16_t* empty = new_u16_array({});
    EXPECT_NE(empty, nullptr);  // success with no values is not the failure result
    std::free(empty);
}

// Each case calls set_string or set_optional_string and expects true. The expected field is either
// the copied text or null.
TEST(CRecords, StringFields) {
    struct Case {
        const char* what;
        std::optional<std::string> text;
        bool optional;
        const char* expected;  // null: the field stays null
    };
    // Worked case: "ab\0cd" is 5 bytes with an embedded NUL. set_string stores "" for it, while
    // set_optional_string stores null, and both still report success.
    const Case cases[] = {
        {"plain text", std::string("SN-123"), false, "SN-123"},
        {"empty text", std::string(""), false, ""},
        {"text with a NUL becomes empty", std::string("ab\0cd", 5), false, ""},
        {"optional present", std::string("2.0.9"), true, "2.0.9"},
        {"optional absent", std::nullopt, true, nullptr},
        {"optional with a NUL is absent", std::string("ab\0cd", 5), true, nullptr},
    };
    for (const Case& c : cases) {
        // The dummy 0x1 is not a real allocation, so the std::free at the loop's end depends on
        // every setter writing the field, null included.
        char* field = reinterpret_cast<char*>(0x1);  // overwritten in every case
        bool ok = c.optional
                      ? set_optional_string(
                            field, c.text ? std::optional<std::string_view>(*c.text) : std::nullopt)
                      : set_string(field, *c.text);
        EXPECT_TRUE(ok) << c.what;
        if (c.expected == nullptr) {
            EXPECT_EQ(field, nullptr) << c.what;
        } else {
            ASSERT_NE(field, nullptr) << c.what;
            EXPECT_STREQ(field, c.expected) << c.what;
        }
        // Freeing null does nothing, so the absent cases need no separate branch.
        std::free(field);
    }
}

// make_list returns a list object even when there are no entries, with devices null and count 0. A
// host can therefore always pass the result to the list's free function.
TEST(CRecords, ListsAreNeverNull) {
    const std::vector<std::string> none;
    // fill reports set_string's result, so its bool decides whether make_list keeps the entry. The
    // next test shows a false return.
    auto fill = [](CSocketCanDeviceInfo& e, const std::string& name) {
        e.is_up = 1;
        return set_string(e.name, name);
    };
    CSocketCanDeviceList* empty = make_list(none, fill, &free_socketcan_device_list);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->devices, nullptr);
    EXPECT_EQ(empty->count, 0u);
    free_socketcan_device_list(empty);

    const std::vector<std::string> names = {"can0", "vcan1"};
    CSocketCanDeviceList* list = make_list(names, fill, &free_socketcan_device_list);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2u);
    EXPECT_STREQ(list->devices[0].name, "can0");
    EXPECT_STREQ(list->devices[1].name, "vcan1");
    EXPECT_EQ(list->devices[1].is_up, 1);
    free_socketcan_device_list(list);
}

// Trace: fill's first call succeeds, and its second returns false. make_list stops there, so calls
// ends at 2 and the third port is never filled. The result is still a non-null list, but with null
// devices and count 0.
TEST(CRecords, AFailedEntryGivesAnEmptyListAndReleasesTheRest) {
    const std::vector<std::string> ports = {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"};
    int calls = 0;
    auto fill = [&](CZqwlDeviceInfo& e, const std::string& port) {
        if (++calls == 2) return false;  // as when the heap runs out
        return set_string(e.port_name, port);
    };
    CZqwlDeviceList* list = make_list(ports, fill, &free_zqwl_device_list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->devices, nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(calls, 2);
    free_zqwl_device_list(list);  // the first port's string went with the failed list
}

// Each array is filled from the first six input values, and missing slots are zero-filled. The
// 0xAB fill makes any slot the function skipped show up as nonzero. Examples: positions {9, 8}
// give {9, 8, 0, 0, 0, 0}; empty states give six zeros; the empty currents give zeros.
TEST(CRecords, MotorStatusTakesTheFirstSixValuesAndZeroFillsShortLists) {
    struct Case {
        const char* what;
        std::vector<uint16_t> positions;
        std::vector<uint8_t> states;
        std::vector<uint16_t> expected_positions;
        std::vector<uint8_t> expected_states;
    };
    const Case cases[] = {
        {"six", {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 255, 0}, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 255, 0}},
        {"more than six",
         {1, 2, 3, 4, 5, 6, 7, 8},
         {3, 3, 3, 3, 3, 3, 3},
         {1, 2, 3, 4, 5, 6},
         {3, 3, 3, 3, 3, 3}},
        {"fewer than six", {9, 8}, {}, {9, 8, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        CMotorStatusData out;
        std::memset(&out, 0xAB, sizeof out);
        // speeds always has exactly six values, so speeds[5] is -6 in every case.
        const std::vector<int16_t> speeds = {-1, -2, -3, -4, -5, -6};
        fill_motor_status(out, c.positions, speeds, {}, c.states);
        EXPECT_EQ(std::vector<uint16_t>(out.positions, out.positions + 6), c.expected_positions)
            << c.what;
        EXPECT_EQ(std::vector<uint8_t>(out.states, out.states + 6), c.expected_states) << c.what;
        EXPECT_EQ(out.speeds[5], -6) << c.what;
        EXPECT_EQ(out.currents[0], 0) << c.what;
        EXPECT_EQ(out.currents[5], 0) << c.what;
    }
}

// fill_array_pressure stores the status as given and the bool as flag 1. The count is capped at
// 25, and unused slots are zeroed. Examples: 30 values give count 25 with values[24] = 25; 0
// values give count 0 and 25 zero slots.
TEST(CRecords, ArrayPressureCapsAtTwentyFiveValues) {
    struct Case {
        size_t values;
        uint16_t expected_count;
    };
    for (const Case& c : {Case{30, 25}, Case{25, 25}, Case{3, 3}, Case{0, 0}}) {
        std::vector<uint16_t> values(c.values);
        // The values start at 1, so a zero in a slot can only come from the zero-fill.
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i + 1);
        CArrayPressureTouchData out;
        std::memset(&out, 0xAB, sizeof out);
        fill_array_pressure(out, 5, true, values);
        EXPECT_EQ(out.status, 5);
        EXPECT_EQ(out.flag, 1);
        EXPECT_EQ(out.count, c.expected_count) << c.values;
        for (size_t i = 0; i < 25; ++i)
            EXPECT_EQ(out.values[i], i < c.expected_count ? i + 1 : 0) << c.values << " at " << i;
    }
}

// force3d_point splits its first argument into high 0x12 and low 0x34 and keeps the second as
// value. The first four bytes read as little-endian therefore give 0xABCD3412: high is byte 0, low
// is byte 1, and value fills bytes 2 and 3.
TEST(CRecords, Force3dPointBytes) {
    CForce3dPoint p = force3d_point(0x1234, 0xABCD);
    EXPECT_EQ(p.high, 0x12);
    EXPECT_EQ(p.low, 0x34);
    EXPECT_EQ(p.value, 0xABCD);
    // Read by a host as one little-endian 32-bit number.
    uint32_t as_u32;
    std::memcpy(&as_u32, &p, 4);
    EXPECT_EQ(as_u32, (0xABCDu << 16) | (0x34u << 8) | 0x12u);
}

}  // namespace
}  // namespace velmo::cexp
