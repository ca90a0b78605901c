// An operation as a table of per-wire handlers: the wires an operation has are
// the handlers it fills in, so a wire that comes later (EtherCAT, protobuf) is
// one more entry in the table and leaves the other handlers as they are.
//
//   constexpr WireHandlers<Result<MotorStatusData>> kMotorStatus{
//       .can = status_over_can, .registers = status_over_registers};
//   return run_on_wire(kMotorStatus, ctx, slave_id);
#pragma once

#include <cstdint>
#include <utility>

#include "device/device_context.h"
#include "hand/wire.h"
#include "runtime/result.h"

namespace velmo::hand {

template <typename R, typename... Args>
struct WireHandlers {
    using Handler = R (*)(DeviceContext& ctx, uint8_t slave_id, Args... args);

    Handler ethercat = nullptr;
    Handler protobuf = nullptr;
    Handler can = nullptr;
    Handler registers = nullptr;
    // Runs when the context offers none of the wires above. Some operations enter
    // the register layer without asking whether the context has registers at all;
    // for them this is the register handler, so the caller sees the register
    // layer's own error ("Modbus RTU context is not initialized") rather than the
    // no-wire text.
    Handler fallthrough = nullptr;

    constexpr WireSet wires() const {
        WireSet s;
        if (ethercat) s = s.with(Wire::EtherCat);
        if (protobuf) s = s.with(Wire::Protobuf);
        if (can) s = s.with(Wire::Can);
        if (registers) s = s.with(Wire::Registers);
        return s;
    }

    constexpr Handler handler(Wire w) const {
        switch (w) {
            case Wire::EtherCat:
                return ethercat;
            case Wire::Protobuf:
                return protobuf;
            case Wire::Can:
                return can;
            case Wire::Registers:
                return registers;
        }
        return nullptr;
    }
};

// Runs the handler of the first wire the operation has and the context offers.
template <typename R, typename... Args, typename... Given>
R run_on_wire(const WireHandlers<R, Args...>& op, DeviceContext& ctx, uint8_t slave_id,
              Given&&... args) {
    Result<Wire> wire = pick_wire(ctx, op.wires());
    if (!wire) {
        if (op.fallthrough) return op.fallthrough(ctx, slave_id, std::forward<Given>(args)...);
        return wire.error();
    }
    return op.handler(*wire)(ctx, slave_id, std::forward<Given>(args)...);
}

}  // namespace velmo::hand
