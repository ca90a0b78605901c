// Modbus RTU carried by the host's operation callback: what the host receives,
// and how every kind of completion ends the waiting request.
#include "transport/modbus/modbus_over_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qz_velmo_sdk.h"
#include "support/log_capture.h"
#include "transport/host_callbacks.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::LogCapture;
using Level = log::Level;

// Appends the CRC low byte first, then the high byte, as Modbus RTU sends it. A CRC of 0x0BC4
// would therefore end a frame with C4 0B, which is how kReadHolding2 ends.
Bytes with_crc(Bytes frame) {
    uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// Prints a context pointer as a decimal integer. The expected warn lines are built with this text,
// so they must print contexts the same way; on a 64-bit build kForeignContext prints as
// 18446744073709551615.
std::string context_text(void* context) {
    return std::to_string(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
}

// An all-bits-set pointer that scripted_host completes with before the real context. The cases
// expect the library to log it as unknown and otherwise ignore it.
void* const kForeignContext = reinterpret_cast<void*>(~uintptr_t{0});

// --- The scripted host ---

enum class When { InsideCallback, LaterFromAnotherThread };

// How the host completes one request.
struct Completion {
    When when = When::InsideCallback;
    // Handed to the completion as its status. Any non-zero value makes the request fail with
    // "Modbus operation failed with status", whatever bytes come with it.
    int32_t status = 0;
    Bytes response;
    bool null_pointer = false;              // hand null instead of the response bytes
    std::optional<int32_t> length;          // default: the response's size
    bool foreign_completion_first = false;  // a context never given out completes first

    // Each builder returns a modified copy, so cases can chain them, as in
    // inside({}).with_status(5).with_null_pointer().with_length(100).
    Completion with_status(int32_t s) const {
        Completion c = *this;
        c.status = s;
        return c;
    }
    Completion with_null_pointer() const {
        Completion c = *this;
        c.null_pointer = true;
        return c;
    }
    Completion with_length(int32_t n) const {
        Completion c = *this;
        c.length = n;
        return c;
    }
    Completion after_foreign_completion() const {
        Completion c = *this;
        c.foreign_completion_first = true;
        return c;
    }
};

// Completes with status 0 before the host callback returns.
Completion inside(Bytes response) {
    Completion c;
    c.response = std::move(response);
    return c;
}

// The response is delivered from a new thread after the host callback has already returned 0.
Completion later(Bytes response) {
    Completion c = inside(std::move(response));
    c.when = When::LaterFromAnotherThread;
    return c;
}

// Shared by every test through g_host. It holds what the host was told to do and what it saw, and
// SetUp resets the script fields before each case.
struct HostState {
    // Points into the current case's table entry. A later thread captures the Completion by
    // reference, so the entry must outlive that thread.
    const Completion* completion = nullptr;
    // When non-zero, the host returns this code and never completes the request.
    int32_t refuse_with = 0;
    Bytes request_seen;
    void* context = nullptr;
    // Kept so a test can complete the same context again after the request has finished or been
    // refused.
    ModbusOperationCompleteFn complete = nullptr;
    // Must be joined before it is reassigned, because assigning to a joinable std::thread
    // terminates the program.
    std::thread later;
};
HostState g_host;

// The pointer and the length are chosen independently. This lets cases pair null with a non-zero
// length, or a full buffer with a negative or shorter length.
void deliver(ModbusOperationCompleteFn complete, void* context, const Completion& c) {
    const uint8_t* ptr = c.null_pointer ? nullptr : c.response.data();
    int32_t length = c.length.value_or(static_cast<int32_t>(c.response.size()));
    complete(ptr, length, c.status, context);
}

// Records the request, context and completion function first. Refused requests are therefore still
// visible: FailuresBeforeTheHostCompletes reads "host called" from request_seen.
int32_t scripted_host(const uint8_t* request, uint32_t length, ModbusOperationCompleteFn complete,
                      void* context) {
    g_host.request_seen.assign(request, request + length);
    g_host.context = context;
    g_host.complete = complete;
    if (g_host.refuse_with != 0) return g_host.refuse_with;
    const Completion& c = *g_host.completion;
    // The foreign completion arrives while the real request is still pending, so the library has
    // to match completions by context rather than take the one request waiting.
    if (c.foreign_completion_first) deliver(complete, kForeignContext, c);
    if (c.when == When::InsideCallback)
        deliver(complete, context, c);
    else
        g_host.later = std::thread([complete, context, &c] { deliver(complete, context, c); });
    return 0;
}

// SetUp installs scripted_host. TearDown joins any late thread before removing the callback, so no
// delivery can race the next case's reset.
class ModbusOverCallbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        g_host.completion = nullptr;
        g_host.refuse_with = 0;
        g_host.request_seen.clear();
        g_host.context = nullptr;
        set_modbus_operation_callback(&scripted_host);
    }
    void TearDown() override {
        if (g_host.later.joinable()) g_host.later.join();
        set_modbus_operation_callback(nullptr);
    }
};

// Requests as the register operations build them.
const Bytes kReadHolding2 = {0x01, 0x03, 0x00, 0x00,
                             0x00, 0x02, 0xC4, 0x0B};  // slave 1, address 0, 2
// Slave 1, function 4, address 0x07D0 (2000), count 3.
const Bytes kReadInput3 = with_crc({0x01, 0x04, 0x07, 0xD0, 0x00, 0x03});
// Slave 1, function 6, register 1, value 3, with its CRC written out.
const Bytes kWriteSingle = {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
// Slave 0x7E, function 0x10, address 0x03F2 (1010), two registers, byte count 4, values 0x0064
// (100) and 0x00C8 (200), then the CRC.
const Bytes kWriteMultiple = {0x7E, 0x10, 0x03, 0xF2, 0x00, 0x02, 0x04,
                              0x00, 0x64, 0x00, 0xC8, 0xB3, 0x5E};

// 01 03 04 00 0A 00 14 with its CRC, written out: the registers 10 and 20.
const Bytes kTwoRegisters = {0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14, 0xDA, 0x3E};

struct Case {
    const char* name;
    Bytes request;
    Completion completion;
    bool complete_again = false;  // the host completes the same request a second time
    // Writes that succeed return an empty register list, so they also set this to an empty vector.
    std::optional<std::vector<uint16_t>> registers;  // none: the request fails
    std::string error;
    // Compared exactly, so an empty list asserts that no warn was logged. "{ctx}" is replaced by
    // the context the host received.
    std::vector<std::string> warns;   // every warn line, in order
    // Only the listed cases pin their debug lines; other cases may log debug lines freely.
    std::vector<std::string> debugs;  // checked when not empty
};

TEST_F(ModbusOverCallbacks, Completions) {
    // The 6-byte minimum is checked before the function code. The 5-byte exception reply 01 83 02
    // C0 F1 therefore fails as short, while the 6-byte one gets as far as the function check: 0x83
    // is 131, which is 3 with the exception bit set.
    const std::string short_warn =
        "Received data length is less than 6 bytes, expected at least 6 bytes, data: ";
    // Bytes in the expected log lines print as lowercase hex without padding. Swapping the CRC
    // bytes DA 3E gives "expected 16090 (0x3EDA), got 55870 (0xDA3E)", so the CRC is read low byte
    // first. With a length of 7, the byte count 4 exceeds the 2 data bytes left once 3 header and
    // 2 CRC bytes are taken out. This check comes ahead of the CRC, because 00 14 is not the
    // frame's CRC. A null pointer or a negative length logs as [], like an empty response. The
    // 9-byte write reply is the 6-byte echo plus a stray byte count, so it is not an echo.
    const std::vector<Case> cases = {
        {"read completed inside the callback",
         kReadHolding2,
         inside(kTwoRegisters),
         false,
         std::vector<uint16_t>{10, 20},
         "",
         {},
         {"Received data: [1, 3, 4, 0, a, 0, 14, da, 3e]",
          "Response slave ID: 1, function code: 3, byte count: 4"}},
        {"read completed later from another thread",
         kReadHolding2,
         later(kTwoRegisters),
         false,
         std::vector<uint16_t>{10, 20},
         "",
         {},
         {}},
        {"input read",
         kReadInput3,
         later(with_crc({0x01, 0x04, 0x06, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01})),
         false,
         std::vector<uint16_t>{0x1234, 0xABCD, 0x0001},
         "",
         {},
         {}},
        {"write single echoed",
         kWriteSingle,
         inside(kWriteSingle),
         false,
         std::vector<uint16_t>{},
         "",
         {},
         {}},
        {"write multiple echoed",
         kWriteMultiple,
         later(with_crc({0x7E, 0x10, 0x03, 0xF2, 0x00, 0x02})),
         false,
         std::vector<uint16_t>{},
         "",
         {},
         {}},
        {"host reports a failed operation",
         kReadHolding2,
         later(kTwoRegisters).with_status(-7),
         false,
         {},
         "Modbus operation failed with status: -7",
         {},
         {}},
        {"failed operation with a null response",
         kReadHolding2,
         inside({}).with_status(5).with_null_pointer().with_length(100),
         false,
         {},
         "Modbus operation failed with status: 5",
         {},
         {}},
        {"exception reply of 5 bytes",
         kReadHolding2,
         inside({0x01, 0x83, 0x02, 0xC0, 0xF1}),
         false,
         {},
         "Received data length is less than 6 bytes",
         {short_warn + "[1, 83, 2, c0, f1]"},
         {}},
        {"exception reply of 6 bytes",
         kReadHolding2,
         inside(with_crc({0x01, 0x83, 0x02, 0x00})),
         false,
         {},
         "Function code mismatch: expected 3, got 131",
         {"Received data function code 131 does not match expected function code 3"},
         {}},
        {"bad CRC (last two bytes swapped)",
         kReadHolding2,
         inside({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14, 0x3E, 0xDA}),
         false,
         {},
         "CRC mismatch",
         {"CRC mismatch: expected 16090, got 55870"},
         {}},
        {"bad CRC on a write echo",
         kWriteSingle,
         inside({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0C}),
         false,
         {},
         "CRC mismatch",
         {"CRC mismatch: expected 2968, got 3224"},
         {}},
        {"wrong slave",
         kReadHolding2,
         inside(with_crc({0x02, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14})),
         false,
         {},
         "Slave ID mismatch: expected 1, got 2",
         {"Received data slave ID 2 does not match expected slave ID 1"},
         {}},
        {"wrong function",
         kReadHolding2,
         inside(with_crc({0x01, 0x04, 0x04, 0x00, 0x0A, 0x00, 0x14})),
         false,
         {},
         "Function code mismatch: expected 3, got 4",
         {"Received data function code 4 does not match expected function code 3"},
         {}},
        {"short frame",
         kReadHolding2,
         later({0x01, 0x03, 0x04, 0x00}),
         false,
         {},
         "Received data length is less than 6 bytes",
         {short_warn + "[1, 3, 4, 0]"},
         {}},
        {"empty response",
         kReadHolding2,
         inside({}),
         false,
         {},
         "Received data length is less than 6 bytes",
         {short_warn + "[]"},
         {"Received data: []"}},
        {"null pointer with a non-zero length",
         kReadHolding2,
         inside(kTwoRegisters).with_null_pointer(),
         false,
         {},
         "Received data length is less than 6 bytes",
         {short_warn + "[]"},
         {}},
        {"negative length",
         kReadHolding2,
         inside(kTwoRegisters).with_length(-9),
         false,
         {},
         "Received data length is less than 6 bytes",
         {short_warn + "[]"},
         {}},
        {"length shorter than the buffer",
         kReadHolding2,
         inside(kTwoRegisters).with_length(7),
         false,
         {},
         "Byte count mismatch: expected 2, got 4",
         {"Received data byte count 4 does not match expected length 2"},
         {}},
        {"read with an odd byte count",
         kReadHolding2,
         inside(with_crc({0x01, 0x03, 0x03, 0x00, 0x0A, 0x00})),
         false,
         {},
         "Received data length is not even",
         {"Received data length is not even: [1, 3, 3, 0, a, 0, 43, 2e]"},
         {}},
        {"read answered with fewer registers than asked",
         kReadHolding2,
         inside(with_crc({0x01, 0x03, 0x02, 0x00, 0x0A})),
         false,
         {},
         "Register count mismatch: expected 2, got 1",
         {"Received register count 1 does not match requested count 2"},
         {}},
        {"write echo with a changed value",
         kWriteSingle,
         inside(with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x04})),
         false,
         {},
         "Modbus write response does not echo the request",
         {},
         {}},
        {"write multiple reply of 9 bytes",
         kWriteMultiple,
         inside(with_crc({0x7E, 0x10, 0x03, 0xF2, 0x00, 0x02, 0x04})),
         false,
         {},
         "Modbus write response does not echo the request",
         {},
         {}},
        {"function outside the four",
         with_crc({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}),
         inside(with_crc({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00})),
         false,
         {},
         "Unknown function code: 5",
         {},
         {}},
        {"second completion ignored",
         kReadHolding2,
         inside(kTwoRegisters),
         true,
         std::vector<uint16_t>{10, 20},
         "",
         {"Ignoring Modbus operation completion with unknown or finished context: {ctx}"},
         {}},
        {"unknown token ignored",
         kReadHolding2,
         inside(kTwoRegisters).after_foreign_completion(),
         false,
         std::vector<uint16_t>{10, 20},
         "",
         {"Ignoring Modbus operation completion with unknown or finished context: " +
          context_text(kForeignContext)},
         {}},
    };

    // TEST_F runs SetUp and TearDown only once around the whole test, so each case repeats them to
    // join leftover threads and reset g_host.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LogCapture logs;
        // The pointer stays valid because cases lives until the loop ends.
        g_host.completion = &c.completion;

        // A later completion arrives on another thread, so send_modbus_operation must wait for
        // that delivery to return registers. The join afterwards only reaps the thread.
        auto r = send_modbus_operation(c.request);
        if (g_host.later.joinable()) g_host.later.join();
        // Replays the same completion on the finished context. The library must warn and leave the
        // result alone.
        if (c.complete_again) deliver(g_host.complete, g_host.context, c.completion);

        EXPECT_EQ(g_host.request_seen, c.request);
        if (c.registers) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.registers);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
        std::vector<std::string> warns;
        // w is a copy, so the placeholder is replaced without touching the case. The 5 is the
        // length of "{ctx}".
        for (auto w : c.warns) {
            auto at = w.find("{ctx}");
            if (at != std::string::npos) w.replace(at, 5, context_text(g_host.context));
            warns.push_back(w);
        }
        EXPECT_EQ(logs.messages(Level::Warn), warns);
        if (!c.debugs.empty()) {
            EXPECT_EQ(logs.messages(Level::Debug), c.debugs);
        }
        // Holds for success, failure and ignored completions alike: no accepted request stays
        // registered.
        EXPECT_EQ(pending_modbus_operations(), 0u);  // nothing accepted stays behind
    }
}

// The error shows which check failed first. The request size is checked, then whether a callback
// is set, then the host's return code; only the refusal reaches the host.
TEST_F(ModbusOverCallbacks, FailuresBeforeTheHostCompletes) {
    struct Case {
        const char* name;
        Bytes request;
        bool callback_set;
        int32_t refuse_with;
        bool host_called;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"request of 5 bytes",
         {0x01, 0x03, 0x00, 0x00, 0x00},
         true,
         0,
         false,
         "Modbus operation values must have at least 6 elements"},
        {"no operation callback", kReadHolding2, false, 0, false, "Modbus write callback not set"},
        {"host refuses", kReadHolding2, true, -5, true,
         "Modbus write operation failed with code: -5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown is not needed between these cases, because none starts a late thread.
        SetUp();
        if (!c.callback_set) set_modbus_operation_callback(nullptr);
        g_host.refuse_with = c.refuse_with;
        auto r = send_modbus_operation(c.request);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        // This works because SetUp clears request_seen and every request here is non-empty.
        EXPECT_EQ(!g_host.request_seen.empty(), c.host_called);
        EXPECT_EQ(pending_modbus_operations(), 0u);
    }
}

// The host refuses with 1 but the library keeps its context. Completing that context afterwards
// must only warn, naming the same context.
TEST_F(ModbusOverCallbacks, CompletionOfARefusedRequestIsIgnored) {
    g_host.refuse_with = 1;
    auto r = send_modbus_operation(kReadHolding2);
    ASSERT_FALSE(r.ok());
    // Created after the send, so only warns from the late completion are captured.
    LogCapture logs;
    deliver(g_host.complete, g_host.context, inside(kTwoRegisters));
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{
                  "Ignoring Modbus operation completion with unknown or finished context: " +
                  context_text(g_host.context)});
}

// Many requests in flight at once, completed out of order: each completion
// reaches the request it belongs to.
std::mutex g_queue_mu;
std::condition_variable g_queue_cv;
// Guarded by g_queue_mu. The condition variable wakes the test on each arrival.
std::vector<std::pair<Bytes, void*>> g_queue;

// Never completes anything itself. The test completes each queued context later through
// modbus_operation_complete, so the completion function is not used.
int32_t queueing_host(const uint8_t* request, uint32_t length, ModbusOperationCompleteFn,
                      void* context) {
    std::lock_guard lk(g_queue_mu);
    g_queue.emplace_back(Bytes(request, request + length), context);
    g_queue_cv.notify_all();
    return 0;
}

// Eight threads each send a one-register input read at 0x0010 as slave i+1. Once all eight are
// pending, the test replies in reverse arrival order with slave*10: slave 3 gets 03 04 02 00 1E,
// which is register 30. Results are read in launch order, so a reply routed to the wrong request
// shows up as a wrong value.
TEST_F(ModbusOverCallbacks, ConcurrentRequestsCompletedOutOfOrder) {
    constexpr int kRequests = 8;
    g_queue.clear();
    set_modbus_operation_callback(&queueing_host);
    std::vector<std::future<Result<std::vector<uint16_t>>>> waiting;
    for (int i = 0; i < kRequests; ++i) {
        uint8_t slave = static_cast<uint8_t>(i + 1);
        waiting.push_back(std::async(std::launch::async, [slave] {
            return send_modbus_operation(with_crc({slave, 0x04, 0x00, 0x10, 0x00, 0x01}));
        }));
    }
    {
        std::unique_lock lk(g_queue_mu);
        // Waits until all eight requests are pending at the host, so the replies really overlap.
        g_queue_cv.wait(lk, [] { return g_queue.size() == kRequests; });
    }
    EXPECT_EQ(pending_modbus_operations(), static_cast<size_t>(kRequests));
    for (auto it = g_queue.rbegin(); it != g_queue.rend(); ++it) {
        uint8_t slave = it->first[0];
        // slave*10 is at most 80, so the value fits in the low byte with a zero high byte.
        Bytes reply = with_crc({slave, 0x04, 0x02, 0x00, static_cast<uint8_t>(slave * 10)});
        modbus_operation_complete(reply.data(), static_cast<int32_t>(reply.size()), 0, it->second);
    }
    for (int i = 0; i < kRequests; ++i) {
        auto r = waiting[i].get();
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, std::vector<uint16_t>{static_cast<uint16_t>((i + 1) * 10)});
    }
    EXPECT_EQ(pending_modbus_operations(), 0u);
}

TEST(BytesToRegisters, PairsAreBigEndian) {
    const Bytes bytes = {0x00, 0x0A, 0xFF, 0x01, 0x80, 0x00};
    // Each pair is high byte first: FF 01 becomes 0xFF01. An odd trailing byte is not exercised.
    EXPECT_EQ(bytes_to_registers(bytes), (std::vector<uint16_t>{10, 0xFF01, 0x8000}));
    EXPECT_TRUE(bytes_to_registers(Bytes{}).empty());
}

}  // namespace
}  // namespace velmo
