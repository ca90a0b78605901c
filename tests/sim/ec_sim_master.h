// A simulated EtherCAT master with hands on its bus. Each slave has a CoE
// dictionary (0x8000 hand and 0x8010 tactile objects whose names, bit lengths
// and values follow the hand's profile), one receive and one transmit PDO laid
// out for its hand kind, an AL state, and the files it received over FoE.
// After activation the master holds a process image that receive() fills from
// the slaves and send() hands back to them.
//
// Operations return 0 (or a size or offset) on success and a negated errno on
// failure, as the master does. Every request is logged; knobs make requests
// fail, make one SDO position unreadable and slow uploads down. Plain C++: the
// tests' simulated master library builds it too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ethercat/ec_master_port.h"
#include "sim/ec_sim_dictionary_fetch.h"
#include "sim/hand_profile.h"

namespace velmo::sim {

enum class EcRequest : uint8_t {
    Reserve,
    RequestState,
    SlaveInfo,
    SdoInfo,
    SdoEntryInfo,
    SdoUpload,
    SdoDownload,
    FoeWrite,
    PdoInfo,
    PdoEntryInfo,
    SlaveConfig,
    AssignPdo,
    RegisterPdoEntry,
    ConfigureDc,
    CreateDomain,
    Activate,
    Deactivate,
    Send,
    Receive,
    MasterState,
    SyncReferenceClockTo,
    SyncReferenceClock,
    SyncSlaveClocks,
    ReferenceClockTime,
    DomainImage,
    ProcessDomain,
    QueueDomain,
    ApplicationTime,
};
const char* request_name(EcRequest r);

struct EcRequestRecord {
    EcRequest request;
    uint16_t position = 0;  // slave position, where the request names one
    uint16_t index = 0;     // object or PDO index; the SDO position of SdoInfo
    uint8_t subindex = 0;
    std::vector<uint8_t> data;  // downloaded bytes, FoE file
    std::string text;           // FoE file name
};

struct EcSimEntry {
    std::string name;
    uint16_t bit_length = 8;
    uint16_t data_type = 0x0005;  // UNSIGNED8
    std::vector<uint8_t> value;
};

struct EcSimObject {
    uint16_t index = 0;
    std::string name;
    std::map<uint8_t, EcSimEntry> entries;
    // The maximum subindex the slave describes, when above its highest entry:
    // the subindices above that entry are ones it leaves out (the master asks
    // for each and skips it). Unset: the highest entry's subindex.
    std::optional<uint8_t> described_max = std::nullopt;

    uint8_t max_subindex() const;
};

struct EcSimPdoEntry {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint8_t bit_length = 0;  // as the slave reports it (8 bits wide)
    size_t size = 0;         // bytes the entry takes in the process image
    std::string name;
};

struct EcSimPdo {
    uint16_t index = 0;
    std::string name;
    std::vector<EcSimPdoEntry> entries;
};

struct EcSimSlave {
    uint32_t vendor_id = 0;
    uint32_t product_code = 0;
    uint8_t al_state = ec::kAlInit;
    std::vector<EcSimObject> dictionary;  // in SDO position order
    EcSimPdo rx_pdo;                      // sync manager 2
    EcSimPdo tx_pdo;                      // sync manager 3
    // Process values by (index, subindex): what receive() copies into the image
    // (transmit entries) and what send() last took from it (receive entries).
    std::map<std::pair<uint16_t, uint8_t>, std::vector<uint8_t>> pdo_values;
    // Every new value send() handed to a receive entry, in order: what the
    // hand was commanded, command by command.
    std::map<std::pair<uint16_t, uint8_t>, std::vector<std::vector<uint8_t>>> received;
    std::map<std::string, std::vector<uint8_t>> foe_files;
    // The receive mailboxes' sizes in the slave's SII, standard and boot; 0:
    // the record gives none.
    uint16_t rx_mailbox_size = 0;
    uint16_t boot_rx_mailbox_size = 0;
    // The transmit mailboxes' sizes, likewise: the master cuts a FoE file into
    // packets of the one configured for the slave's state.
    uint16_t tx_mailbox_size = 0;
    uint16_t boot_tx_mailbox_size = 0;

    EcSimEntry* entry(uint16_t index, uint8_t subindex);
};

// The datagrams of one cycle, tracked as the master tracks them: an
// application call queues one, send() sends what is queued, and receive()
// matches a reply only to a datagram still marked sent. Queuing a datagram
// whose reply is still out sets it back to queued, and that reply then comes
// back unmatched.
enum class EcDatagram : uint8_t { Domain, ReferenceSync, SlaveSync };
enum class EcDatagramState : uint8_t { Idle, Queued, Sent, Received };

// What a bus re-scan has done to the master's lists so far: every slave gone
// (the slave list cleared), the slave back with its dictionary dropped (an
// SDO count of 0 until it is read again), or the dictionary read again with
// one object replaced by another at the same place.
enum class EcRescan : uint8_t { None, SlavesGone, DictionaryDropped, ObjectReplaced };

// How the master moves a FoE write through the device: each data packet (the
// slave's transmit mailbox for its state less 12 header bytes, 128 bytes when
// it gives none; the last packet ends the file and may be empty) takes
// `steps_per_packet` steps of its state machine, one per `tick` (the operation
// thread sleeps a kernel tick per pass) and, while the master is active, one
// per application send: the n-th step ends no earlier than n ticks and n sends
// after the write began. With `stall_after` the slave stops acknowledging after that many
// packets: the write waits until the pace is set again, then fails as the
// master's own timeout does. steps_per_packet 0: the write is served at once.
struct EcFoePace {
    unsigned steps_per_packet = 0;
    std::chrono::nanoseconds tick{0};
    std::optional<uint64_t> stall_after;
};

inline constexpr uint32_t kSimVendorId = 0x00000A5E;
inline constexpr uint32_t kSimProductCode = 0x00010002;

// The slave a hand of this profile shows on the bus.
EcSimSlave hand_slave(const HandProfile& profile);

// The tactile image a hand of this vendor shows in 0x6010, cut into the
// mapping's entries in order: capacitive (1) 60 bytes, for fingers f = 0..4
// normal forces 100 + f, tangential forces 200 + f, directions 10 + f (u16 each),
// proximities 70000 + f (u32), statuses 2 (u16); pressure (2) 194 bytes, detail
// values 1000 + i (i = 0..90) then summary values 500 + i (i = 0..5), u16 each.
// All little-endian; other vendors none.
std::vector<uint8_t> ec_touch_image(uint8_t touch_vendor);

// The hand obeys the commands the last send() handed it: position modes set the
// commanded fingers' positions in its status object 0x6000, speed and current
// modes their speeds and currents.
void follow_commands(EcSimSlave& slave);

class EcSimMaster {
  public:
    // The new slave's position.
    uint16_t add_slave(EcSimSlave slave);
    size_t slave_count() const;
    // Runs `fn(EcSimSlave&)` under the master's lock; the slave must exist.
    template <typename Fn>
    auto with_slave(uint16_t position, Fn&& fn) {
        std::lock_guard lk(mu_);
        return fn(slaves_.at(position));
    }

    // --- Knobs ---
    // The next `times` requests of that kind fail with `errnum` (times < 0: all of them).
    void fail(EcRequest request, int errnum, int times = 1);
    void fail_sdo_position(uint16_t sdo_position, int errnum);
    void set_upload_delay(std::chrono::microseconds delay);
    // From the `count`-th request of `kind` on (counting from now), the master
    // is in the middle of a re-scan as `what` says; EcRescan::None ends it.
    // `replaced` names the object an ObjectReplaced re-scan swaps out.
    void rescan_from(EcRequest kind, unsigned count, EcRescan what, uint16_t replaced = 0x8000);
    void end_rescan();
    // The master reads the slave's dictionary afresh from now on, as after a
    // bus scan: an SDO count of 0, then the list and the descriptions step by
    // step as `fetch` says (ec_sim_dictionary_fetch.h). Without this call the
    // dictionary is read whole.
    void fetch_dictionary(uint16_t position, EcSimDictionaryFetch fetch);
    // The slave's dictionary is whole from now on, as if its fetch had ended.
    void complete_dictionary(uint16_t position);
    // Whether a slave on the bus is the reference clock (a master 1.6 answers
    // the clock calls with ENXIO without one; a 1.5 master does nothing). A
    // link that is down also leaves the master without one.
    void set_reference_clock(bool present);
    // The pace of FoE writes through the device from now on; ends a stall.
    void set_foe_pace(EcFoePace pace);
    // Process-data knobs: activated slaves stay in PREOP (turned off while
    // active: they reach OP now); the link reads down. (A slave also stays in
    // PREOP when its configuration names another identity.)
    void set_stay_preop(bool stay);
    void set_link_up(bool up);
    // The process image is mapped `bytes` shorter than its registered entries need
    // (a master whose domain came out smaller than the set-up asked for).
    void set_image_shortfall(size_t bytes);
    // Each send() takes `duration` more, passed through `pass` (outside the
    // master's lock; by default a sleep, on virtual time the test's clock).
    void set_slow_cycles(std::chrono::nanoseconds duration,
                         std::function<void(std::chrono::nanoseconds)> pass = {});
    // What the master's library reports as its interface version ((major << 8) + minor).
    void set_interface_version(unsigned version);
    unsigned interface_version() const;

    // Requests through the character device wait like a real master's after
    // activation: served only inside the application's cycles (this many
    // send()s after they were made), or, held, not at all until deactivation.
    void set_cycles_per_device_request(unsigned cycles);
    void hold_device_requests(bool hold);

    // --- Observation ---
    std::vector<EcRequestRecord> requests() const;
    std::vector<EcRequestRecord> requests(EcRequest kind) const;
    size_t count(EcRequest kind) const;
    void clear_requests();
    // The most requests that were ever in progress at once.
    int max_overlap() const { return max_in_flight_.load(); }
    bool reserved() const;
    bool active() const;
    uint64_t sends() const;
    // Device requests waiting for cycles now.
    int device_requests_waiting() const;
    EcDatagramState datagram_state(EcDatagram d) const;
    // Replies receive() could not match (their datagram was queued again before them).
    uint64_t unmatched_replies() const;
    // Datagrams queued a second time before a send: the first call's content is lost.
    uint64_t overwritten_datagrams() const;
    // Reference clock times read successfully.
    uint64_t reference_clock_reads() const;
    // FoE data packets moved so far, and writes now stalled.
    uint64_t foe_packets_moved() const;
    int foe_writes_stalled() const;

    // A device request's wait: nothing before activation or after deactivation
    // (the master's own thread serves it), the cycles described above while active.
    void await_service();
    // A FoE write's extra wait for its packets (FoE data of `size` bytes to the
    // slave) at the pace set; 0, or the errno of a stalled write.
    int await_foe_packets(uint16_t position, size_t size);
    // Whether the master's dictionary lists the entry now (a re-scan may have dropped it).
    bool lists_entry(uint16_t position, uint16_t index, uint8_t subindex);

    // --- The master's operations ---
    // The device is closed: the reservation and any activation end.
    void release();
    int reserve();
    int request_state(uint16_t position, uint8_t state);
    int slave_info(uint16_t position, ec::SlaveInfo& out);
    int sdo_info(uint16_t position, uint16_t sdo_position, ec::SdoInfo& out);
    int sdo_entry_info(uint16_t position, uint16_t index, uint8_t subindex, ec::SdoEntryInfo& out);
    // Bytes copied into `buffer`.
    int sdo_upload(uint16_t position, uint16_t index, uint8_t subindex, uint8_t* buffer,
                   size_t size, size_t& copied);
    int sdo_download(uint16_t position, uint16_t index, uint8_t subindex, const uint8_t* data,
                     size_t size);
    int foe_write(uint16_t position, const std::string& name, const uint8_t* data, size_t size);
    int pdo_info(uint16_t position, uint8_t sync_index, uint16_t pdo_position, ec::PdoInfo& out);
    int pdo_entry_info(uint16_t position, uint8_t sync_index, uint16_t pdo_position,
                       uint16_t entry_position, ec::PdoEntryInfo& out);
    // The configuration's id.
    int slave_config(uint16_t alias, uint16_t position, uint32_t vendor_id, uint32_t product_code);
    int assign_pdo(uint32_t config, const ec::PdoAssignment& assignment);
    // The entry's byte offset in its domain.
    int register_pdo_entry(uint32_t config, uint16_t index, uint8_t subindex, uint32_t domain,
                           unsigned& bit_position);
    int configure_dc(uint32_t config, const ec::DcSettings& dc);
    int create_domain();
    // The process image's size; an empty image cannot be mapped.
    int activate();
    int deactivate();
    int send();
    int receive();
    int master_state(ec::MasterState& out);
    int application_time(uint64_t time_ns);
    int sync_reference_clock_to(uint64_t time_ns);
    int sync_reference_clock();
    int sync_slave_clocks();
    int reference_clock_time(uint32_t& out);
    // The domain's slice of the image: (data, size); null data before activation.
    int domain_image(uint32_t domain, uint8_t*& data, size_t& size);
    int process_domain(uint32_t domain);
    int queue_domain(uint32_t domain);

  private:
    struct Config {
        uint16_t position = 0;
        uint32_t vendor_id = 0;
        uint32_t product_code = 0;
        std::vector<ec::PdoAssignment> assignments;
        std::optional<ec::DcSettings> dc;
    };
    struct Registration {
        uint16_t position = 0;
        uint16_t index = 0;
        uint8_t subindex = 0;
        size_t size = 0;
        uint32_t domain = 0;
        size_t offset = 0;  // in the domain
        bool transmit = false;
    };
    class InFlight;

    // Logs the request and tells whether a knob makes it fail (the errno) — lock held.
    int begin(EcRequestRecord record);
    EcSimSlave* slave_locked(uint16_t position);
    int exchange(EcRequest kind, bool into_image);
    void await_cycles_locked(std::unique_lock<std::mutex>& lk, uint64_t cycles);
    void queue_locked(EcDatagram d);
    // A clock call: -ENXIO (1.6) or nothing (1.5) without a reference clock, else queued.
    int clock_call_locked(EcDatagram d);
    bool reference_clock_locked() const { return reference_clock_ && link_up_; }
    // The slave as the master's lists show it during a re-scan.
    EcSimSlave* listed_slave_locked(uint16_t position);
    // The master's fetch of that slave's dictionary, when one was started.
    const EcSimFetchProgress* fetch_locked(uint16_t position) const;
    // Whether the fetch has not read that entry yet.
    bool fetch_hides_entry_locked(uint16_t position, uint16_t index, uint8_t subindex) const;
    void end_activation_locked();  // configurations, domains and image go
    void bring_up_locked();        // configured slaves to OP, or PREOP when held there
    int entry_locked(uint16_t position, uint16_t index, uint8_t subindex, EcSimEntry*& entry);
    int pdo_locked(uint16_t position, uint8_t sync_index, uint16_t pdo_position,
                   const EcSimPdo*& pdo);
    const EcSimPdoEntry* pdo_entry_locked(uint16_t position, uint16_t index, uint8_t subindex,
                                          bool& transmit);

    mutable std::mutex mu_;
    std::vector<EcSimSlave> slaves_;
    std::vector<EcRequestRecord> log_;
    std::map<EcRequest, std::pair<int, int>> failures_;  // errno, remaining count
    std::map<uint16_t, int> unreadable_sdo_positions_;
    std::chrono::microseconds upload_delay_{0};
    size_t image_shortfall_ = 0;
    std::chrono::nanoseconds send_duration_{0};
    std::function<void(std::chrono::nanoseconds)> pass_send_time_;
    unsigned interface_version_ = (1u << 8) + 6;
    bool reserved_ = false;
    bool stay_preop_ = false;
    bool link_up_ = true;
    bool active_ = false;
    std::vector<Config> configs_;
    std::vector<size_t> domain_sizes_;
    std::vector<Registration> registrations_;
    std::vector<uint8_t> image_;
    std::vector<size_t> domain_offsets_;  // in the image, after activation
    uint32_t clock_ = 0;
    bool reference_clock_ = true;
    std::array<EcDatagramState, 3> datagrams_{};
    uint64_t unmatched_ = 0;
    uint64_t overwritten_ = 0;
    uint64_t orphaned_replies_ = 0;  // counted as unmatched by the next receive()
    uint64_t clock_reads_ = 0;
    EcRescan rescan_ = EcRescan::None;
    uint16_t replaced_object_ = 0;
    struct RescanTrigger {
        EcRequest kind;
        unsigned remaining;
        EcRescan what;
    };
    std::optional<RescanTrigger> rescan_trigger_;
    std::map<uint16_t, EcSimFetchProgress> fetches_;
    EcFoePace foe_pace_;
    uint64_t foe_pace_changes_ = 0;
    uint64_t foe_packets_moved_ = 0;
    int foe_writes_stalled_ = 0;
    uint64_t sends_ = 0;
    unsigned cycles_per_device_request_ = 2;
    bool hold_device_requests_ = false;
    int device_requests_waiting_ = 0;
    std::condition_variable service_cv_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

}  // namespace velmo::sim
