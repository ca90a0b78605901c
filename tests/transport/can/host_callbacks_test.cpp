// The host callback slots: the exported setters, the register, CAN, SDO and
// upgrade dispatchers (slot empty, host error, success) and the lock rules.
#include "transport/host_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qz_velmo_sdk.h"
#include "transport/can/can_registry.h"

namespace velmo {
namespace {

// What the host's functions saw and what they answer; the host functions are
// plain C function pointers, so their state lives here.
struct HostScript {
    // Each host function sets this, so a case can check whether the dispatcher reached the host at
    // all; it stays false when the slot is empty or a request is refused first.
    bool called = false;
    uint8_t slave_id = 0;
    uint16_t address = 0;
    uint16_t count = 0;
    std::vector<uint16_t> values_seen;
    // The code every host function returns; any nonzero value, negative or positive, makes the
    // dispatcher report an error.
    int rc = 0;
    std::vector<uint16_t> fill;  // values the read writes, from the first register on

    uint32_t expected_can_id = 0;
    uint8_t flag = 0;
    // These two start at nonzero values, so when the CanReceive test later expects 0 it proves
    // that host_can_rx recorded what the dispatcher passed in, not a default.
    uint32_t initial_can_id = 0xFFFFFFFF;
    size_t initial_len = 0xFFFF;
    // True only when every one of the kHostCanRxBufferSize bytes of out_data was 0 on entry to
    // host_can_rx.
    bool buffer_zeroed = false;
    // The frame host_can_rx writes back; a reply_len of 0 leaves all outputs untouched, which the
    // CanReceive cases use as "nothing arrived".
    uint32_t reply_can_id = 0;
    size_t reply_len = 0;
    uint8_t reply_byte = 0;
    uint32_t can_id = 0;
    std::vector<uint8_t> bytes_seen;
    size_t len_seen = 0;
};
// The host functions are plain C pointers with no context argument, so they share this one global;
// SetUp resets it to the defaults above.
HostScript g_host;

// Copies fill into out for at most count registers; a shorter fill leaves the rest as the
// dispatcher handed them over, e.g. fill {7, 8} with count 4 must read back {7, 8, 0, 0}.
int host_read(uint8_t slave_id, uint16_t address, uint16_t* out, uint16_t count) {
    g_host.called = true;
    g_host.slave_id = slave_id;
    g_host.address = address;
    g_host.count = count;
    // The loop stops at count, so a fill longer than the request never writes past out.
    for (size_t i = 0; i < g_host.fill.size() && i < count; ++i) out[i] = g_host.fill[i];
    return g_host.rc;
}

int host_write(uint8_t slave_id, uint16_t address, const uint16_t* values, uint16_t count) {
    g_host.called = true;
    g_host.slave_id = slave_id;
    g_host.address = address;
    g_host.count = count;
    // Copies exactly count values, so the test can compare both the count and the values the
    // dispatcher passed.
    g_host.values_seen.assign(values, values + count);
    return g_host.rc;
}

int host_can_rx(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag, uint32_t* out_can_id,
                uint8_t* out_data, size_t* out_len) {
    g_host.called = true;
    g_host.slave_id = slave_id;
    g_host.expected_can_id = expected_can_id;
    g_host.flag = flag;
    // Reads the output parameters before writing them, to capture the values the dispatcher
    // initialised them to.
    g_host.initial_can_id = *out_can_id;
    g_host.initial_len = *out_len;
    g_host.buffer_zeroed = true;
    // Scans the whole buffer size rather than *out_len, so the dispatcher must hand over at least
    // kHostCanRxBufferSize writable bytes.
    for (size_t i = 0; i < kHostCanRxBufferSize; ++i)
        if (out_data[i] != 0) g_host.buffer_zeroed = false;
    if (g_host.reply_len > 0) {
        *out_can_id = g_host.reply_can_id;
        // The fill is clamped to the buffer while *out_len still reports reply_len, so an oversize
        // length such as 513 reaches the dispatcher's check without writing past the buffer.
        std::memset(out_data, g_host.reply_byte, std::min(g_host.reply_len, kHostCanRxBufferSize));
        *out_len = g_host.reply_len;
    }
    return g_host.rc;
}

int host_can_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len) {
    g_host.called = true;
    g_host.slave_id = slave_id;
    g_host.can_id = can_id;
    g_host.len_seen = len;
    g_host.bytes_seen.assign(data, data + len);
    return g_host.rc;
}

// Upgrade notifications in call order, as (slave, state) and (slave, progress) pairs.
std::vector<std::pair<uint8_t, uint8_t>> g_dfu_states;
std::vector<std::pair<uint8_t, float>> g_dfu_progress;
void host_dfu_state(uint8_t slave_id, uint8_t state) {
    g_dfu_states.emplace_back(slave_id, state);
}
void host_dfu_progress(uint8_t slave_id, float progress) {
    g_dfu_progress.emplace_back(slave_id, progress);
}

// nullptr empties a slot; the SDO slots are not listed here, so SdoHandlers clears them itself.
void clear_all_slots() {
    set_can_rx_callback(nullptr);
    set_can_tx_callback(nullptr);
    set_modbus_operation_callback(nullptr);
    set_modbus_read_holding_callback(nullptr);
    set_modbus_read_input_callback(nullptr);
    set_modbus_write_callback(nullptr);
    set_dfu_state_callback(nullptr);
    set_dfu_progress_callback(nullptr);
}

class HostCallbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_all_slots();
        // A fresh HostScript puts back the sentinel values and clears the recorded bytes from the
        // previous case.
        g_host = HostScript{};
        g_dfu_states.clear();
        g_dfu_progress.clear();
    }
    void TearDown() override { clear_all_slots(); }
};

// Returns "<ok>" on success, so an unexpected success shows up as a mismatched message instead of
// reading the error of a success.
template <typename T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST_F(HostCallbacks, RegisterReads) {
    // Selects both the slot that is filled and the dispatcher that is called, so one table covers
    // holding and input reads.
    enum class Kind { Holding, Input };
    struct Case {
        const char* name;
        Kind kind;
        bool set;
        int rc;
        std::vector<uint16_t> fill;
        uint16_t count;
        std::optional<std::vector<uint16_t>> values;  // none: an error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"holding slot empty",
         Kind::Holding,
         false,
         0,
         {},
         2,
         {},
         "Modbus read holding callback not set"},
        {"input slot empty",
         Kind::Input,
         false,
         0,
         {},
         2,
         {},
         "Modbus read input callback not set"},
        {"holding host error",
         Kind::Holding,
         true,
         -3,
         {},
         2,
         {},
         "Modbus read holding callback error: -3"},
        {"input host error",
         Kind::Input,
         true,
         3,
         {1},
         2,
         {},
         "Modbus read input callback error: 3"},
        {"all values written",
         Kind::Holding,
         true,
         0,
         {10, 20, 30},
         3,
         std::vector<uint16_t>{10, 20, 30},
         ""},
        {"untouched values stay 0",
         Kind::Input,
         true,
         0,
         {7, 8},
         4,
         std::vector<uint16_t>{7, 8, 0, 0},
         ""},
        {"count 0 reaches the host", Kind::Holding, true, 0, {}, 0, std::vector<uint16_t>{}, ""},
    };
    // All cases share one fixture instance, so SetUp is run again per case; otherwise a slot set
    // in one case would serve the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.set) {
            if (c.kind == Kind::Holding)
                set_modbus_read_holding_callback(&host_read);
            else
                set_modbus_read_input_callback(&host_read);
        }
        g_host.rc = c.rc;
        g_host.fill = c.fill;
        // Slave 5 and address 901 are fixed for every case, and the checks below expect them
        // unchanged at the host.
        auto r = c.kind == Kind::Holding ? callback_read_holding_registers(5, 901, c.count)
                                         : callback_read_input_registers(5, 901, c.count);
        // An empty slot must return its error without calling anything, so called must equal set.
        EXPECT_EQ(g_host.called, c.set);
        if (c.set) {
            EXPECT_EQ(g_host.slave_id, 5);
            EXPECT_EQ(g_host.address, 901);
            EXPECT_EQ(g_host.count, c.count);
        }
        if (c.values) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.values);
        } else {
            // Read errors carry the host's code, as in "error: -3", unlike write errors.
            EXPECT_EQ(error_of(r), c.error);
        }
    }
}

TEST_F(HostCallbacks, ReadSlotsAreSeparate) {
    set_modbus_read_holding_callback(&host_read);
    EXPECT_TRUE(has_modbus_read_holding_callback());
    EXPECT_FALSE(has_modbus_read_input_callback());
    // Filling the holding slot must not serve input reads.
    EXPECT_EQ(error_of(callback_read_input_registers(1, 0, 1)),
              "Modbus read input callback not set");
    EXPECT_FALSE(g_host.called);
}

TEST_F(HostCallbacks, RegisterWrites) {
    struct Case {
        const char* name;
        bool set;
        int rc;
        std::vector<uint16_t> values;
        std::string error;  // empty: success
    };
    // Unlike reads, a write error message leaves out the host's code for both positive and
    // negative values.
    const std::vector<Case> cases = {
        {"slot empty", false, 0, {1}, "Modbus write callback not set"},
        {"host error hides the code", true, 9, {1, 2}, "Modbus write callback error"},
        {"negative host error", true, -1, {1}, "Modbus write callback error"},
        {"success", true, 0, {100, 200, 300}, ""},
        {"no values", true, 0, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.set) set_modbus_write_callback(&host_write);
        g_host.rc = c.rc;
        Status s = callback_write_registers(7, 1010, c.values);
        EXPECT_EQ(g_host.called, c.set);
        if (c.set) {
            EXPECT_EQ(g_host.slave_id, 7);
            EXPECT_EQ(g_host.address, 1010);
            // The host sees a count equal to values.size(), including 0 for "no values", which
            // still reaches the host and succeeds.
            EXPECT_EQ(g_host.count, c.values.size());
            EXPECT_EQ(g_host.values_seen, c.values);
        }
        EXPECT_EQ(s.ok() ? std::string() : s.error().message(), c.error);
    }
}

TEST_F(HostCallbacks, WriteOfMoreThanSixtyFiveThousandValuesIsRefused) {
    // The count crosses as 16 bits; a longer list must not be cut short silently.
    set_modbus_write_callback(&host_write);
    // 65536 is one more than the largest value a 16-bit count can hold, the smallest list that
    // would not fit.
    Status s = callback_write_registers(1, 0, std::vector<uint16_t>(65536, 1));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Too many registers for the Modbus write callback: 65536");
    // The refusal happens before the host is reached.
    EXPECT_FALSE(g_host.called);
}

TEST_F(HostCallbacks, CanReceive) {
    struct Case {
        const char* name;
        bool set;
        int rc;
        uint32_t reply_can_id;
        size_t reply_len;
        std::string error;  // empty: a frame
    };
    // 512 bytes are accepted and 513 refused, so the dispatcher's length limit sits between them.
    const std::vector<Case> cases = {
        {"slot empty", false, 0, 0, 0, "CAN FD read callback not set"},
        {"host error", true, -2, 0, 0, "CAN FD read callback error"},
        {"nothing arrived", true, 0, 0, 0, ""},
        {"one classic frame", true, 0, 0x123, 8, ""},
        {"one CAN FD frame", true, 0, 0x1020140, 64, ""},
        {"exactly 512 bytes", true, 0, 0x55, 512, ""},
        {"513 bytes", true, 0, 0x55, 513,
         "CAN receive callback returned an invalid payload length: 513"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.set) set_can_rx_callback(&host_can_rx);
        g_host.rc = c.rc;
        g_host.reply_can_id = c.reply_can_id;
        g_host.reply_len = c.reply_len;
        // Every reply byte is 0xA5, so the expected data is simply reply_len copies of it.
        g_host.reply_byte = 0xA5;
        // Slave 3, identifier 0x30101 and flag 1 must reach the host unchanged.
        auto r = call_c_can_rx_callback(3, 0x30101, 1);
        EXPECT_EQ(g_host.called, c.set);
        if (c.set) {
            EXPECT_EQ(g_host.slave_id, 3);
            EXPECT_EQ(g_host.expected_can_id, 0x30101u);
            EXPECT_EQ(g_host.flag, 1);
            // The dispatcher hands the host identifier 0, length 0 and a zeroed buffer.
            EXPECT_EQ(g_host.initial_can_id, 0u);
            EXPECT_EQ(g_host.initial_len, 0u);
            EXPECT_TRUE(g_host.buffer_zeroed);
        }
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error);
            // Error cases produce no frame, so the frame checks below are skipped.
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->can_id, c.reply_can_id);
        // For "nothing arrived" this expects identifier 0 and empty data as a success rather than
        // an error.
        EXPECT_EQ(r->data, std::vector<uint8_t>(c.reply_len, 0xA5));
    }
}

TEST_F(HostCallbacks, CanTransmit) {
    struct Case {
        const char* name;
        bool set;
        int rc;
        std::vector<uint8_t> data;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"slot empty", false, 0, {1, 2}, "CAN TX callback not set"},
        {"host error", true, 4, {1, 2}, "CAN TX callback error"},
        {"payload as given", true, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}, ""},
        {"empty payload", true, 0, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.set) set_can_tx_callback(&host_can_tx);
        g_host.rc = c.rc;
        Status s = call_c_can_tx_callback(9, 0x90101, c.data);
        EXPECT_EQ(g_host.called, c.set);
        if (c.set) {
            EXPECT_EQ(g_host.slave_id, 9);
            EXPECT_EQ(g_host.can_id, 0x90101u);
            EXPECT_EQ(g_host.len_seen, c.data.size());
            // The payload goes out exactly as given, with no padding, and an empty payload reaches
            // the host with length 0.
            EXPECT_EQ(g_host.bytes_seen, c.data);
        }
        EXPECT_EQ(s.ok() ? std::string() : s.error().message(), c.error);
    }
}

TEST_F(HostCallbacks, SdoHandlers) {
    // These slots are not covered by clear_all_slots, so the test empties them first and again at
    // the end.
    set_sdo_upload_callback(nullptr);
    set_sdo_download_callback(nullptr);
    EXPECT_EQ(error_of(sdo_upload(1, 0x6000, 1)), "No SDO upload callback set");
    Status none = sdo_download(1, 0x7000, 2, {1, 2});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No SDO download callback set");

    std::vector<uint8_t> written;
    // The SDO slots take shared pointers to callables rather than C function pointers, so the
    // download handler below can capture written by reference.
    set_sdo_upload_callback(std::make_shared<const SdoUploadFn>(
        [](uint16_t slave, uint16_t index, uint8_t sub) -> Result<std::vector<uint8_t>> {
            // Any index other than 0x6000 fails, so the test can check that the handler's error
            // text comes back unchanged.
            if (index != 0x6000) return Error("Abort");
            return std::vector<uint8_t>{static_cast<uint8_t>(slave), sub};
        }));
    set_sdo_download_callback(std::make_shared<const SdoDownloadFn>(
        [&written](uint16_t, uint16_t, uint8_t, std::vector<uint8_t> data) -> Status {
            written = std::move(data);
            return {};
        }));
    auto up = sdo_upload(4, 0x6000, 7);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(*up, (std::vector<uint8_t>{4, 7}));
    EXPECT_EQ(error_of(sdo_upload(4, 0x6001, 7)), "Abort");  // the handler's error unchanged
    EXPECT_TRUE(sdo_download(4, 0x7000, 1, {9, 8, 7}).ok());
    EXPECT_EQ(written, (std::vector<uint8_t>{9, 8, 7}));

    set_sdo_upload_callback(nullptr);
    set_sdo_download_callback(nullptr);
}

TEST_F(HostCallbacks, UpgradeObservers) {
    // With no observer set, notify does nothing and does not fail.
    notify_dfu_state(1, 3);  // nothing set: skipped silently
    notify_dfu_progress(1, 0.5f);
    EXPECT_TRUE(g_dfu_states.empty());
    EXPECT_TRUE(g_dfu_progress.empty());

    set_dfu_state_callback(&host_dfu_state);
    set_dfu_progress_callback(&host_dfu_progress);
    notify_dfu_state(2, 4);
    notify_dfu_progress(2, 42.5f);
    EXPECT_EQ(g_dfu_states, (std::vector<std::pair<uint8_t, uint8_t>>{{2, 4}}));
    EXPECT_EQ(g_dfu_progress, (std::vector<std::pair<uint8_t, float>>{{2, 42.5f}}));

    // Clearing only the state slot leaves the progress observer set until TearDown, so the later
    // state notification is dropped while progress would still be delivered.
    set_dfu_state_callback(nullptr);
    notify_dfu_state(2, 5);
    EXPECT_EQ(g_dfu_states.size(), 1u);
}

TEST_F(HostCallbacks, NullEmptiesEverySlot) {
    set_can_rx_callback(&host_can_rx);
    set_can_tx_callback(&host_can_tx);
    set_modbus_read_holding_callback(&host_read);
    set_modbus_read_input_callback(&host_read);
    set_modbus_write_callback(&host_write);
    clear_all_slots();
    EXPECT_EQ(error_of(call_c_can_rx_callback(1, 0, 0)), "CAN FD read callback not set");
    EXPECT_EQ(call_c_can_tx_callback(1, 1, {1}).error().message(), "CAN TX callback not set");
    EXPECT_EQ(error_of(callback_read_holding_registers(1, 0, 1)),
              "Modbus read holding callback not set");
    EXPECT_EQ(error_of(callback_read_input_registers(1, 0, 1)),
              "Modbus read input callback not set");
    EXPECT_EQ(callback_write_registers(1, 0, {1}).error().message(),
              "Modbus write callback not set");
    // The operation slot is never filled in this test; it is checked to read empty after
    // clear_all_slots.
    EXPECT_FALSE(has_modbus_operation_callback());
    EXPECT_FALSE(g_host.called);
}

// --- Lock rules ---

std::promise<void>* g_entered = nullptr;
// A shared future, so blocking_read can wait on it through a plain pointer while the test still
// holds the promise.
std::shared_future<void>* g_release = nullptr;
// Set by the setter thread after the setter returns; blocking_read samples it into the next flag
// after it is released.
std::atomic<bool> g_setter_returned{false};
std::atomic<bool> g_setter_returned_during_call{false};

// Signals that the read is inside the host, blocks until released, then waits 50 ms before
// recording whether the setter had already returned, and answers 11.
int blocking_read(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
    g_entered->set_value();
    g_release->wait();
    // Give a setter that did not wait every chance to finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_setter_returned_during_call = g_setter_returned.load();
    if (count > 0) out[0] = 11;
    return 0;
}

// Answers 22, so the second read shows the replacement is in place.
int other_read(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
    if (count > 0) out[0] = 22;
    return 0;
}

TEST_F(HostCallbacks, SetterWaitsForARunningRead) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> release_future = release.get_future().share();
    g_entered = &entered;
    g_release = &release_future;
    g_setter_returned = false;
    set_modbus_read_holding_callback(&blocking_read);

    auto reader =
        std::async(std::launch::async, [] { return callback_read_holding_registers(1, 0, 1); });
    // Waiting here ensures the read is already running inside the host before the setter thread
    // starts.
    entered.get_future().wait();
    auto setter = std::async(std::launch::async, [] {
        set_modbus_read_holding_callback(&other_read);
        g_setter_returned = true;
    });
    // Releasing only now means a setter that did not wait would have had the full 50 ms sleep to
    // return.
    release.set_value();
    auto first = reader.get();
    setter.get();
    // If the setter had swapped the slot during the read, g_setter_returned would most likely have
    // been true when blocking_read sampled it.
    EXPECT_FALSE(g_setter_returned_during_call);  // the setter returned only after the read
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, std::vector<uint16_t>{11});
    // After the setter has returned, new reads go to other_read.
    auto second = callback_read_holding_registers(1, 0, 1);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, std::vector<uint16_t>{22});
}

// Replaces its own slot from inside the call, then answers identifier 0x77 with one byte.
int rx_replacing_itself(uint8_t, uint32_t, uint8_t, uint32_t* out_can_id, uint8_t* out_data,
                        size_t* out_len) {
    // The CAN slots are not held during the call, so this cannot deadlock.
    set_can_rx_callback(&host_can_rx);
    *out_can_id = 0x77;
    out_data[0] = 1;
    *out_len = 1;
    return 0;
}

TEST_F(HostCallbacks, CanReceiveIsNotHeldDuringTheCall) {
    set_can_rx_callback(&rx_replacing_itself);
    auto first = call_c_can_rx_callback(1, 0, 0);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->can_id, 0x77u);  // the call in progress ended on the old function
    // Only now does host_can_rx get a reply to give, so the second call can be told apart from the
    // first.
    g_host.reply_can_id = 0x88;
    g_host.reply_len = 2;
    auto second = call_c_can_rx_callback(1, 0, 0);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->can_id, 0x88u);
}

TEST_F(HostCallbacks, CanSettersBumpTheGenerationOnlyWhileTheHostIsTheRoute) {
    // The test assumes the host is the CAN route at the start; the generation counts below depend
    // on it.
    ASSERT_EQ(can_owner_tag(), kCanOwnerExternal);
    uint64_t before = current_can_generation();
    set_can_rx_callback(&host_can_rx);
    set_can_tx_callback(&host_can_tx);
    set_can_rx_callback(nullptr);
    // Each of the three CAN setter calls adds one, and clearing a slot counts as well.
    EXPECT_EQ(current_can_generation(), before + 3);
    set_modbus_read_holding_callback(&host_read);  // other slots leave it alone
    EXPECT_EQ(current_can_generation(), before + 3);

    {
        CanBackendRegistration adapter(kCanOwnerZqwl);
        // The installed send and receive functions do nothing and answer an empty frame; they
        // exist only to take the route away from the host.
        adapter.install([](uint8_t, uint32_t, std::vector<uint8_t>) -> Status { return {}; },
                        [](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> { return CanFrame{}; });
    }
    // Sampled after the block, so the CAN setters below are measured against it and must leave it
    // unchanged.
    uint64_t owned = current_can_generation();
    set_can_rx_callback(&host_can_rx);
    set_can_tx_callback(&host_can_tx);
    EXPECT_EQ(current_can_generation(), owned);
    { CanBackendRegistration close(kCanOwnerZqwl); }  // the host's callbacks serve again
    EXPECT_EQ(can_owner_tag(), kCanOwnerExternal);
}

}  // namespace
}  // namespace velmo
