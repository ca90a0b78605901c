// Complete types of the link objects a context may own, for the files that
// build, move or destroy a DeviceContext.
#pragma once

#include "protobuf/protobuf_serial_context.h"
#include "transport/modbus_client.h"

namespace velmo {
class EcMaster {
  public:
    virtual ~EcMaster() = default;
};
}  // namespace velmo
