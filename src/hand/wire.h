// How a hand operation chooses the wire it talks over.
//
// A context can offer four wires, always tested in this order: EtherCAT (an
// EtherCAT master), protobuf messages (a protobuf serial link), CAN 2.0 command
// frames (protocol type Can) and register access (a Modbus RTU client or a CAN
// FD master id; the register operations pick their back end themselves). Each
// operation has its own subset of the four and takes the first of its subset
// that the context offers; a context offering none of them fails the operation.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::hand {

enum class Wire : uint8_t { EtherCat, Protobuf, Can, Registers };

// Every wire, in the order the tests run.
inline constexpr std::array<Wire, 4> kWireOrder = {Wire::EtherCat, Wire::Protobuf, Wire::Can,
                                                   Wire::Registers};

inline constexpr const char* kNoWireText = "Operation requires Modbus or CAN FD protocol";

// A subset of the wires.
class WireSet {
  public:
    constexpr WireSet() = default;
    constexpr WireSet(std::initializer_list<Wire> wires) {
        for (Wire w : wires) bits_ |= bit(w);
    }
    constexpr WireSet with(Wire w) const {
        WireSet s = *this;
        s.bits_ |= bit(w);
        return s;
    }
    constexpr bool has(Wire w) const { return (bits_ & bit(w)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr bool operator==(const WireSet&) const = default;

  private:
    static constexpr uint8_t bit(Wire w) { return static_cast<uint8_t>(1u << static_cast<int>(w)); }
    uint8_t bits_ = 0;
};

// Whether the context offers this wire.
bool wire_offered(const DeviceContext& ctx, Wire wire);

// The first wire of `subset`, in the fixed order, that the context offers; else
// the error "Operation requires Modbus or CAN FD protocol".
Result<Wire> pick_wire(const DeviceContext& ctx, WireSet subset);

// Ok when the context offers this wire; else the no-wire error.
Status require_wire(const DeviceContext& ctx, Wire wire);

// Name for test output and diagnostics.
const char* wire_name(Wire wire);

}  // namespace velmo::hand
