// The host's callback setters. Each stores one C function pointer (null empties
// the slot) and returns nothing; see transport/host_callbacks.h for when a
// setter waits for calls in progress on the previous function.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "transport/can/can_registry.h"
#include "transport/host_callbacks.h"

using namespace velmo;

VELMO_EXPORT void set_can_rx_callback(CanRxCallback callback) {
    cexp::guarded_void([&] { set_host_can_rx_callback(callback); });
}

VELMO_EXPORT void set_can_tx_callback(CanTxCallback callback) {
    cexp::guarded_void([&] { set_host_can_tx_callback(callback); });
}

VELMO_EXPORT void set_modbus_operation_callback(ModbusOperationCallback callback) {
    cexp::guarded_void([&] { store_modbus_operation_callback(callback); });
}

VELMO_EXPORT void set_modbus_read_holding_callback(ModbusReadRegistersCallback callback) {
    cexp::guarded_void([&] { store_modbus_read_holding_callback(callback); });
}

VELMO_EXPORT void set_modbus_read_input_callback(ModbusReadRegistersCallback callback) {
    cexp::guarded_void([&] { store_modbus_read_input_callback(callback); });
}

VELMO_EXPORT void set_modbus_write_callback(ModbusWriteRegistersCallback callback) {
    cexp::guarded_void([&] { store_modbus_write_callback(callback); });
}

VELMO_EXPORT void set_dfu_state_callback(DfuStateCallback callback) {
    cexp::guarded_void([&] { store_dfu_state_callback(callback); });
}

VELMO_EXPORT void set_dfu_progress_callback(DfuProgressCallback callback) {
    cexp::guarded_void([&] { store_dfu_progress_callback(callback); });
}
