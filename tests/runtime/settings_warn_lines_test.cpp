// The environment settings as a host meets them: for each value, what the library uses and the
// warn line it writes. A bad value always names, in its warn line, the value used instead.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ethercat/ec_bridge.h"
#include "ethercat/ec_loop_thread.h"
#include "ethercat/ec_pdo_setup.h"
#include "hand/system_config.h"
#include "runtime/fifo_lock.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "transport/modbus/modbus_rtu_client.h"

namespace velmo {
namespace {

// What a setting makes of a value (null: unset), as text.
using SettingUse = std::function<std::string(const char* value)>;

// The value is parsed, then capped. "300" parses to 300 and is capped to 256 with a warning. "x"
// falls back to 4 with no warning at all.
std::string collector_threads(const char* v) {
    return fmt::format("{}", rt::capped_collector_threads(rt::collector_threads_from(v)));
}
std::string max_queued(const char* v) {
    return fmt::format("{}", rt::max_queued_commands_setting(v));
}
std::string drain(const char* v) {
    return drain_on_flush_setting(v) ? "on" : "off";
}
// The value is printed as four upper-case hex digits. " 42" becomes 0x002A and "0X1a" becomes
// 0x001A, so leading space and an upper-case prefix are accepted here.
std::string reset_code(const char* v) {
    return fmt::format("0x{:04X}", hand::reset_confirm_code_setting(v));
}
// Each field is tested alone by passing nullptr for the other half of the identity.
std::string vendor_id(const char* v) {
    return fmt::format("0x{:08X}", ec::slave_identity_from(v, nullptr).vendor_id);
}
std::string product_code(const char* v) {
    return fmt::format("0x{:08X}", ec::slave_identity_from(nullptr, v).product_code);
}
// count() prints the duration's tick count. Row "0" shows the fallback 1000.
std::string request_timeout(const char* v) {
    return fmt::format("{}", ec::request_timeout_from(v).count());
}
std::string loop_priority(const char* v) {
    return fmt::format("{}", ec::loop_priority_setting(v));
}

TEST(SettingWarnLines, EachBadValueNamesTheValueUsedInstead) {
    struct Case {
        const char* setting;
        SettingUse use;
        const char* value;
        std::string used;
        std::string warn;  // empty: no warn line
    };
    const Case cases[] = {
        {"COLLECTOR_THREADS", collector_threads, "8", "8", ""},
        {"COLLECTOR_THREADS", collector_threads, "x", "4", ""},
        {"COLLECTOR_THREADS", collector_threads, "300", "256",
         "COLLECTOR_THREADS=300 is above the maximum of 256; using 256"},
        {"VELMO_MAX_QUEUED_COMMANDS", max_queued, "8", "8", ""},
        {"VELMO_MAX_QUEUED_COMMANDS", max_queued, "0", "1024",
         "Invalid VELMO_MAX_QUEUED_COMMANDS; using 1024"},
        {"VELMO_MODBUS_DRAIN_ON_FLUSH", drain, "0", "off", ""},
        {"VELMO_MODBUS_DRAIN_ON_FLUSH", drain, "1", "on", ""},
        {"VELMO_MODBUS_DRAIN_ON_FLUSH", drain, "yes", "on",
         "Invalid VELMO_MODBUS_DRAIN_ON_FLUSH; using compatibility drain mode"},
        {"VELMO_RESET_CONFIRM_CODE", reset_code, " 42", "0x002A", ""},
        {"VELMO_RESET_CONFIRM_CODE", reset_code, "0X1a", "0x001A", ""},
        {"VELMO_RESET_CONFIRM_CODE", reset_code, "0x1FFFF", "0xA55A",
         "Invalid VELMO_RESET_CONFIRM_CODE; using 0xA55A"},
        {"VELMO_EC_VENDOR_ID", vendor_id, "", "0x00000A5E", ""},
        {"VELMO_EC_VENDOR_ID", vendor_id, "0x1G", "0x00000A5E",
         "VELMO_EC_VENDOR_ID \"0x1G\" is not a whole number from 0x00000000 to 0xFFFFFFFF "
         "(decimal, or hexadecimal after 0x); using the default 0x00000A5E"},
        {"VELMO_EC_PRODUCT_CODE", product_code, "-1", "0x00010002",
         "VELMO_EC_PRODUCT_CODE \"-1\" is not a whole number from 0x00000000 to 0xFFFFFFFF "
         "(decimal, or hexadecimal after 0x); using the default 0x00010002"},
        {"VELMO_EC_REQUEST_TIMEOUT_MS", request_timeout, "0", "1000",
         "VELMO_EC_REQUEST_TIMEOUT_MS \"0\" is not a whole number from 1 to 3600000 (decimal, "
         "or hexadecimal after 0x); using the default 1000"},
        {"VELMO_EC_LOOP_PRIORITY", loop_priority, "", "0", ""},
        {"VELMO_EC_LOOP_PRIORITY", loop_priority, "5", "5", ""},
        {"VELMO_EC_LOOP_PRIORITY", loop_priority, "100", "0",
         "VELMO_EC_LOOP_PRIORITY is not a priority from 0 to 99; using 0, the loop runs "
         "unprioritised"},
    };
    // A fresh capture for each row keeps one row's warnings out of the next row's check.
    for (const Case& c : cases) {
        testing::LogCapture log;
        EXPECT_EQ(c.use(c.value), c.used) << c.setting << "=" << c.value;
        const std::vector<std::string> warned = log.messages(log::Level::Warn);
        // The streamed message is only built when the expectation fails. At that point warned has
        // an element, so front() has something to return.
        if (c.warn.empty())
            EXPECT_TRUE(warned.empty()) << c.setting << "=" << c.value << ": " << warned.front();
        else
            EXPECT_EQ(warned, std::vector<std::string>{c.warn}) << c.setting << "=" << c.value;
    }
}

}  // namespace
}  // namespace velmo
