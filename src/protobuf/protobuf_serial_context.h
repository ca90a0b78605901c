// The protobuf serial connection a Protobuf context holds: the port's name and a
// shared, lock-guarded reference to the opened port, so a firmware upgrade can
// keep the port after the context drops it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "device/link_objects.h"
#include "transport/serial_port.h"

namespace velmo {

struct SharedSerialPort {
    explicit SharedSerialPort(std::unique_ptr<SerialPort> p) : port(std::move(p)) {}
    std::mutex mu;
    std::unique_ptr<SerialPort> port;
};

class ProtobufSerialContextImpl final : public ProtobufSerialContext {
  public:
    ProtobufSerialContextImpl(std::unique_ptr<SerialPort> port, std::string port_name)
        : port_name_(std::move(port_name)),
          stream_(std::make_shared<SharedSerialPort>(std::move(port))) {}
    const std::string& port_name() const { return port_name_; }
    const std::shared_ptr<SharedSerialPort>& stream() const { return stream_; }

  private:
    std::string port_name_;
    std::shared_ptr<SharedSerialPort> stream_;
};

}  // namespace velmo
