/*
 * Serves the simulated master's character-device requests. SimDevice::request answers the module
 * query at once; for every other code it first waits in EcSimMaster::await_service, then casts the
 * record to its type and hands it to a helper per request. Each helper calls the matching
 * EcSimMaster method, turns its negative errno into the positive one the device returns, and fills
 * the record's outputs, including the SDO abort code and FoE result. The device keeps only one
 * state of its own, a count of SLAVE requests that delays the reported SDO count; everything else
 * lives in the shared master.
 */
#include "sim/ec_sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ethercat/ec_device_records.h"

namespace velmo::sim {
namespace {

namespace dev = ec::dev;

constexpr uint32_t kObjectDoesNotExist = 0x06020000;
constexpr uint32_t kFoeTimeout = 9;
constexpr uint32_t kFoeAcknowledgeError = 12;

// Zero-fills the whole field first, then copies at most N - 1 bytes, so the last byte is always
// zero: a 40-character text in a 32-byte field keeps its first 31 characters.
template <size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

class SimDevice final : public ec::EcDevice {
  public:
    SimDevice(std::shared_ptr<EcSimMaster> m, EcSimDeviceOptions o)
        : m_(std::move(m)), options_(o) {}

    // Returns 0 or a positive errno, and ENOTTY for a code not handled here. The module query is
    // answered before the wait below, with one master and the configured magic.
    int request(unsigned long code, void* record) override {
        if (code == dev::kModule) {
            auto* r = static_cast<dev::ModuleRecord*>(record);
            r->ioctl_version_magic = options_.magic;
            r->master_count = 1;
            return 0;
        }
        // What the master serves from its slaves waits for the master's turn.
        m_->await_service();
        switch (code) {
            case dev::kSlave:
                return slave(*static_cast<dev::SlaveRecord*>(record));
            case dev::kSlaveState: {
                auto* r = static_cast<dev::SlaveStateRecord*>(record);
                // The master returns 0 or a negative errno; negating it gives the device's
                // positive errno, as every helper below does.
                return -m_->request_state(r->slave_position, r->al_state);
            }
            case dev::kSlaveSdo:
                return sdo(*static_cast<dev::SdoRecord*>(record));
            case dev::kSlaveSdoEntry:
                return entry(*static_cast<dev::SdoEntryRecord*>(record));
            case dev::kSlaveSdoUpload:
                return upload(*static_cast<dev::SdoUploadRecord*>(record));
            case dev::kSlaveSdoDownload:
                return download(*static_cast<dev::SdoDownloadRecord*>(record));
            case dev::kSlaveFoeWrite:
                return foe(*static_cast<dev::FoeRecord*>(record));
            default:
                return ENOTTY;
        }
    }

  private:
    // A failure from the master leaves the record untouched; on success the record is wiped but
    // keeps the asked position, so every field not set here reads as zero.
    int slave(dev::SlaveRecord& r) {
        ec::SlaveInfo s;
        if (int rc = m_->slave_info(r.position, s)) return -rc;
        const uint16_t position = r.position;
        std::memset(&r, 0, sizeof r);
        r.position = position;
        r.vendor_id = s.vendor_id;
        r.product_code = s.product_code;
        r.al_state = s.al_state;
        r.mailbox_protocols = 0x04 | 0x08;  // CoE, FoE
        // The mailbox sizes are read from the slave itself under the master's lock: slots 1 and 3
        // take the boot sizes, 5 and 7 the normal ones, and the other slots stay zero.
        m_->with_slave(position, [&](EcSimSlave& sl) {
            r.mailboxes[1] = sl.boot_rx_mailbox_size;
            r.mailboxes[5] = sl.rx_mailbox_size;
            r.mailboxes[3] = sl.boot_tx_mailbox_size;
            r.mailboxes[7] = sl.tx_mailbox_size;
        });
        // Only requests that got past slave_info are counted. With dictionary_after = 2, the first
        // two such requests report 0 SDOs and the third reports the master's count.
        r.sdo_count = slave_requests_++ < options_.dictionary_after ? 0 : s.sdo_count;
        copy_text(r.name, s.name);
        return 0;
    }

    // The record names the object by its list position; whatever the master answers for that
    // position, which can be a nameless object while a fetch runs, is copied over.
    int sdo(dev::SdoRecord& r) {
        ec::SdoInfo info;
        if (int rc = m_->sdo_info(r.slave_position, r.sdo_position, info)) return -rc;
        r.sdo_index = info.index;
        r.max_subindex = info.max_subindex;
        copy_text(r.name, info.name);
        return 0;
    }

    // Looks in the slave's dictionary directly, without the master's rescan or fetch state; a
    // position past the slave count is false before with_slave is reached.
    bool has_entry(uint16_t position, uint16_t index, uint8_t subindex) {
        if (position >= m_->slave_count()) return false;
        return m_->with_slave(position,
                              [&](EcSimSlave& s) { return s.entry(index, subindex) != nullptr; });
    }

    // The entry must be one the master lists right now, or the request fails with EINVAL before
    // any entry info is asked for. A positive sdo_spec is taken as the object index, cut to 16
    // bits.
    int entry(dev::SdoEntryRecord& r) {
        if (r.sdo_spec <= 0) return EINVAL;  // by list position: not used here
        const auto index = static_cast<uint16_t>(r.sdo_spec);
        // The fetched dictionary leaves out what the slave did not describe,
        // and a re-scan what it dropped.
        if (!m_->lists_entry(r.slave_position, index, r.sdo_entry_subindex)) return EINVAL;
        ec::SdoEntryInfo info;
        if (int rc = m_->sdo_entry_info(r.slave_position, index, r.sdo_entry_subindex, info))
            return -rc;
        r.data_type = info.data_type;
        r.bit_length = info.bit_length;
        std::copy(info.read_access.begin(), info.read_access.end(), r.read_access);
        std::copy(info.write_access.begin(), info.write_access.end(), r.write_access);
        copy_text(r.description, info.description);
        return 0;
    }

    // The size is checked before the master is called. An existing value longer than target_size
    // fails with EOVERFLOW or ENOBUFS, as the options choose, and the master logs nothing. For
    // example, a 32-byte text into a 16-byte target fails, while a 4-byte value into 16 bytes
    // copies 4 and sets data_size to 4.
    int upload(dev::SdoUploadRecord& r) {
        r.abort_code = 0;
        if (r.slave_position >= m_->slave_count()) return EINVAL;
        size_t value_size = 0;
        const bool exists = m_->with_slave(r.slave_position, [&](EcSimSlave& s) {
            const EcSimEntry* e = s.entry(r.sdo_index, r.sdo_entry_subindex);
            if (e != nullptr) value_size = e->value.size();
            return e != nullptr;
        });
        if (exists && value_size > r.target_size)
            return options_.overflow_errno ? EOVERFLOW : ENOBUFS;
        size_t copied = 0;
        int rc = -m_->sdo_upload(r.slave_position, r.sdo_index, r.sdo_entry_subindex, r.target,
                                 r.target_size, copied);
        if (rc != 0) {
            r.data_size = 0;
            // Only an EIO for an entry the slave lacks gets the object-does-not-exist abort; any
            // other error leaves abort_code at 0.
            if (rc == EIO && !exists) r.abort_code = kObjectDoesNotExist;
            return rc;
        }
        r.data_size = copied;
        return 0;
    }

    // Existence is read before the download so that an EIO can be told apart: only a missing entry
    // gets the abort code. The master's errno is returned as it is.
    int download(dev::SdoDownloadRecord& r) {
        r.abort_code = 0;
        const bool exists = has_entry(r.slave_position, r.sdo_index, r.sdo_entry_subindex);
        int rc = -m_->sdo_download(r.slave_position, r.sdo_index, r.sdo_entry_subindex, r.data,
                                   r.data_size);
        if (rc == EIO && !exists) r.abort_code = kObjectDoesNotExist;
        return rc;
    }

    // First waits, at the master's FoE pace, for as many packets as buffer_size needs. A stalled
    // transfer ends with EIO and the timeout result, and the file is never stored. Otherwise the
    // whole buffer goes to the master in one call, and an EIO from it becomes the
    // acknowledge-error result.
    int foe(dev::FoeRecord& r) {
        // The name field need not be terminated: strnlen stops at the field's size.
        const std::string name(r.file_name, strnlen(r.file_name, sizeof r.file_name));
        r.error_code = 0;
        if (m_->await_foe_packets(r.slave_position, r.buffer_size) != 0) {
            r.result = kFoeTimeout;  // the slave stopped acknowledging
            return EIO;
        }
        int rc = -m_->foe_write(r.slave_position, name, r.buffer, r.buffer_size);
        r.result = rc == EIO ? kFoeAcknowledgeError : 0;
        return rc;
    }

    std::shared_ptr<EcSimMaster> m_;
    EcSimDeviceOptions options_;
    // Counts SLAVE requests served on this device, for dictionary_after; it is never reset.
    unsigned slave_requests_ = 0;
};

}  // namespace

// Each call builds a new device with its own SLAVE counter; devices made for the same master share
// all of its state.
std::unique_ptr<ec::EcDevice> make_sim_device(std::shared_ptr<EcSimMaster> master,
                                              EcSimDeviceOptions options) {
    return std::make_unique<SimDevice>(std::move(master), options);
}

}  // namespace velmo::sim
