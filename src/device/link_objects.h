// Complete types of the link objects a context may own, for the files that
// build, move or destroy a DeviceContext.
#pragma once

#include "protobuf/protobuf_serial_context.h"
#include "transport/modbus/modbus_client.h"

namespace velmo {
// The EtherCAT link object: ECMaster (ethercat/ec_master.h) is the one that
// reaches a master; a bare one only marks a context as EtherCAT (wire tests).
class EcMaster {
  public:
    virtual ~EcMaster() = default;
};
}  // namespace velmo
