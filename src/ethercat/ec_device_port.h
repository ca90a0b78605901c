// The slave requests of an IgH master (AL state, slave record, SDO dictionary,
// SDO upload and download, FoE write) made as control requests on its
// character device, beside the master's userspace library, which has no
// dictionary listing, no state request and no FoE write. The device is opened
// read-write once per master; only interface versions 27 (release 1.5.2), 33
// (1.5.3 and the 1.5 stable branch) and 37 (1.6.x) are spoken, whose records
// (the same for all three) ec_device_records.h lays out.
//
// Each failure names the request, the slave, the system error and, where the
// master gives one, the SDO abort code or FoE result in words. The calls block
// until the master answers; the caller bounds the wait (ec_request_runner.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ethercat/ec_device.h"
#include "ethercat/ec_master_port.h"
#include "runtime/result.h"

namespace velmo::ec {

struct SdoEntryReply;

class DeviceRequests final : public EcSlaveRequests {
  public:
    // Opens the device of master `index` and checks its interface version.
    static Result<std::unique_ptr<DeviceRequests>> open(uint8_t master_index);
    // The same check on a device already open.
    static Result<std::unique_ptr<DeviceRequests>> over(std::unique_ptr<EcDevice> device);

    uint32_t interface_magic() const { return magic_; }

    bool offers(Operation) const override { return true; }
    // The name and its terminating NUL fill the record's 32 bytes at most.
    size_t max_foe_name_length() const override;

    Status request_state(uint16_t position, uint8_t state) override;
    Result<SlaveInfo> slave_info(uint16_t position) override;
    Result<SdoInfo> sdo_info(uint16_t position, uint16_t sdo_position) override;
    Result<SdoEntryInfo> sdo_entry_info(uint16_t position, uint16_t index,
                                        uint8_t subindex) override;
    // EINVAL for an entry of an object the dictionary lists is a gap.
    Result<std::optional<SdoEntryInfo>> listed_sdo_entry(uint16_t position, uint16_t index,
                                                         uint8_t subindex) override;
    Result<size_t> sdo_upload(uint16_t position, uint16_t index, uint8_t subindex,
                              std::span<uint8_t> buffer) override;
    Status sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                        std::span<const uint8_t> data) override;
    Status foe_write(uint16_t position, std::string_view file_name,
                     std::span<const uint8_t> data) override;

  private:
    DeviceRequests(std::unique_ptr<EcDevice> device, uint32_t magic)
        : device_(std::move(device)), magic_(magic) {}
    Result<SdoEntryReply> entry_request(uint16_t position, uint16_t index, uint8_t subindex);

    std::unique_ptr<EcDevice> device_;
    uint32_t magic_;
};

// Slave requests that all fail with one reason: the master's device could not
// be opened, or speaks another interface. The master's process data still works.
class UnavailableRequests final : public EcSlaveRequests {
  public:
    explicit UnavailableRequests(Error reason) : reason_(std::move(reason)) {}
    bool offers(Operation) const override { return false; }
    Error not_offered() const override { return reason_; }
    Status request_state(uint16_t, uint8_t) override { return reason_; }
    Result<SlaveInfo> slave_info(uint16_t) override { return reason_; }
    Result<SdoInfo> sdo_info(uint16_t, uint16_t) override { return reason_; }
    Result<SdoEntryInfo> sdo_entry_info(uint16_t, uint16_t, uint8_t) override { return reason_; }
    Result<size_t> sdo_upload(uint16_t, uint16_t, uint8_t, std::span<uint8_t>) override {
        return reason_;
    }
    Status sdo_download(uint16_t, uint16_t, uint8_t, std::span<const uint8_t>) override {
        return reason_;
    }
    Status foe_write(uint16_t, std::string_view, std::span<const uint8_t>) override {
        return reason_;
    }

  private:
    Error reason_;
};

// Words for a CoE abort code the slave sent; empty for a code not listed.
std::string_view sdo_abort_text(uint32_t abort_code);
// Words for the master's FoE result code; empty for a code not listed.
std::string_view foe_result_text(uint32_t result);

}  // namespace velmo::ec
