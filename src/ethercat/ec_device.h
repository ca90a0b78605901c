// One open of an IgH master's character device, /dev/EtherCAT followed by the
// master index: the seam its control requests go through. The real device
// passes each request to the kernel; tests install a fake one that reads and
// fills the same records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/result.h"

namespace velmo::ec {

class EcDevice {
  public:
    virtual ~EcDevice() = default;
    // One control request with its record; 0 on success, the errno otherwise.
    // The record (and any buffer it points to) is read and written by the call.
    virtual int request(unsigned long code, void* record) = 0;
};

// "/dev/EtherCAT" followed by the index in decimal.
std::string device_path(uint8_t master_index);

using DeviceOpener = std::function<Result<std::unique_ptr<EcDevice>>(uint8_t master_index)>;

// Opens the device of master `index` for reading and writing with the
// installed opener: by default the character device itself.
Result<std::unique_ptr<EcDevice>> open_device(uint8_t master_index);

// Installs the opener every later open uses; null restores the character device.
void set_device_opener(DeviceOpener opener);

}  // namespace velmo::ec
