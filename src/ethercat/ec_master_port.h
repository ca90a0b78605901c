// The library's own narrow interface to an EtherCAT master: one method per
// master operation the library uses. Two kinds of back end sit behind it: the
// IgH master's userspace library loaded at run time (ec_library_port), and the
// simulated master the tests install through the factory below.
//
// Every method of a master port is called with the master lock held
// (ec_master.h); a port never locks anything itself. The slave requests of the
// master's character device (ec_device_port.h) share the port's interface for
// those requests but never take the master lock. A failed request is the system's error text
// ("Input/output error (os error 5)").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace velmo::ec {

// AL states as the master reports them (bit values, ORed over slaves).
inline constexpr uint8_t kAlInit = 0x01;
inline constexpr uint8_t kAlPreop = 0x02;
inline constexpr uint8_t kAlSafeop = 0x04;
inline constexpr uint8_t kAlOp = 0x08;

struct SlaveInfo {
    uint16_t position = 0;
    uint32_t vendor_id = 0;
    uint32_t product_code = 0;
    uint8_t al_state = 0;
    uint16_t sdo_count = 0;
    // The receive mailbox the master writes to in the slave's present state
    // (the boot mailbox in BOOT); 0 where the record gives none.
    uint16_t rx_mailbox_size = 0;
    // The transmit mailbox the master configured for that state: it sizes
    // each FoE data packet the master sends, whatever the receive mailbox is.
    uint16_t tx_mailbox_size = 0;
    std::string name;
};

struct SdoInfo {
    uint16_t index = 0;
    uint8_t max_subindex = 0;
    uint8_t object_code = 0;
    std::string name;
};

// Access rights per AL state: PREOP, SAFEOP, OP.
struct SdoEntryInfo {
    uint16_t bit_length = 0;
    uint16_t data_type = 0;
    std::array<uint8_t, 3> read_access{};
    std::array<uint8_t, 3> write_access{};
    std::string description;
};

struct PdoInfo {
    uint16_t index = 0;
    uint8_t entry_count = 0;
    std::string name;  // empty where the master does not report names
};

struct PdoEntryInfo {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint8_t bit_length = 0;
    std::string name;
};

// Sync manager direction and watchdog mode, with the master's own values.
enum class Direction : uint8_t { Invalid = 0, Output = 1, Input = 2 };
enum class WatchdogMode : uint8_t { Default = 0, Enable = 1, Disable = 2 };

struct PdoEntry {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint8_t bit_length = 0;
};

// One PDO with its entries, assigned to one sync manager.
struct PdoAssignment {
    uint8_t sync_index = 0;
    Direction direction = Direction::Invalid;
    WatchdogMode watchdog = WatchdogMode::Default;
    uint16_t pdo_index = 0;
    std::vector<PdoEntry> entries;
};

struct EntryRegistration {
    uint32_t byte_offset = 0;
    uint32_t bit_position = 0;
};

struct DcSettings {
    uint16_t assign_activate = 0;
    uint32_t sync0_cycle = 0;
    int32_t sync0_shift = 0;
    uint32_t sync1_cycle = 0;
    int32_t sync1_shift = 0;
};

struct MasterState {
    uint32_t slaves_responding = 0;
    uint8_t al_states = 0;  // bits 0-3: INIT, PREOP, SAFEOP, OP
    bool link_up = false;
};

// What a distributed-clock call did: queued its datagram, or found no
// reference clock (a master 1.6 whose bus has no clock-capable slave, or
// whose slave list a link loss cleared; a 1.5 master queues nothing then and
// says so with no error).
enum class ClockSync : uint8_t { Queued, NoReferenceClock };

// Handles the port hands out; meaningful only to the port that made them.
using SlaveConfigId = uint32_t;
using DomainId = uint32_t;

// Operations a back end may lack. Callers that would otherwise start a
// sequence of requests ask first, so an unsupported step cannot leave a slave
// half prepared.
enum class Operation : uint8_t { RequestState, SdoInformation, SdoEntryInformation, FoeWrite };

// The longest FoE file name a back end sends unless it says otherwise.
inline constexpr size_t kMaxFoeNameLength = 32;

// The error of an operation the back end does not offer.
inline constexpr std::string_view kNotSupported = "not supported by this master back end";

// The requests a master serves from its slaves' mailboxes: AL state, the
// slave's record, the SDO dictionary, SDO transfers and FoE writes. The master
// port serves them itself where its back end can; the IgH library cannot, and
// its master's character device serves them instead (ec_device_port.h).
class EcSlaveRequests {
  public:
    virtual ~EcSlaveRequests() = default;

    virtual bool offers(Operation op) const = 0;
    // The error of an operation not offered.
    virtual Error not_offered() const { return Error(std::string(kNotSupported)); }
    // The longest FoE file name the back end can send.
    virtual size_t max_foe_name_length() const { return kMaxFoeNameLength; }

    // Asks for an AL state (2 = PREOP); the change is requested, not awaited.
    virtual Status request_state(uint16_t position, uint8_t state) = 0;
    virtual Result<SlaveInfo> slave_info(uint16_t position) = 0;
    virtual Result<SdoInfo> sdo_info(uint16_t position, uint16_t sdo_position) = 0;
    virtual Result<SdoEntryInfo> sdo_entry_info(uint16_t position, uint16_t index,
                                                uint8_t subindex) = 0;
    // The entry, or nothing when the master's dictionary leaves that subindex
    // out (a gap the slave did not describe); other failures are errors. A back
    // end that cannot tell a gap from a failure reports every failure.
    virtual Result<std::optional<SdoEntryInfo>> listed_sdo_entry(uint16_t position, uint16_t index,
                                                                 uint8_t subindex) {
        VELMO_TRY(SdoEntryInfo info, sdo_entry_info(position, index, subindex));
        return std::optional<SdoEntryInfo>(std::move(info));
    }
    // Fills `buffer` from the start (no complete access); gives the bytes filled.
    virtual Result<size_t> sdo_upload(uint16_t position, uint16_t index, uint8_t subindex,
                                      std::span<uint8_t> buffer) = 0;
    virtual Status sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                                std::span<const uint8_t> data) = 0;
    virtual Status foe_write(uint16_t position, std::string_view file_name,
                             std::span<const uint8_t> data) = 0;
};

class EcMasterPort : public EcSlaveRequests {
  public:
    // Which master interface the back end speaks, for log lines.
    virtual std::string description() const = 0;

    virtual Status reserve() = 0;

    virtual Result<PdoInfo> pdo_info(uint16_t position, uint8_t sync_index,
                                     uint16_t pdo_position) = 0;
    virtual Result<PdoEntryInfo> pdo_entry_info(uint16_t position, uint8_t sync_index,
                                                uint16_t pdo_position, uint16_t entry_position) = 0;
    virtual Result<SlaveConfigId> create_slave_config(uint16_t alias, uint16_t position,
                                                      uint32_t vendor_id,
                                                      uint32_t product_code) = 0;
    // Sync manager set-up, the PDO assignment and the PDO's mapping, in that order.
    virtual Status assign_pdo(SlaveConfigId config, const PdoAssignment& assignment) = 0;
    virtual Result<EntryRegistration> register_pdo_entry(SlaveConfigId config, uint16_t index,
                                                         uint8_t subindex, DomainId domain) = 0;
    virtual Status configure_dc(SlaveConfigId config, const DcSettings& dc) = 0;
    virtual Result<DomainId> create_domain() = 0;

    // Activates the master and maps the process image; gives the image's size.
    virtual Result<size_t> activate() = 0;
    virtual Status deactivate() = 0;
    // The cyclic calls below queue datagrams that send() sends and receive()
    // matches with their replies; a back end whose master takes its lock
    // interruptibly asks again, in the same call, when a signal came first.
    virtual Status send() = 0;
    virtual Status receive() = 0;
    virtual Result<MasterState> master_state() = 0;

    // The master's application time, given in ns since the Unix epoch; a back
    // end whose master keeps no such time ignores it.
    virtual Status set_application_time(uint64_t unix_time_ns) { return {}; }
    // Sets the reference clock to a time given in ns since the Unix epoch; the
    // back end hands it over in the time base its master counts in. It writes
    // the same datagram as sync_reference_clock(): one of the two per cycle.
    virtual Result<ClockSync> sync_reference_clock_to(uint64_t unix_time_ns) = 0;
    virtual Result<ClockSync> sync_reference_clock() = 0;
    virtual Result<ClockSync> sync_slave_clocks() = 0;
    // The reference clock's time, low 32 bits, from the reply to the last
    // cycle's reference-clock datagram: readable after receive(), before
    // that datagram is queued again.
    virtual Result<uint32_t> reference_clock_time() = 0;

    // The domain's slice of the mapped process image; valid until deactivation.
    virtual Result<std::span<uint8_t>> domain_image(DomainId domain) = 0;
    virtual Status process_domain(DomainId domain) = 0;
    virtual Status queue_domain(DomainId domain) = 0;
};

// The system's error text of an errno value, as every port reports a failure.
Error os_error(int errnum);

// --- Choosing the back end ---

using PortFactory = std::function<Result<std::unique_ptr<EcMasterPort>>(uint8_t master_index)>;

// Opens master `index` with the installed factory: by default the IgH master's
// userspace library (VELMO_ETHERCAT_LIBRARY).
Result<std::unique_ptr<EcMasterPort>> open_port(uint8_t master_index);

// Installs the back end every later open uses; null restores the library back end.
void set_port_factory(PortFactory factory);

}  // namespace velmo::ec
