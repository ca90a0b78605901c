// The EtherCAT master of an EtherCAT context. The IgH master is reached through
// its character device "/dev/EtherCAT<index>"; this machine has none, so opening
// fails and the context is not built. The device layer is a seam
// (`EcMasterDevice`) so the master's users can be tested against a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/link_objects.h"
#include "runtime/result.h"

namespace velmo {

class EcMasterDevice {
  public:
    virtual ~EcMasterDevice() = default;
};

class EcMasterImpl final : public EcMaster {
  public:
    explicit EcMasterImpl(std::unique_ptr<EcMasterDevice> device, uint8_t index)
        : device_(std::move(device)), index_(index) {}
    uint8_t index() const { return index_; }
    std::mutex& lock() { return mu_; }

    // Opens the master device of that index, or fails with the system's error.
    static Result<std::shared_ptr<EcMasterImpl>> open(uint8_t index);

  private:
    std::unique_ptr<EcMasterDevice> device_;
    uint8_t index_;
    std::mutex mu_;
};

}  // namespace velmo
