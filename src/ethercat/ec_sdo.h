// The hand's CoE objects 0x8000 (hand) and 0x8010 (tactile sensors): the
// process-wide dictionary learnt from the slave scanned last, and SDO reads and
// writes checked against it. Reads and writes here expect the master lock held
// (the caller passes the port it reached through the lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ethercat/ec_master_port.h"
#include "runtime/result.h"

namespace velmo {

inline constexpr uint16_t kHandObject = 0x8000;
inline constexpr uint16_t kTouchObject = 0x8010;

struct SdoEntry {
    std::string name;
    uint16_t bit_length = 0;
    uint16_t data_type = 0;
    std::array<uint8_t, 3> read_access{};
    std::array<uint8_t, 3> write_access{};
};

using SdoEntryKey = std::pair<uint16_t, uint8_t>;  // (index, subindex)
using SdoEntries = std::map<SdoEntryKey, SdoEntry>;

// One dictionary for every slave: absent until the first successful scan,
// then replaced whole by each scan. Never emptied again.
class SdoDictionary {
  public:
    void replace(SdoEntries entries);
    bool initialized() const;
    // The entry, "SDO entries not initialized" or "SDO entry not found for 0x{:X}/0x{:X}".
    Result<SdoEntry> find(uint16_t index, uint8_t subindex) const;
    // True when the entry exists and its name equals `name` ignoring ASCII case.
    bool name_matches(uint16_t index, uint8_t subindex, std::string_view name) const;
    // Back to "before the first scan" (tests only).
    void reset();

  private:
    mutable std::shared_mutex mu_;
    std::optional<SdoEntries> entries_;
};

// SDO_ENTRY_MAP: created on first use, never destroyed.
SdoDictionary& sdo_entry_map();

// How a dictionary scan waits for the master to finish describing the
// dictionary. The master lists a slave's objects first and describes them
// afterwards, object by object, each description followed by that object's
// entries one at a time; nothing in its records says when it is done.
struct DictionaryWait {
    // From the first look; zero: one look, and a dictionary not yet
    // described fails the scan at once.
    std::chrono::milliseconds bound{0};
    // Between two looks; the error ends the wait (a stop, the handle's close).
    std::function<Status()> pause;
    // How long the master may show nothing new, per exchange it may still
    // have to make, before the entries still missing at the end of the last
    // object are taken as absent; zero: never.
    std::chrono::milliseconds quiet_per_exchange{0};
};

// Scans the slave's dictionary into SDO_ENTRY_MAP (objects 0x8000 and 0x8010
// only), once every hand object the master lists is described: its maximum
// subindex and name known, and each of its entries read or a gap. A missing
// entry is a gap once the master has gone past it (a higher subindex of the
// object, or a later object, is described) while the slave, the object's
// place and its maximum subindex are what the scan found. Missing entries at
// the end of the last object described are gaps too once every hand object is
// described and the master's view of the dictionary (its SDO count, the
// objects' descriptions, the hand's entries read) has stayed the same for
// `quiet_per_exchange` times the subindices still to ask for plus one: the
// master's fetch has ended. Until then the scan looks again, within `wait`;
// an object not yet described always holds it. An SDO-information error at
// one position is logged and skipped. A change (the master re-reading the
// bus), any other entry-information error, or a wait run out ends the scan,
// and a scan that ends in an error leaves the dictionary as it was.
Status get_sdo_entries(ec::EcSlaveRequests& port, uint16_t position,
                       const DictionaryWait& wait = {});

bool sdo_entry_name_matches(uint16_t index, uint8_t subindex, std::string_view name);

// The whole buffer of (bit length + 7) / 8 bytes; bytes the slave left stay 0.
Result<std::vector<uint8_t>> sdo_read(ec::EcSlaveRequests& port, uint16_t position, uint16_t index,
                                      uint8_t subindex);
// Exactly `data`, whatever the entry's bit length.
Status sdo_write(ec::EcSlaveRequests& port, uint16_t position, uint16_t index, uint8_t subindex,
                 std::span<const uint8_t> data);

}  // namespace velmo
