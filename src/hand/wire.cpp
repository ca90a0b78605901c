/*
 * Decides which of the four wires a context offers, and for an operation's subset picks the first
 * offered one in kWireOrder. pick_wire and require_wire both rest on wire_offered, so changing
 * what counts as offered changes every operation's choice.
 */
#include "hand/wire.h"

#include "device/enums.h"

namespace velmo::hand {

bool wire_offered(const DeviceContext& ctx, Wire wire) {
    switch (wire) {
        case Wire::EtherCat:
            return ctx.ec_master != nullptr;
        case Wire::Protobuf:
            return ctx.protobuf_ctx != nullptr;
        case Wire::Can:
            return ctx.protocol_type == static_cast<uint8_t>(ProtocolType::Can);
        case Wire::Registers:
            // Either register back end is enough here; which of the two carries the access is left
            // to the register operations.
            return ctx.modbus_client != nullptr || ctx.canfd_master_id.has_value();
    }
    return false;
}

Result<Wire> pick_wire(const DeviceContext& ctx, WireSet subset) {
    for (Wire w : kWireOrder)
        if (subset.has(w) && wire_offered(ctx, w)) return w;
    return Error(kNoWireText);
}

Status require_wire(const DeviceContext& ctx, Wire wire) {
    if (!wire_offered(ctx, wire)) return Error(kNoWireText);
    return {};
}

const char* wire_name(Wire wire) {
    switch (wire) {
        case Wire::EtherCat:
            return "EtherCAT";
        case Wire::Protobuf:
            return "Protobuf";
        case Wire::Can:
            return "CAN 2.0";
        case Wire::Registers:
            return "Registers";
    }
    return "?";
}

}  // namespace velmo::hand
