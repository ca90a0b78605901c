// The host's own transport and upgrade observers: process-wide slots for the C
// functions a host hands in (CAN receive and transmit, whole Modbus operations,
// register reads and writes, firmware-upgrade state and progress), the SDO
// handlers the EtherCAT set-up installs, and the dispatchers that call them.
//
// Two lock disciplines, per slot:
//  - copy and release (CAN receive, CAN transmit, Modbus operation): the pointer
//    is copied with one atomic load and the host is called with no lock held, so
//    a setter never waits for a call in progress, and a call may still reach the
//    function before it once the setter has returned;
//  - held across the call (register reads and writes, upgrade observers, SDO):
//    the read lock stays held while the host runs, so once a setter returns no
//    call to the previous function is running. The host's function must not call
//    the setter of its own slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "qz_velmo_sdk.h"
#include "runtime/function_ref.h"
#include "runtime/result.h"

namespace velmo {

// The host's C function types, as the public header declares them. Integer
// results: 0 success, anything else failure.
using CanRxFn = ::CanRxCallback;
using CanTxFn = ::CanTxCallback;
using ModbusReadRegistersFn = ::ModbusReadRegistersCallback;
using ModbusWriteRegistersFn = ::ModbusWriteRegistersCallback;
using ModbusOperationCompleteFn = ::ModbusOperationComplete;
using ModbusOperationFn = ::ModbusOperationCallback;
using DfuStateFn = ::DfuStateCallback;
using DfuProgressFn = ::DfuProgressCallback;

// Room the library gives the host's CAN receive function for one payload.
inline constexpr size_t kHostCanRxBufferSize = VELMO_CAN_RX_BUFFER_SIZE;

// One frame from the host's CAN receive function. `can_id` 0 or no data: nothing arrived.
struct HostCanFrame {
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
};

// SDO access installed by the EtherCAT set-up: (slave position, index, subindex).
using SdoUploadFn = std::function<Result<std::vector<uint8_t>>(uint16_t, uint16_t, uint8_t)>;
using SdoDownloadFn = std::function<Status(uint16_t, uint16_t, uint8_t, std::vector<uint8_t>)>;

// --- Filling the slots (the exported setters call these; null empties a slot) ---

// The two CAN slots run `while_locked` before their write lock is released: the
// CAN registry moves its route's generation there (set_host_can_rx_callback), so
// no exchange sees the new function under the old generation.
void store_can_rx_callback(CanRxFn fn, FunctionRef<void()> while_locked);
void store_can_tx_callback(CanTxFn fn, FunctionRef<void()> while_locked);
void store_modbus_operation_callback(ModbusOperationFn fn);
void store_modbus_read_holding_callback(ModbusReadRegistersFn fn);
void store_modbus_read_input_callback(ModbusReadRegistersFn fn);
void store_modbus_write_callback(ModbusWriteRegistersFn fn);
void store_dfu_state_callback(DfuStateFn fn);
void store_dfu_progress_callback(DfuProgressFn fn);

void set_sdo_upload_callback(std::shared_ptr<const SdoUploadFn> handler);
void set_sdo_download_callback(std::shared_ptr<const SdoDownloadFn> handler);
// Empties each SDO slot that still holds exactly the given handler (null: that
// slot is left alone); a handler another set-up installed since stays.
void clear_sdo_callbacks_if(const std::shared_ptr<const SdoUploadFn>& upload,
                            const std::shared_ptr<const SdoDownloadFn>& download);

// --- Presence tests: the register operations pick their back end with these ---

bool has_modbus_read_holding_callback();
bool has_modbus_read_input_callback();
bool has_modbus_write_callback();
bool has_modbus_operation_callback();

// The operation callback as it is now (null when none); the slot is not held
// after the copy, the caller calls the host with no lock held.
ModbusOperationFn current_modbus_operation_callback();

// --- Register dispatchers ---

// `count` values as the host left them (untouched ones stay 0).
Result<std::vector<uint16_t>> callback_read_holding_registers(uint8_t slave_id, uint16_t address,
                                                              uint16_t count);
Result<std::vector<uint16_t>> callback_read_input_registers(uint8_t slave_id, uint16_t address,
                                                            uint16_t count);
// The same into `out` (out.size() values, at most 65535), with no heap list.
Status callback_read_input_registers_into(uint8_t slave_id, uint16_t address,
                                          std::span<uint16_t> out);
Status callback_write_registers(uint8_t slave_id, uint16_t address, std::vector<uint16_t> values);

// --- CAN dispatchers: the fallback CAN back end while no adapter is registered ---

// Waits for one frame as the host's function does; a return of 0 with no data
// gives the empty frame (nothing arrived), not an error. At most 512 bytes.
Result<HostCanFrame> call_c_can_rx_callback(uint8_t slave_id, uint32_t expected_can_id,
                                            uint8_t flag);
// The same into the caller's buffer, with no heap copy: the payload's length,
// its identifier in `can_id`.
Result<size_t> call_c_can_rx_callback_into(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag,
                                           uint32_t& can_id,
                                           std::span<uint8_t, kHostCanRxBufferSize> buffer);
// Hands one payload to the host's transmit function, as given (no padding here).
Status call_c_can_tx_callback(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data);
inline Status call_c_can_tx_callback(uint8_t slave_id, uint32_t can_id,
                                     const std::vector<uint8_t>& data) {
    return call_c_can_tx_callback(slave_id, can_id, std::span<const uint8_t>(data));
}

// --- SDO dispatchers ---

Result<std::vector<uint8_t>> sdo_upload(uint16_t slave, uint16_t index, uint8_t subindex);
Status sdo_download(uint16_t slave, uint16_t index, uint8_t subindex, std::vector<uint8_t> data);

// --- Firmware-upgrade observers: skipped silently when the host set none ---

void notify_dfu_state(uint8_t slave_id, uint8_t state);
void notify_dfu_progress(uint8_t slave_id, float progress);

}  // namespace velmo
