#include "transport/modbus/modbus_over_callbacks.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "transport/host_callbacks.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::modbus::modbus_c::connection_callbacks";

using Registers = std::vector<uint16_t>;

// What the reply must match, taken from the request as sent.
struct Expectation {
    uint8_t slave_id = 0;
    uint8_t function_code = 0;
    std::array<uint8_t, 4> echo{};  // request bytes 2-5
};

// The completion record of one operation, shared by the waiting request and the
// pending table.
struct OperationSlot {
    explicit OperationSlot(Expectation e) : expect(e) {}

    const Expectation expect;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<Registers>> result;
};

// Operations the host accepted and has not completed, by token. Token 0 is
// never given out, so a null context is always unknown.
class PendingTable {
  public:
    uint64_t add(std::shared_ptr<OperationSlot> slot) {
        std::lock_guard lk(mu_);
        uint64_t token = next_++;
        slots_.emplace(token, std::move(slot));
        return token;
    }

    // Removes and returns the slot of `token`; null when there is none (never
    // given out, or already completed or refused).
    std::shared_ptr<OperationSlot> retire(uint64_t token) {
        std::lock_guard lk(mu_);
        auto it = slots_.find(token);
        if (it == slots_.end()) return nullptr;
        auto slot = std::move(it->second);
        slots_.erase(it);
        return slot;
    }

    size_t size() {
        std::lock_guard lk(mu_);
        return slots_.size();
    }

  private:
    std::mutex mu_;
    uint64_t next_ = 1;
    std::unordered_map<uint64_t, std::shared_ptr<OperationSlot>> slots_;
};

// Never destroyed: a host may complete an operation while the process exits.
PendingTable& pending() {
    static PendingTable* table = new PendingTable();
    return *table;
}

void* token_to_context(uint64_t token) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(token));
}

uint64_t context_to_token(void* context) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
}

uint16_t crc_le(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(low | (high << 8));
}

// Checks a reply (status 0) against its request; logs what the checks reject.
Result<Registers> decode_reply(const Expectation& expect, std::span<const uint8_t> data) {
    LOG_DEBUG(kTarget, "Received data: {}", fmtx::hex_list_lower(data));
    const size_t length = data.size();
    if (length < 6) {
        LOG_WARN(kTarget,
                 "Received data length is less than 6 bytes, expected at least 6 bytes, data: {}",
                 fmtx::hex_list_lower(data));
        return Error("Received data length is less than 6 bytes");
    }
    LOG_DEBUG(kTarget, "Response slave ID: {}, function code: {}, byte count: {}", data[0], data[1],
              data[2]);
    if (data[0] != expect.slave_id) {
        LOG_WARN(kTarget, "Received data slave ID {} does not match expected slave ID {}", data[0],
                 expect.slave_id);
        return Error::format("Slave ID mismatch: expected {}, got {}", expect.slave_id, data[0]);
    }
    if (data[1] != expect.function_code) {
        LOG_WARN(kTarget, "Received data function code {} does not match expected function code {}",
                 data[1], expect.function_code);
        return Error::format("Function code mismatch: expected {}, got {}", expect.function_code,
                             data[1]);
    }

    const uint8_t fc = data[1];
    const bool is_write = fc == 6 || fc == 16;
    const bool is_read = fc == 3 || fc == 4;
    std::span<const uint8_t> covered;
    uint16_t received_crc = 0;
    if (is_write) {
        if (length != 8 || std::memcmp(data.data() + 2, expect.echo.data(), 4) != 0)
            return Error("Modbus write response does not echo the request");
        covered = data.first(6);
        received_crc = crc_le(data[6], data[7]);
    } else {
        if (is_read && length - 5 != data[2]) {
            LOG_WARN(kTarget, "Received data byte count {} does not match expected length {}",
                     data[2], length - 5);
            return Error::format("Byte count mismatch: expected {}, got {}", length - 5, data[2]);
        }
        covered = data.first(length - 2);
        received_crc = crc_le(data[length - 2], data[length - 1]);
    }

    const uint16_t computed = crc16_modbus(covered);
    if (computed != received_crc) {
        LOG_WARN(kTarget, "CRC mismatch: expected {}, got {}", computed, received_crc);
        return Error("CRC mismatch");
    }

    if (is_write) return Registers{};
    if (is_read) {
        const uint8_t byte_count = data[2];
        if (byte_count % 2 != 0) {
            LOG_WARN(kTarget, "Received data length is not even: {}", fmtx::hex_list_lower(data));
            return Error("Received data length is not even");
        }
        // A reply of a different size than asked for is not the answer to this
        // request; callers rely on getting exactly the registers they read.
        const size_t requested = static_cast<size_t>((expect.echo[2] << 8) | expect.echo[3]);
        if (byte_count / 2u != requested) {
            LOG_WARN(kTarget, "Received register count {} does not match requested count {}",
                     byte_count / 2, requested);
            return Error::format("Register count mismatch: expected {}, got {}", requested,
                                 byte_count / 2);
        }
        return bytes_to_registers(data.subspan(3, byte_count));
    }
    return Error::format("Unknown function code: {}", fc);
}

void complete(uint64_t token, const uint8_t* response, int32_t length, int32_t status) {
    std::shared_ptr<OperationSlot> slot = pending().retire(token);
    if (!slot) {
        LOG_WARN(kTarget,
                 "Ignoring Modbus operation completion with unknown or finished context: {}",
                 token);
        return;
    }

    // The slot is retired now: whatever happens below, the waiting request must
    // be woken, so a fault while checking leaves the prepared error in place.
    Result<Registers> outcome = Error("Result not available");
    try {
        if (status != 0) {
            outcome = Error::format("Modbus operation failed with status: {}", status);
        } else {
            std::span<const uint8_t> data;
            if (response != nullptr && length > 0)
                data = std::span<const uint8_t>(response, static_cast<size_t>(length));
            outcome = decode_reply(slot->expect, data);
        }
    } catch (...) {
    }

    {
        std::lock_guard lk(slot->mu);
        slot->result = std::move(outcome);
        slot->done = true;
    }
    slot->cv.notify_all();
}

}  // namespace

std::vector<uint16_t> bytes_to_registers(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
    return out;
}

size_t pending_modbus_operations() {
    return pending().size();
}

Result<Registers> send_modbus_operation(std::vector<uint8_t> request) {
    if (request.size() < 6) return Error("Modbus operation values must have at least 6 elements");
    ModbusOperationFn callback = current_modbus_operation_callback();
    if (callback == nullptr) return Error("Modbus write callback not set");

    Expectation expect;
    expect.slave_id = request[0];
    expect.function_code = request[1];
    std::memcpy(expect.echo.data(), request.data() + 2, 4);
    auto slot = std::make_shared<OperationSlot>(expect);
    const uint64_t token = pending().add(slot);

    // The request bytes stay alive and unchanged until this call returns.
    int32_t rc = callback(request.data(), static_cast<uint32_t>(request.size()),
                          &modbus_operation_complete, token_to_context(token));
    if (rc != 0) {
        // Refused: the token is retired so a stray completion finds nothing.
        pending().retire(token);
        return Error::format("Modbus write operation failed with code: {}", rc);
    }

    // A completion made inside the callback has already stored the outcome.
    std::unique_lock lk(slot->mu);
    if (!slot->done) {
        rt::BlockingRegion region;  // may wait as long as the host takes
        slot->cv.wait(lk, [&] { return slot->done; });
    }
    if (!slot->result) return Error("Result not available");
    Result<Registers> outcome = std::move(*slot->result);
    slot->result.reset();
    return outcome;
}

}  // namespace velmo

extern "C" void modbus_operation_complete(const uint8_t* response, int32_t length, int32_t status,
                                          void* context) noexcept {
    try {
        velmo::complete(velmo::context_to_token(context), response, length, status);
    } catch (...) {
        // Out of memory while checking or logging: nothing may unwind into the host.
    }
}
