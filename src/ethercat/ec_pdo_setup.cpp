/*
 * Reads each slave's first receive and transmit PDO from the master and builds a slave
 * configuration for the hand's identity. It assigns those two PDOs back to sync managers 2 and 3,
 * configures distributed clocks when the timing asks for them, and registers every entry in the
 * given domain. register_slave_pdos calls setup_slave_pdos once per position. setup_slave_pdos
 * reads the layout through get_pdo_entries before create_slave_config, so the layout assigned back
 * is the one the slave reported. The identity comes from the environment once per process and is
 * then cached.
 */
#include "ethercat/ec_pdo_setup.h"

#include <cstdlib>

#include "ethercat/ec_settings.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::ec {

namespace {

constexpr std::string_view kPdoTarget = "qz_velmo_sdk::ethercat::ec_pdo";
constexpr std::string_view kMultiTarget = "qz_velmo_sdk::ethercat::ec_pdo_multi_fw";

// Sync manager 2 carries the outputs (the receive PDO, master to slave) and 3 carries the inputs;
// read_pdo logs the output side at info level and the input side at debug level.
constexpr uint8_t kOutputSync = 2;
constexpr uint8_t kInputSync = 3;

std::string pdo_text(const PdoInfo& p) {
    return fmt::format("PdoInfo {{ index: 0x{:04X}, entry_count: {}, name: {} }}", p.index,
                       p.entry_count, fmtx::debug_str(p.name));
}

std::string entry_text(const PdoEntryInfo& e) {
    return fmt::format("PdoEntryInfo {{ index: 0x{:04X}, subindex: {}, bit_length: {}, name: {} }}",
                       e.index, e.subindex, e.bit_length, fmtx::debug_str(e.name));
}

// The first PDO of a sync manager and its entries.
Result<std::pair<PdoInfo, std::vector<PdoEntryInfo>>> read_pdo(EcMasterPort& port,
                                                               uint16_t position, uint8_t sync,
                                                               bool log_entries) {
    // Only PDO position 0 of the sync manager is read here; any further PDO the slave lists there
    // is not looked at.
    constexpr uint16_t kPdoPosition = 0;
    VELMO_TRY(PdoInfo info, port.pdo_info(position, sync, kPdoPosition));
    if (sync == kOutputSync)
        LOG_INFO(kPdoTarget, "EtherCAT, [{}], RxPDO, position: {}, Info: {}", position,
                 kPdoPosition, pdo_text(info));
    else
        LOG_DEBUG(kPdoTarget, "EtherCAT, [{}], TxPDO, position: {}, Info: {}", position,
                  kPdoPosition, pdo_text(info));
    std::vector<PdoEntryInfo> entries;
    // entry_count comes from the master's PdoInfo, and a count of zero gives an empty list.
    // Entries keep the slave's order, which is also the order in which they are assigned and
    // registered later.
    for (uint16_t i = 0; i < info.entry_count; ++i) {
        VELMO_TRY(PdoEntryInfo e, port.pdo_entry_info(position, sync, kPdoPosition, i));
        // get_pdo_entries passes true only for the receive side, so the "RxPDO" wording of this
        // line matches every call that reaches it.
        if (log_entries)
            LOG_DEBUG(kPdoTarget, "[{}]EtherCAT, RxPDO, pdo_position: {} PDO Entry [{}]: {}",
                      position, kPdoPosition, i, entry_text(e));
        entries.push_back(std::move(e));
    }
    return std::make_pair(std::move(info), std::move(entries));
}

// Every PDO gets the default watchdog mode; each entry's index, subindex and bit length are copied
// in order, and entry names are dropped.
PdoAssignment assignment(uint8_t sync, Direction direction, uint16_t pdo_index,
                         const std::vector<PdoEntryInfo>& entries) {
    PdoAssignment a;
    a.sync_index = sync;
    a.direction = direction;
    a.watchdog = WatchdogMode::Default;
    a.pdo_index = pdo_index;
    for (const PdoEntryInfo& e : entries) a.entries.push_back({e.index, e.subindex, e.bit_length});
    return a;
}

// out is appended to and never cleared, so calling this for the receive side and then the transmit
// side leaves the receive entries first. Each entry carries the byte offset and bit position the
// master chose in the domain.
Status register_entries(EcMasterPort& port, SlaveConfigId config, DomainId domain,
                        const std::vector<PdoEntryInfo>& entries,
                        std::vector<RegisteredPdoEntry>& out) {
    for (const PdoEntryInfo& e : entries) {
        VELMO_TRY(EntryRegistration r,
                  port.register_pdo_entry(config, e.index, e.subindex, domain));
        out.push_back({e.index, e.subindex, e.bit_length, r.byte_offset, r.bit_position});
    }
    return {};
}

// The range 0 to UINT32_MAX keeps any accepted value within 32 bits, so the cast below does not
// narrow it.
uint32_t identity_value(const char* name, const char* text, uint32_t fallback) {
    return static_cast<uint32_t>(
        number_setting(NumberSetting{name, 0, UINT32_MAX, fallback, true}, text));
}

}  // namespace

// Works from given texts rather than the environment; each field's fallback is the matching field
// of kDefaultIdentity.
SlaveIdentity slave_identity_from(const char* vendor_id, const char* product_code) {
    return {identity_value(kVendorIdVariable, vendor_id, kDefaultIdentity.vendor_id),
            identity_value(kProductCodeVariable, product_code, kDefaultIdentity.product_code)};
}

SlaveIdentity slave_identity() {
    // A function-local static: the variables are read on the first call only, so changing them
    // later has no effect in this process. C++ runs this initialisation once, even when the first
    // calls are concurrent.
    static const SlaveIdentity id =
        slave_identity_from(std::getenv(kVendorIdVariable), std::getenv(kProductCodeVariable));
    return id;
}

Result<SlavePdos> get_pdo_entries(EcMasterPort& port, uint16_t position) {
    // The receive side (sync manager 2) is read first and is the only side whose entries are
    // logged one by one.
    VELMO_TRY(auto rx, read_pdo(port, position, kOutputSync, true));
    VELMO_TRY(auto tx, read_pdo(port, position, kInputSync, false));
    // Only the two PDO indices are kept from the PdoInfo records; their names and entry counts are
    // not.
    return SlavePdos{rx.first.index, std::move(rx.second), tx.first.index, std::move(tx.second)};
}

Result<std::vector<RegisteredPdoEntry>> setup_slave_pdos(EcMasterPort& port, DomainId domain,
                                                         uint16_t position, const LoopTiming& t) {
    VELMO_TRY(SlavePdos pdos, get_pdo_entries(port, position));
    LOG_DEBUG(kPdoTarget,
              "get_pdo_entries done, rx_pdo_idx: {}, tx_pdo_idx: {}, rx_pdo_entries size: {}, "
              "tx_pdo_entries size: {}",
              pdos.rx_index, pdos.tx_index, pdos.rx_entries.size(), pdos.tx_entries.size());
    const SlaveIdentity id = slave_identity();
    // The configuration is addressed by alias 0 and the slave's ring position; every slave gets
    // the same vendor id and product code.
    VELMO_TRY(SlaveConfigId config,
              port.create_slave_config(0, position, id.vendor_id, id.product_code));
    LOG_DEBUG(kPdoTarget, "configure_slave done");
    // The receive PDO goes to sync manager 2 as output and the transmit PDO to sync manager 3 as
    // input, each with the entry layout read from the slave above.
    VELMO_CHECK(port.assign_pdo(
        config, assignment(kOutputSync, Direction::Output, pdos.rx_index, pdos.rx_entries)));
    VELMO_CHECK(port.assign_pdo(
        config, assignment(kInputSync, Direction::Input, pdos.tx_index, pdos.tx_entries)));
    LOG_DEBUG(kPdoTarget, "config_sm_pdos done, {}", config);
    // assign_activate 0 means no distributed clocks: configure_dc is not called and the sync times
    // go unused. Otherwise cycle_time_ns also serves as the SYNC0 cycle.
    if (t.assign_activate != 0) {
        LOG_DEBUG(kPdoTarget,
                  "config_dc, assign_activate: {}, sync0_cycle_time: {}, sync0_shift_time: {}, "
                  "sync1_cycle_time: {}, sync1_shift_time: {}",
                  t.assign_activate, t.cycle_time_ns, t.sync0_shift_ns, t.sync1_cycle_ns,
                  t.sync1_shift_ns);
        VELMO_CHECK(port.configure_dc(
            config, DcSettings{t.assign_activate, t.cycle_time_ns, t.sync0_shift_ns,
                               t.sync1_cycle_ns, t.sync1_shift_ns}));
        LOG_DEBUG(kPdoTarget, "config_dc done");
    } else {
        LOG_DEBUG(kPdoTarget, "不配置 DC，同步设置跳过");
    }
    // One vector holds both sides, receive entries first and then transmit, which is the order
    // SlavePdoConfig documents.
    std::vector<RegisteredPdoEntry> out;
    LOG_DEBUG(kPdoTarget, "Positions of RX PDO 0x{:X}:", pdos.rx_index);
    VELMO_CHECK(register_entries(port, config, domain, pdos.rx_entries, out));
    LOG_DEBUG(kPdoTarget, "register_pdo_entry rx done");
    LOG_DEBUG(kPdoTarget, "Positions of TX PDO 0x{:X}:", pdos.tx_index);
    VELMO_CHECK(register_entries(port, config, domain, pdos.tx_entries, out));
    return out;
}

Result<SlavePdoMap> register_slave_pdos(EcMasterPort& port, std::span<const uint16_t> positions,
                                        DomainId domain, const LoopTiming& timing) {
    // The map is keyed by position, so a position listed twice is set up twice and its second
    // result replaces the first. Iteration, as in the dump, runs in ascending position order
    // rather than list order.
    SlavePdoMap map;
    for (uint16_t position : positions) {
        LOG_INFO(kMultiTarget, "注册从站 {} 的PDO配置", position);
        VELMO_TRY(auto entries, setup_slave_pdos(port, domain, position, timing));
        LOG_INFO(kMultiTarget, "从站 {} PDO entries数量: {}", position, entries.size());
        map[position] = SlavePdoConfig{position, std::move(entries)};
    }
    dump_multi_slave_pdo_config(map);
    return map;
}

// Writes one block per slave in ascending position, each giving its entry count.
void dump_multi_slave_pdo_config(const SlavePdoMap& map) {
    LOG_INFO(kMultiTarget, "=== 多从站PDO配置 ===");
    LOG_INFO(kMultiTarget, "从站数量: {}", map.size());
    for (const auto& [position, config] : map) {
        LOG_INFO(kMultiTarget, "  从站 {}:", position);
        LOG_INFO(kMultiTarget, "    PDO entries: {} 个", config.entries.size());
    }
    LOG_INFO(kMultiTarget, "===================");
}

}  // namespace velmo::ec
