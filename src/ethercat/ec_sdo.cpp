/*
 * Holds the process-wide SDO dictionary behind a reader-writer lock and checks SDO transfers
 * against it. replace and reset take the lock exclusively, while find, name_matches and
 * initialized share it. sdo_read and sdo_write look the entry up in sdo_entry_map() before using
 * the port, so an object must be in the last scan to be transferred.
 */
#include "ethercat/ec_sdo.h"

#include <mutex>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {
namespace {

constexpr std::string_view kSdoTarget = "qz_velmo_sdk::ethercat::ec_sdo";

// Only 'A' to 'Z' are folded (plus 32), and every other byte must match exactly. The lengths must
// agree first, so "Speed" equals "SPEED" but not "Speeds".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

void SdoDictionary::replace(SdoEntries entries) {
    std::unique_lock lk(mu_);
    entries_ = std::move(entries);
}

bool SdoDictionary::initialized() const {
    std::shared_lock lk(mu_);
    return entries_.has_value();
}

Result<SdoEntry> SdoDictionary::find(uint16_t index, uint8_t subindex) const {
    std::shared_lock lk(mu_);
    if (!entries_) return Error("SDO entries not initialized");
    auto it = entries_->find({index, subindex});
    if (it == entries_->end())
        return Error::format("SDO entry not found for 0x{:X}/0x{:X}", index, subindex);
    return it->second;
}

bool SdoDictionary::name_matches(uint16_t index, uint8_t subindex, std::string_view name) const {
    std::shared_lock lk(mu_);
    if (!entries_) return false;
    auto it = entries_->find({index, subindex});
    return it != entries_->end() && equals_ignoring_ascii_case(it->second.name, name);
}

void SdoDictionary::reset() {
    std::unique_lock lk(mu_);
    entries_.reset();
}

SdoDictionary& sdo_entry_map() {
    // The local static is initialised once even when several threads make the first call. It is
    // never deleted, so calls made during process exit still reach it.
    static SdoDictionary* map = new SdoDictionary();
    return *map;
}

bool sdo_entry_name_matches(uint16_t index, uint8_t subindex, std::string_view name) {
    return sdo_entry_map().name_matches(index, subindex, name);
}

Result<std::vector<uint8_t>> sdo_read(ec::EcSlaveRequests& port, uint16_t position, uint16_t index,
                                      uint8_t subindex) {
    // An entry the last scan did not record is refused here, before the slave is asked. The
    // entry's bit length then sizes the buffer.
    VELMO_TRY(SdoEntry entry, sdo_entry_map().find(index, subindex));
    // Bits are rounded up to whole bytes: 1 bit gives 1 byte, 16 give 2, 17 give 3, and a bit
    // length of 0 gives an empty buffer.
    std::vector<uint8_t> buffer((static_cast<size_t>(entry.bit_length) + 7) / 8, 0);
    VELMO_CHECK(port.sdo_upload(position, index, subindex, buffer));
    LOG_DEBUG(kSdoTarget, "SDO Read {} from 0x{:X}/0x{:X}: {}", fmtx::debug_str(entry.name), index,
              subindex, fmtx::dec_list<uint8_t>(buffer));
    return buffer;
}

Status sdo_write(ec::EcSlaveRequests& port, uint16_t position, uint16_t index, uint8_t subindex,
                 std::span<const uint8_t> data) {
    // Only the entry's presence is checked; its bit length is not compared with data.size().
    VELMO_CHECK(sdo_entry_map().find(index, subindex));
    return port.sdo_download(position, index, subindex, data);
}

}  // namespace velmo
