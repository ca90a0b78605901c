/*
 * Turns DeviceRequests calls into IgH master control requests on an EcDevice: each method fills a
 * zeroed record from dev, passes it to the device and turns the reply into a result or an error
 * text. Opening asks for the interface version first, rejects unknown ones and keeps the version,
 * which only the FoE memory text reads later. Failures read "EtherCAT <REQUEST> request for <what>
 * failed" with the system error and, where the record carries one, an SDO abort code or FoE result
 * in words. Both entry lookups share one request helper, so they differ only in how they treat
 * EINVAL.
 */
#include "ethercat/ec_device_port.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ethercat/ec_device_records.h"
#include "runtime/fmt_helpers.h"

namespace velmo::ec {

// An entry's reply, before the gap rule decides what EINVAL means.
struct SdoEntryReply {
    // err is the errno of the request, or 0 on success; info is filled only when err is 0.
    int err = 0;
    SdoEntryInfo info;
};

namespace {

// A fixed-size text field may be full with no NUL; strnlen stops at the first NUL or at the
// field's end, whichever comes first.
std::string text_of(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

std::string entry_name(uint16_t index, uint8_t subindex) {
    // Index 0x6040 and subindex 1 give "0x6040:01".
    return fmt::format("0x{:04X}:{:02X}", index, subindex);
}

// "EtherCAT <REQUEST> request for <what> failed: <system error><detail>".
Error request_error(std::string_view request, const std::string& what, int err,
                    std::string detail = {}) {
    return Error::format("EtherCAT {} request for {} failed: {}{}", request, what,
                         os_error(err).message(), detail);
}

std::string abort_detail(uint32_t abort_code) {
    // Abort code 0 means no abort was sent, so nothing is appended; a known code adds its words,
    // e.g. 0x06020000 gives ", SDO abort code 0x06020000 (object does not exist)", and an unknown
    // one shows the hex alone.
    if (abort_code == 0) return {};
    std::string_view words = sdo_abort_text(abort_code);
    if (words.empty()) return fmt::format(", SDO abort code 0x{:08X}", abort_code);
    return fmt::format(", SDO abort code 0x{:08X} ({})", abort_code, words);
}

// The master release an interface version belongs to, for error texts.
std::string_view master_release(uint32_t magic) {
    // Any magic other than the two 1.5 values reads as 1.6; over rejects every magic outside the
    // three known ones, so only those reach this.
    switch (magic) {
        case dev::kMagic152:
            return "1.5.2";
        case dev::kMagic153:
            return "1.5.3";
        default:
            return "1.6";
    }
}

// A FoE write the master could not take: a 1.5 master copies the whole file
// into one kernel allocation, which a large file exceeds.
std::string foe_memory_detail(uint32_t magic, size_t size) {
    // With the 1.6 interface the text names only the failed allocation; with a 1.5 interface it
    // also says the whole file went into one allocation and that 1.6 lifts that limit.
    if (magic == dev::kMagic16)
        return fmt::format(
            ": the master (release {}) could not allocate memory for the file of {} bytes",
            master_release(magic), size);
    return fmt::format(
        ": the master (release {}) copies the whole file of {} bytes into one kernel allocation, "
        "which failed; master 1.6 has no such limit",
        master_release(magic), size);
}

std::string state_name(uint8_t state) {
    static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
        {1, "INIT"}, {2, "PREOP"}, {3, "BOOT"}, {4, "SAFEOP"}, {8, "OP"}};
    // A value outside this table, such as 5, prints as "0x05".
    for (const auto& [value, name] : kNames)
        if (value == state) return std::string(name);
    return fmt::format("0x{:02X}", state);
}

// The CoE abort codes slaves commonly send, in words.
constexpr std::pair<uint32_t, std::string_view> kAbortTexts[] = {
    {0x05030000, "toggle bit not changed"},
    {0x05040000, "SDO protocol timed out"},
    {0x05040001, "invalid command"},
    {0x05040005, "out of memory"},
    {0x06010000, "unsupported access to an object"},
    {0x06010001, "attempt to read a write-only object"},
    {0x06010002, "attempt to write a read-only object"},
    {0x06020000, "object does not exist"},
    {0x06040041, "object cannot be mapped"},
    {0x06060000, "access failed due to a hardware error"},
    {0x06070010, "data type does not match, length does not match"},
    {0x06070012, "data type does not match, length too high"},
    {0x06070013, "data type does not match, length too low"},
    {0x06090011, "subindex does not exist"},
    {0x06090030, "value range exceeded"},
    {0x06090031, "value too high"},
    {0x06090032, "value too low"},
    {0x08000000, "general error"},
    {0x08000020, "data cannot be transferred or stored"},
    {0x08000021, "data cannot be transferred or stored because of local control"},
    {0x08000022, "data cannot be transferred or stored in the present device state"},
};

}  // namespace

std::string_view sdo_abort_text(uint32_t abort_code) {
    // A linear search; an unknown code gives an empty view, which abort_detail takes as "no
    // words".
    for (const auto& [code, text] : kAbortTexts)
        if (code == abort_code) return text;
    return {};
}

std::string_view foe_result_text(uint32_t result) {
    static constexpr std::string_view kTexts[] = {
        "busy",
        "ready",
        "idle",
        "working counter error",
        "receive error",
        "protocol error",
        "no data",
        "packet number error",
        "opcode error",
        "timeout",
        "send rx data error",
        "rx data acknowledge error",
        "acknowledge error",
        "mailbox fetch error",
        "no data while reading",
        "wrong mailbox protocol",
    };
    // The result indexes the table directly, from 0 ("busy") to 15 ("wrong mailbox protocol"); 16
    // or more gives an empty view, and foe_write then prints the number alone.
    return result < std::size(kTexts) ? kTexts[result] : std::string_view{};
}

Result<std::unique_ptr<DeviceRequests>> DeviceRequests::open(uint8_t master_index) {
    VELMO_TRY(std::unique_ptr<EcDevice> device, open_device(master_index));
    return over(std::move(device));
}

Result<std::unique_ptr<DeviceRequests>> DeviceRequests::over(std::unique_ptr<EcDevice> device) {
    dev::ModuleRecord module{};
    // The version is asked before any other request; a device that refuses it yields an error and
    // no DeviceRequests.
    if (int err = device->request(dev::kModule, &module))
        return request_error("MODULE", "the interface version", err);
    const uint32_t magic = module.ioctl_version_magic;
    // Only the three known interface magics pass; the accepted one is stored and foe_write later
    // passes it to foe_memory_detail.
    if (magic != dev::kMagic152 && magic != dev::kMagic153 && magic != dev::kMagic16)
        return Error::format("unsupported EtherCAT master interface version {}",
                             module.ioctl_version_magic);
    return std::unique_ptr<DeviceRequests>(
        new DeviceRequests(std::move(device), module.ioctl_version_magic));
}

size_t DeviceRequests::max_foe_name_length() const {
    // The same limit foe_write checks each file name against before it sends a request.
    return dev::kMaxFoeFileName;
}

Status DeviceRequests::request_state(uint16_t position, uint8_t state) {
    // The braces zero the record, so every field the code does not set reaches the device as zero.
    dev::SlaveStateRecord r{};
    r.slave_position = position;
    r.al_state = state;
    if (int err = device_->request(dev::kSlaveState, &r))
        return request_error("SLAVE_STATE",
                             fmt::format("{} of slave {}", state_name(state), position), err);
    return {};
}

Result<SlaveInfo> DeviceRequests::slave_info(uint16_t position) {
    dev::SlaveRecord r{};
    r.position = position;
    if (int err = device_->request(dev::kSlave, &r))
        return request_error("SLAVE", fmt::format("slave {}", position), err);
    SlaveInfo out;
    out.position = position;
    out.vendor_id = r.vendor_id;
    out.product_code = r.product_code;
    out.al_state = r.al_state;
    out.sdo_count = r.sdo_count;
    // Only the low four bits of the AL state are compared, so bits above them do not change the
    // choice: a slave in BOOT reports its boot mailbox sizes, any other state the standard ones.
    const bool boot = (r.al_state & 0x0F) == dev::kAlBoot;
    out.rx_mailbox_size = r.mailboxes[boot ? dev::kBootRxSize : dev::kStdRxSize];
    out.tx_mailbox_size = r.mailboxes[boot ? dev::kBootTxSize : dev::kStdTxSize];
    out.name = text_of(r.name, sizeof r.name);
    return out;
}

Result<SdoInfo> DeviceRequests::sdo_info(uint16_t position, uint16_t sdo_position) {
    dev::SdoRecord r{};
    r.slave_position = position;
    r.sdo_position = sdo_position;
    if (int err = device_->request(dev::kSlaveSdo, &r))
        return request_error(
            "SLAVE_SDO", fmt::format("SDO position {} of slave {}", sdo_position, position), err);
    // This interface's record has no object code.
    return SdoInfo{r.sdo_index, r.max_subindex, 0, text_of(r.name, sizeof r.name)};
}

Result<SdoEntryReply> DeviceRequests::entry_request(uint16_t position, uint16_t index,
                                                    uint8_t subindex) {
    dev::SdoEntryRecord r{};
    r.slave_position = position;
    r.sdo_spec = index;  // above 0: the object's index
    r.sdo_entry_subindex = subindex;
    SdoEntryReply reply;
    reply.err = device_->request(dev::kSlaveSdoEntry, &r);
    // On failure the reply carries only the errno; each caller decides what that errno means.
    if (reply.err != 0) return reply;
    reply.info.bit_length = r.bit_length;
    reply.info.data_type = r.data_type;
    // The access flags are copied as three bytes each from the record.
    std::memcpy(reply.info.read_access.data(), r.read_access, 3);
    std::memcpy(reply.info.write_access.data(), r.write_access, 3);
    reply.info.description = text_of(r.description, sizeof r.description);
    return reply;
}

Result<SdoEntryInfo> DeviceRequests::sdo_entry_info(uint16_t position, uint16_t index,
                                                    uint8_t subindex) {
    VELMO_TRY(SdoEntryReply reply, entry_request(position, index, subindex));
    // This lookup is strict: every nonzero errno, EINVAL included, is reported as a failure.
    if (reply.err != 0)
        return request_error("SLAVE_SDO_ENTRY",
                             fmt::format("{} of slave {}", entry_name(index, subindex), position),
                             reply.err);
    return std::move(reply.info);
}

Result<std::optional<SdoEntryInfo>> DeviceRequests::listed_sdo_entry(uint16_t position,
                                                                     uint16_t index,
                                                                     uint8_t subindex) {
    VELMO_TRY(SdoEntryReply reply, entry_request(position, index, subindex));
    // The master leaves out a subindex the slave did not describe.
    if (reply.err == EINVAL) return std::optional<SdoEntryInfo>();
    // Any errno other than EINVAL still fails, with the same text as sdo_entry_info.
    if (reply.err != 0)
        return request_error("SLAVE_SDO_ENTRY",
                             fmt::format("{} of slave {}", entry_name(index, subindex), position),
                             reply.err);
    return std::optional<SdoEntryInfo>(std::move(reply.info));
}

Result<size_t> DeviceRequests::sdo_upload(uint16_t position, uint16_t index, uint8_t subindex,
                                          std::span<uint8_t> buffer) {
    dev::SdoUploadRecord r{};
    r.slave_position = position;
    r.sdo_index = index;
    r.sdo_entry_subindex = subindex;
    // The master writes the value into the caller's buffer; target_size tells it how much room
    // there is.
    r.target_size = buffer.size();
    r.target = buffer.data();
    const std::string what = fmt::format("{} of slave {}", entry_name(index, subindex), position);
    if (int err = device_->request(dev::kSlaveSdoUpload, &r)) {
        // The abort detail is built first and replaced only when EOVERFLOW or ENOBUFS comes with
        // no abort code, e.g. a 20-byte value into an 8-byte buffer gives "the buffer holds 8
        // bytes".
        std::string detail = abort_detail(r.abort_code);
        // Without an abort code the master could not take the answer: a value
        // longer than the buffer, a segment longer than announced, or a mailbox
        // too small for it.
        if ((err == EOVERFLOW || err == ENOBUFS) && r.abort_code == 0)
            detail = fmt::format(
                ": the slave's answer did not fit (value, segment or mailbox); the buffer holds "
                "{} bytes",
                buffer.size());
        return request_error("SLAVE_SDO_UPLOAD", what, err, std::move(detail));
    }
    // A reported size beyond the buffer becomes an error, so a returned length never exceeds the
    // bytes the buffer holds.
    if (r.data_size > buffer.size())
        return Error::format(
            "EtherCAT SLAVE_SDO_UPLOAD request for {} gave {} bytes for a buffer of {}", what,
            r.data_size, buffer.size());
    return r.data_size;
}

Status DeviceRequests::sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                                    std::span<const uint8_t> data) {
    dev::SdoDownloadRecord r{};
    r.slave_position = position;
    r.sdo_index = index;
    r.sdo_entry_subindex = subindex;
    // Complete access stays off, so the download addresses the one subindex given.
    r.complete_access = 0;
    r.data_size = data.size();
    r.data = data.data();
    if (int err = device_->request(dev::kSlaveSdoDownload, &r))
        return request_error("SLAVE_SDO_DOWNLOAD",
                             fmt::format("{} of slave {}", entry_name(index, subindex), position),
                             err, abort_detail(r.abort_code));
    return {};
}

Status DeviceRequests::foe_write(uint16_t position, std::string_view file_name,
                                 std::span<const uint8_t> data) {
    // Built before the name check and used only in the failure text of the request.
    const std::string what = fmt::format("{} to slave {}", fmtx::debug_str(file_name), position);
    // The master takes the name's length with strlen: it must end inside the record.
    if (file_name.empty() || file_name.size() > dev::kMaxFoeFileName ||
        file_name.find('\0') != std::string_view::npos)
        return Error::format("EtherCAT FoE file name {} is not 1 to {} bytes without NUL",
                             fmtx::debug_str(file_name), dev::kMaxFoeFileName);
    // The zeroed record leaves the bytes after the copied name as NUL, since the memcpy copies the
    // name's bytes only.
    dev::FoeRecord r{};
    r.slave_position = position;
    r.offset = 0;
    r.buffer_size = data.size();
    r.buffer = data.data();
    std::memcpy(r.file_name, file_name.data(), file_name.size());
    if (int err = device_->request(dev::kSlaveFoeWrite, &r)) {
        std::string detail;
        // The FoE result is shown when it is nonzero or the error is EIO, so a result of 0 with
        // EIO still appears as "busy"; result 9 gives ", FoE result 9 (timeout)".
        if (r.result != 0 || err == EIO) {
            std::string_view words = foe_result_text(r.result);
            detail = words.empty() ? fmt::format(", FoE result {}", r.result)
                                   : fmt::format(", FoE result {} ({})", r.result, words);
        }
        // The slave's FoE error code is appended on its own, whether or not a result was shown.
        if (r.error_code != 0) detail += fmt::format(", FoE error code 0x{:08X}", r.error_code);
        // For ENOMEM the text depends on the interface version kept at open and on the file's size
        // in bytes.
        if (err == ENOMEM) detail += foe_memory_detail(magic_, data.size());
        return request_error("SLAVE_FOE_WRITE", what, err, std::move(detail));
    }
    return {};
}

}  // namespace velmo::ec
