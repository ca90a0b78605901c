// Complete types of the link objects a context may own, for the files that
// build, move or destroy a DeviceContext.
#pragma once

#include "transport/modbus_client.h"

namespace velmo {
class ProtobufSerialContext {
  public:
    virtual ~ProtobufSerialContext() = default;
};
class EcMaster {
  public:
    virtual ~EcMaster() = default;
};
}  // namespace velmo
