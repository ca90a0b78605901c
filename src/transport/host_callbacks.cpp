#include "transport/host_callbacks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace velmo {

namespace {

// One slot: an optional value under its own reader-writer lock.
template <typename T>
class Slot {
  public:
    // Stores `value`; `while_locked` runs before the write lock is released.
    template <typename F>
    void store(T value, F&& while_locked) {
        std::unique_lock lk(mu_);
        T previous = std::exchange(value_, std::move(value));
        std::forward<F>(while_locked)();
        lk.unlock();
        // A replaced shared handler is released outside the lock.
        (void)previous;
    }
    void store(T value) {
        store(std::move(value), [] {});
    }
    // Stores `value` only while the slot holds `expected`.
    void store_if(const T& expected, T value) {
        std::unique_lock lk(mu_);
        if (!(value_ == expected)) return;
        T previous = std::exchange(value_, std::move(value));
        lk.unlock();
        (void)previous;
    }

    // Copy and release: the caller uses the copy with no lock held.
    T copy() const {
        std::shared_lock lk(mu_);
        return value_;
    }

    bool is_set() const { return static_cast<bool>(copy()); }

    // Held across the call: `f` runs on the value with the read lock held.
    template <typename F>
    auto with_read(F&& f) const {
        std::shared_lock lk(mu_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::shared_mutex mu_;
    T value_{};
};

// A slot of the copy-and-release kind: a plain function pointer read with one
// atomic load, so a frame of a CAN FD exchange takes no lock to find the host.
// Setters still take turns under a lock of their own, so that `while_locked`
// runs in the order the functions were stored.
template <typename Fn>
class CopySlot {
  public:
    template <typename F>
    void store(Fn fn, F&& while_locked) {
        std::lock_guard lk(store_mu_);
        fn_.store(fn, std::memory_order_release);
        std::forward<F>(while_locked)();
    }
    void store(Fn fn) {
        store(fn, [] {});
    }
    Fn copy() const { return fn_.load(std::memory_order_acquire); }
    bool is_set() const { return copy() != nullptr; }

  private:
    std::mutex store_mu_;
    std::atomic<Fn> fn_ = nullptr;
};

struct HostSlots {
    CopySlot<CanRxFn> can_rx;
    CopySlot<CanTxFn> can_tx;
    CopySlot<ModbusOperationFn> modbus_operation;
    Slot<ModbusReadRegistersFn> read_holding;
    Slot<ModbusReadRegistersFn> read_input;
    Slot<ModbusWriteRegistersFn> write;
    Slot<DfuStateFn> dfu_state;
    Slot<DfuProgressFn> dfu_progress;
    Slot<std::shared_ptr<const SdoUploadFn>> sdo_upload;
    Slot<std::shared_ptr<const SdoDownloadFn>> sdo_download;
};

// Created on first use and never destroyed: host threads may still call in
// while the process exits.
HostSlots& slots() {
    static HostSlots* s = new HostSlots();
    return *s;
}

// `out` (zeroed first) gets the values; its size is the count asked for.
Status read_through(const Slot<ModbusReadRegistersFn>& slot, const char* not_set,
                    const char* error_fmt, uint8_t slave_id, uint16_t address,
                    std::span<uint16_t> out) {
    return slot.with_read([&](ModbusReadRegistersFn fn) -> Status {
        if (fn == nullptr) return Error(not_set);
        std::fill(out.begin(), out.end(), uint16_t{0});
        int rc = fn(slave_id, address, out.data(), static_cast<uint16_t>(out.size()));
        if (rc != 0) return Error(fmt::format(fmt::runtime(error_fmt), rc));
        return {};
    });
}

Result<std::vector<uint16_t>> read_through(const Slot<ModbusReadRegistersFn>& slot,
                                           const char* not_set, const char* error_fmt,
                                           uint8_t slave_id, uint16_t address, uint16_t count) {
    std::vector<uint16_t> values(count, 0);
    VELMO_CHECK(read_through(slot, not_set, error_fmt, slave_id, address, values));
    return values;
}

}  // namespace

void store_can_rx_callback(CanRxFn fn, FunctionRef<void()> while_locked) {
    slots().can_rx.store(fn, while_locked);
}

void store_can_tx_callback(CanTxFn fn, FunctionRef<void()> while_locked) {
    slots().can_tx.store(fn, while_locked);
}

void store_modbus_operation_callback(ModbusOperationFn fn) {
    slots().modbus_operation.store(fn);
}
void store_modbus_read_holding_callback(ModbusReadRegistersFn fn) {
    slots().read_holding.store(fn);
}
void store_modbus_read_input_callback(ModbusReadRegistersFn fn) {
    slots().read_input.store(fn);
}
void store_modbus_write_callback(ModbusWriteRegistersFn fn) {
    slots().write.store(fn);
}
void store_dfu_state_callback(DfuStateFn fn) {
    slots().dfu_state.store(fn);
}
void store_dfu_progress_callback(DfuProgressFn fn) {
    slots().dfu_progress.store(fn);
}

void set_sdo_upload_callback(std::shared_ptr<const SdoUploadFn> handler) {
    slots().sdo_upload.store(std::move(handler));
}

void set_sdo_download_callback(std::shared_ptr<const SdoDownloadFn> handler) {
    slots().sdo_download.store(std::move(handler));
}

void clear_sdo_callbacks_if(const std::shared_ptr<const SdoUploadFn>& upload,
                            const std::shared_ptr<const SdoDownloadFn>& download) {
    if (upload) slots().sdo_upload.store_if(upload, nullptr);
    if (download) slots().sdo_download.store_if(download, nullptr);
}

bool has_modbus_read_holding_callback() {
    return slots().read_holding.is_set();
}
bool has_modbus_read_input_callback() {
    return slots().read_input.is_set();
}
bool has_modbus_write_callback() {
    return slots().write.is_set();
}
bool has_modbus_operation_callback() {
    return slots().modbus_operation.is_set();
}

ModbusOperationFn current_modbus_operation_callback() {
    return slots().modbus_operation.copy();
}

Result<std::vector<uint16_t>> callback_read_holding_registers(uint8_t slave_id, uint16_t address,
                                                              uint16_t count) {
    return read_through(slots().read_holding, "Modbus read holding callback not set",
                        "Modbus read holding callback error: {}", slave_id, address, count);
}

Result<std::vector<uint16_t>> callback_read_input_registers(uint8_t slave_id, uint16_t address,
                                                            uint16_t count) {
    return read_through(slots().read_input, "Modbus read input callback not set",
                        "Modbus read input callback error: {}", slave_id, address, count);
}

Status callback_read_input_registers_into(uint8_t slave_id, uint16_t address,
                                          std::span<uint16_t> out) {
    return read_through(slots().read_input, "Modbus read input callback not set",
                        "Modbus read input callback error: {}", slave_id, address, out);
}

Status callback_write_registers(uint8_t slave_id, uint16_t address, std::vector<uint16_t> values) {
    return slots().write.with_read([&](ModbusWriteRegistersFn fn) -> Status {
        if (fn == nullptr) return Error("Modbus write callback not set");
        // The count crosses as 16 bits: a longer list would be cut short and the
        // rest silently never written, so it is refused instead.
        if (values.size() > std::numeric_limits<uint16_t>::max())
            return Error::format("Too many registers for the Modbus write callback: {}",
                                 values.size());
        int rc = fn(slave_id, address, values.data(), static_cast<uint16_t>(values.size()));
        if (rc != 0) return Error("Modbus write callback error");
        return {};
    });
}

Result<size_t> call_c_can_rx_callback_into(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag,
                                           uint32_t& can_id,
                                           std::span<uint8_t, kHostCanRxBufferSize> buffer) {
    CanRxFn fn = slots().can_rx.copy();
    if (fn == nullptr) return Error("CAN FD read callback not set");
    uint32_t out_can_id = 0;
    // Zeroed, so that a host reporting more bytes than it wrote hands on zeros
    // and nothing left on this thread's stack.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    size_t out_len = 0;
    int rc = fn(slave_id, expected_can_id, flag, &out_can_id, buffer.data(), &out_len);
    if (rc != 0) return Error("CAN FD read callback error");
    if (out_len > kHostCanRxBufferSize)
        return Error::format("CAN receive callback returned an invalid payload length: {}",
                             out_len);
    can_id = out_can_id;
    return out_len;
}

Result<HostCanFrame> call_c_can_rx_callback(uint8_t slave_id, uint32_t expected_can_id,
                                            uint8_t flag) {
    std::array<uint8_t, kHostCanRxBufferSize> buffer;
    uint32_t can_id = 0;
    VELMO_TRY(size_t length,
              call_c_can_rx_callback_into(slave_id, expected_can_id, flag, can_id, buffer));
    return HostCanFrame{can_id, std::vector<uint8_t>(buffer.begin(), buffer.begin() + length)};
}

Status call_c_can_tx_callback(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data) {
    CanTxFn fn = slots().can_tx.copy();
    if (fn == nullptr) return Error("CAN TX callback not set");
    int rc = fn(slave_id, can_id, data.data(), data.size());
    if (rc != 0) return Error("CAN TX callback error");
    return {};
}

Result<std::vector<uint8_t>> sdo_upload(uint16_t slave, uint16_t index, uint8_t subindex) {
    return slots().sdo_upload.with_read(
        [&](const std::shared_ptr<const SdoUploadFn>& handler) -> Result<std::vector<uint8_t>> {
            if (!handler || !*handler) return Error("No SDO upload callback set");
            return (*handler)(slave, index, subindex);
        });
}

Status sdo_download(uint16_t slave, uint16_t index, uint8_t subindex, std::vector<uint8_t> data) {
    return slots().sdo_download.with_read(
        [&](const std::shared_ptr<const SdoDownloadFn>& handler) -> Status {
            if (!handler || !*handler) return Error("No SDO download callback set");
            return (*handler)(slave, index, subindex, std::move(data));
        });
}

void notify_dfu_state(uint8_t slave_id, uint8_t state) {
    slots().dfu_state.with_read([&](DfuStateFn fn) {
        if (fn != nullptr) fn(slave_id, state);
    });
}

void notify_dfu_progress(uint8_t slave_id, float progress) {
    slots().dfu_progress.with_read([&](DfuProgressFn fn) {
        if (fn != nullptr) fn(slave_id, progress);
    });
}

}  // namespace velmo
