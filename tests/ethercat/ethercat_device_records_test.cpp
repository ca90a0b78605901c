// The control requests of the master's character device, byte for byte: a
// scripted device checks every byte of each record the library hands the
// master (request value, record size, inputs at their offsets, zeros in every
// other byte but the pointer) and answers with outputs at their offsets.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "ethercat/ec_device.h"
#include "ethercat/ec_device_port.h"
#include "ethercat/ec_sdo.h"
#include "runtime/fmt_helpers.h"

namespace velmo::ec {
namespace {

// A value of 1, 2, 4 or 8 bytes at an offset of the record, little-endian.
struct Field {
    // Byte position in the record where the value's least significant byte goes; higher bytes
    // follow at rising offsets.
    size_t offset;
    // Number of bytes written, low byte first; bits above 8 times width are dropped, so {14, 3,
    // 0x010101} puts 01 01 01 at bytes 14, 15 and 16.
    size_t width;
    uint64_t value;
};
// A text at an offset, followed by NULs to the field's end.
struct Text {
    size_t offset;
    // Used only when answering: the whole field is zeroed before the text is copied. On the input
    // side, the NULs after the text come from the expected record starting all zero.
    size_t field_size;
    // Copied without a terminating NUL; the NUL comes from the zeros around it.
    std::string text;
};

// One request the scripted master expects, and its answer.
struct Exchange {
    // Compared with the request value first; on a mismatch the exchange ends with ENOTTY and the
    // record is left unwritten.
    uint32_t code;
    // Must also equal the size carried in the request value itself, and it bounds both the byte
    // comparison and every output write.
    size_t size;  // the record's size
    // Expected input values; any byte of the record not named here or in in_text must be zero.
    std::vector<Field> in{};
    std::vector<Text> in_text{};
    // Written into the record only after all input checks, so they never affect what is compared.
    std::vector<Field> out{};
    std::vector<Text> out_text{};
    // Returned as the request's result, but only after the outputs are written, so a failing
    // request still carries data back, such as an abort code.
    int err = 0;
    // Records with a buffer: its pointer at +16, its length at +8.
    bool has_buffer = false;
    // Only the first buffer_in.size() bytes behind the pointer are compared; when this is empty,
    // neither the buffer nor a null pointer is checked.
    std::vector<uint8_t> buffer_in{};   // what must be behind the pointer
    // Copied only when the pointer read from +16 is non-null.
    std::vector<uint8_t> buffer_out{};  // what the master copies there
};

// Stands in for the master's device, consuming a shared script from the front: each request takes
// exactly one Exchange, so the script's order is the order in which the library must issue its
// requests.
class ScriptedDevice final : public EcDevice {
  public:
    // Keeps a reference, not a copy: the deque must outlive the device, and the test reads its
    // size afterwards to count requests that were never made.
    explicit ScriptedDevice(std::deque<Exchange>& script) : script_(script) {}

    // Steps in order: match the code and size, compare the input bytes, check the data behind the
    // buffer pointer, then write the buffer, the output fields and the output texts, and return
    // the scripted error.
    int request(unsigned long code, void* record) override {
        // A request past the end of the script is a test failure and is refused with ENOTTY
        // instead of being answered.
        if (script_.empty()) {
            ADD_FAILURE() << fmt::format("unexpected request 0x{:08X}", code);
            return ENOTTY;
        }
        // Moves the front out before popping it, so the exchange stays usable after it leaves the
        // deque.
        Exchange x = std::move(script_.front());
        script_.pop_front();
        EXPECT_EQ(code, x.code) << fmt::format("request 0x{:08X}", code);
        // Stops here so that a record of a different layout is not written with this exchange's
        // offsets.
        if (code != x.code) return ENOTTY;
        EXPECT_EQ(_IOC_SIZE(code), x.size);
        auto* bytes = static_cast<uint8_t*>(record);

        // Starts all zero, so padding and every unnamed byte must be zero in the record the
        // library passes.
        std::vector<uint8_t> want(x.size, 0);
        // Spreads each value over its width, low byte first: {8, 8, 4} gives 04 at byte 8 and
        // zeros at bytes 9 to 15.
        for (const Field& f : x.in)
            for (size_t i = 0; i < f.width; ++i)
                want[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
        for (const Text& t : x.in_text) std::memcpy(&want[t.offset], t.text.data(), t.text.size());
        // The record's bytes are copied before the pointer is blanked, so the caller's record is
        // not altered by the check.
        std::vector<uint8_t> got(bytes, bytes + x.size);
        uint8_t* buffer = nullptr;
        if (x.has_buffer) {
            // memcpy reads the pointer from bytes 16 to 23 without requiring the record to be
            // aligned there.
            std::memcpy(&buffer, bytes + 16, sizeof buffer);
            // The expected record has zeros at 16 to 23, because no scripted input names them, so
            // the pointer bytes are zeroed in the copy before comparing.
            std::fill_n(got.begin() + 16, 8, 0);  // the pointer's value is the caller's
        }
        // Compared as hex lists, so a failure prints every byte of both records.
        EXPECT_EQ(fmtx::hex_list(got), fmtx::hex_list(want));
        // The buffer is compared only for exchanges that name its contents; a null pointer is
        // reported instead of being dereferenced.
        if (x.has_buffer && !x.buffer_in.empty()) {
            EXPECT_NE(buffer, nullptr);
            if (buffer != nullptr) {
                EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + x.buffer_in.size()), x.buffer_in);
            }
        }
        // Answers into the caller's buffer before the record's outputs are written, the same way a
        // reply fills data as well as fields.
        if (x.has_buffer && !x.buffer_out.empty() && buffer != nullptr)
            std::memcpy(buffer, x.buffer_out.data(), x.buffer_out.size());

        for (const Field& f : x.out)
            for (size_t i = 0; i < f.width; ++i)
                bytes[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
        // Zeroes the whole field before copying, so a shorter name leaves NULs behind it instead
        // of whatever the library passed in.
        for (const Text& t : x.out_text) {
            std::memset(bytes + t.offset, 0, t.field_size);
            std::memcpy(bytes + t.offset, t.text.data(), t.text.size());
        }
        // A nonzero value here is how the library sees the request fail; it has already received
        // any scripted outputs.
        return x.err;
    }

  private:
    std::deque<Exchange>& script_;
};

// Answers the 8-byte MODULE request with the magic in the first four bytes and a 1 in the next
// four; it has no input fields, so the library must pass that record all zero.
Exchange module_reply(uint32_t magic) {
    return Exchange{.code = 0x8008A400, .size = 8, .out = {{0, 4, magic}, {4, 4, 1}}};
}

// Turns a Status into one comparable string: "ok" on success, otherwise the error's message.
std::string outcome(const Status& s) {
    return s.ok() ? "ok" : s.error().message();
}
template <typename T, typename F>
std::string outcome(const Result<T>& r, F&& describe) {
    // On success, the describe callback decides what the case compares; on failure, the error
    // message is compared.
    return r.ok() ? describe(*r) : r.error().message();
}

using Call = std::function<std::string(std::unique_ptr<EcDevice>)>;

// The requests of an open device, after its MODULE check.
Call with_requests(std::function<std::string(DeviceRequests&)> body) {
    // Opening goes through DeviceRequests::over, which makes the MODULE request first, so every
    // script built for this starts with module_reply.
    return [body = std::move(body)](std::unique_ptr<EcDevice> device) -> std::string {
        auto requests = DeviceRequests::over(std::move(device));
        // A refused open ends the case with its message, and the body is never run.
        if (!requests) return requests.error().message();
        return body(**requests);
    };
}

// Fills the buffer with 0xEE, so any byte the master did not write shows as 238: one byte answered
// into four gives "1 bytes: [2, 238, 238, 238]".
std::string upload_of(DeviceRequests& r, size_t size) {
    std::vector<uint8_t> buffer(size, 0xEE);
    // Slave 0, object 0x8000, subindex 1; the buffer's size becomes the length the scripted record
    // expects at +8.
    auto filled = r.sdo_upload(0, 0x8000, 1, buffer);
    return outcome(filled, [&](size_t n) {
        return fmt::format("{} bytes: {}", n, fmtx::dec_list<uint8_t>(buffer));
    });
}

// One scenario: a name for the failure trace, the requests in the order they must arrive, the call
// under test and the string it must give.
struct Case {
    const char* what;
    std::vector<Exchange> script;
    Call call;
    std::string want;
};

// Request values of the records under test; each record's scripted size is checked against the
// size carried in its value.
constexpr uint32_t kSlave = 0xC1A0A402;
constexpr uint32_t kState = 0x4004A40B;
constexpr uint32_t kSdo = 0xC048A40C;
constexpr uint32_t kEntry = 0xC054A40D;
constexpr uint32_t kUpload = 0xC028A40E;
constexpr uint32_t kDownload = 0xC020A40F;
constexpr uint32_t kFoeWrite = 0x4048A415;

// Expects the object index at +4 and the subindex at +8, and answers fixed fields at 10 to 19 with
// the name in a 64-byte field at +20, which the scan reads as bit length 8.
Exchange entry_reply(uint8_t subindex, const char* name, int err = 0, uint16_t index = 0x8000) {
    Exchange x{.code = kEntry,
               .size = 84,
               .in = {{4, 4, index}, {8, 1, subindex}},
               .out = {{10, 2, 0x0005}, {12, 2, 8}, {14, 3, 0x010101}, {17, 3, 0x000101}},
               .out_text = {{20, 64, name}},
               .err = err};
    // A failing entry writes nothing back, so the library sees only the errno and its own record.
    if (err != 0) x.out.clear(), x.out_text.clear();
    return x;
}

std::vector<Case> cases() {
    // 31 bytes plus a NUL fill the 32-byte FoE name field exactly; one byte more is refused before
    // any request.
    const std::string name31(31, 'f');
    return {
        {"a magic of another interface is refused",
         {module_reply(36)},
         [](std::unique_ptr<EcDevice> d) {
             // Calls over directly instead of with_requests, because the outcome of the MODULE
             // check is itself what is tested.
             return outcome(DeviceRequests::over(std::move(d)),
                            [](auto&) { return std::string("ok"); });
         },
         "unsupported EtherCAT master interface version 36"},
        {"1.5.2 is spoken",
         {module_reply(27)},
         [](std::unique_ptr<EcDevice> d) {
             // A magic that is accepted is reported back unchanged by interface_magic.
             return outcome(DeviceRequests::over(std::move(d)),
                            [](auto& r) { return fmt::format("magic {}", r->interface_magic()); });
         },
         "magic 27"},
        {"1.5.3 and the 1.5 stable branch are spoken",
         {module_reply(33)},
         [](std::unique_ptr<EcDevice> d) {
             return outcome(DeviceRequests::over(std::move(d)),
                            [](auto& r) { return fmt::format("magic {}", r->interface_magic()); });
         },
         "magic 33"},
        {"a MODULE refused",
         {Exchange{.code = 0x8008A400, .size = 8, .err = EACCES}},
         [](std::unique_ptr<EcDevice> d) {
             return outcome(DeviceRequests::over(std::move(d)),
                            [](auto&) { return std::string("ok"); });
         },
         "EtherCAT MODULE request for the interface version failed: Permission denied (os error "
         "13)"},
        {"slave record",
         {module_reply(37),
          Exchange{.code = kSlave,
                   .size = 416,
                   .in = {{0, 2, 3}},
                   .out = {{8, 4, 0xA5E}, {12, 4, 0x10002}, {148, 1, 0x12}, {152, 2, 5}},
                   .out_text = {{352, 64, "Velmo hand"}}}},
         with_requests([](DeviceRequests& r) {
             // Slave position 3 goes in at +0; outputs at 8, 12, 148, 152 and 352 come back as the
             // vendor, product code, AL state, SDO count and name, as the expected string shows.
             return outcome(r.slave_info(3), [](const SlaveInfo& s) {
                 return fmt::format("0x{:X} 0x{:X} state 0x{:02X} sdo {} {}", s.vendor_id,
                                    s.product_code, s.al_state, s.sdo_count, s.name);
             });
         }),
         "0xA5E 0x10002 state 0x12 sdo 5 Velmo hand"},
        {"slave not on the bus",
         {module_reply(37),
          Exchange{.code = kSlave, .size = 416, .in = {{0, 2, 3}}, .err = EINVAL}},
         with_requests([](DeviceRequests& r) {
             // A failed SLAVE request names the slave position along with the errno's text.
             return outcome(r.slave_info(3), [](auto&) { return std::string("ok"); });
         }),
         "EtherCAT SLAVE request for slave 3 failed: Invalid argument (os error 22)"},
        {"AL state request",
         {module_reply(37), Exchange{.code = kState, .size = 4, .in = {{0, 2, 1}, {2, 1, 2}}}},
         with_requests([](DeviceRequests& r) { return outcome(r.request_state(1, 2)); }),
         "ok"},
        {"AL state request refused",
         {module_reply(37),
          Exchange{.code = kState, .size = 4, .in = {{0, 2, 0}, {2, 1, 2}}, .err = EPERM}},
         with_requests([](DeviceRequests& r) { return outcome(r.request_state(0, 2)); }),
         "EtherCAT SLAVE_STATE request for PREOP of slave 0 failed: Operation not permitted (os "
         "error 1)"},
        {"SDO of the dictionary",
         {module_reply(37), Exchange{.code = kSdo,
                                     .size = 72,
                                     .in = {{0, 2, 0}, {2, 2, 4}},
                                     .out = {{4, 2, 0x8010}, {6, 1, 20}},
                                     .out_text = {{7, 64, "touch"}}}},
         with_requests([](DeviceRequests& r) {
             // Slave 0 at +0 and SDO position 4 at +2 go in; the index comes back from +4, the
             // maximum subindex from +6 and the name from +7.
             return outcome(r.sdo_info(0, 4), [](const SdoInfo& s) {
                 return fmt::format("0x{:X} max {} {}", s.index, s.max_subindex, s.name);
             });
         }),
         "0x8010 max 20 touch"},
        {"upload",
         {module_reply(37), Exchange{.code = kUpload,
                                     .size = 40,
                                     .in = {{2, 2, 0x8000}, {4, 1, 1}, {8, 8, 4}},
                                     .out = {{24, 8, 1}},
                                     .has_buffer = true,
                                     .buffer_out = {2}}},
         with_requests([](DeviceRequests& r) { return upload_of(r, 4); }),
         "1 bytes: [2, 238, 238, 238]"},
        {"upload aborted by the slave",
         {module_reply(37), Exchange{.code = kUpload,
                                     .size = 40,
                                     .in = {{2, 2, 0x8000}, {4, 1, 1}, {8, 8, 4}},
                                     .out = {{32, 4, 0x06020000}},
                                     .err = EIO,
                                     .has_buffer = true}},
         with_requests([](DeviceRequests& r) { return upload_of(r, 4); }),
         "EtherCAT SLAVE_SDO_UPLOAD request for 0x8000:01 of slave 0 failed: Input/output error "
         "(os error 5), SDO abort code 0x06020000 (object does not exist)"},
        {"upload lost in transport",
         {module_reply(37), Exchange{.code = kUpload,
                                     .size = 40,
                                     .in = {{2, 2, 0x8000}, {4, 1, 1}, {8, 8, 4}},
                                     .err = EIO,
                                     .has_buffer = true}},
         with_requests([](DeviceRequests& r) { return upload_of(r, 4); }),
         "EtherCAT SLAVE_SDO_UPLOAD request for 0x8000:01 of slave 0 failed: Input/output error "
         "(os error 5)"},
        {"upload into a short buffer",
         {module_reply(37), Exchange{.code = kUpload,
                                     .size = 40,
                                     .in = {{2, 2, 0x8000}, {4, 1, 1}, {8, 8, 2}},
                                     .out = {{24, 8, 2}},  // left as passed in
                                     .err = ENOBUFS,
                                     .has_buffer = true}},
         with_requests([](DeviceRequests& r) { return upload_of(r, 2); }),
         "EtherCAT SLAVE_SDO_UPLOAD request for 0x8000:01 of slave 0 failed: No buffer space "
         "available (os error 105): the slave's answer did not fit (value, segment or mailbox); "
         "the buffer holds 2 bytes"},
        {"an answer that did not fit, on 1.5.2",
         {module_reply(27), Exchange{.code = kUpload,
                                     .size = 40,
                                     .in = {{2, 2, 0x8000}, {4, 1, 1}, {8, 8, 4}},
                                     .err = EOVERFLOW,
                                     .has_buffer = true}},
         with_requests([](DeviceRequests& r) { return upload_of(r, 4); }),
         "EtherCAT SLAVE_SDO_UPLOAD request for 0x8000:01 of slave 0 failed: Value too large for "
         "defined data type (os error 75): the slave's answer did not fit (value, segment or "
         "mailbox); the buffer holds 4 bytes"},
        {"a master claiming more bytes than the buffer holds",
         {module_reply(37), Exchange{.code = kUpload,
                                     .size = 40,
                                     .in = {{2, 2, 0x8000}, {4, 1, 1}, {8, 8, 2}},
                                     .out = {{24, 8, 9}},
                                     .has_buffer = true}},
         with_requests([](DeviceRequests& r) { return upload_of(r, 2); }),
         "EtherCAT SLAVE_SDO_UPLOAD request for 0x8000:01 of slave 0 gave 9 bytes for a buffer "
         "of 2"},
        {"download",
         {module_reply(37), Exchange{.code = kDownload,
                                     .size = 32,
                                     .in = {{0, 2, 2}, {2, 2, 0x8000}, {4, 1, 9}, {8, 8, 4}},
                                     .has_buffer = true,
                                     .buffer_in = {0, 10, 0, 20}}},
         with_requests([](DeviceRequests& r) {
             // Slave 2 at +0, index at +2, subindex 9 at +4 and length 4 at +8; the four bytes
             // behind the pointer must match the vector passed.
             return outcome(r.sdo_download(2, 0x8000, 9, std::vector<uint8_t>{0, 10, 0, 20}));
         }),
         "ok"},
        {"download aborted by the slave",
         {module_reply(37), Exchange{.code = kDownload,
                                     .size = 32,
                                     .in = {{2, 2, 0x8000}, {4, 1, 17}, {8, 8, 1}},
                                     .out = {{24, 4, 0x06010002}},
                                     .err = EIO,
                                     .has_buffer = true,
                                     .buffer_in = {1}}},
         with_requests([](DeviceRequests& r) {
             // Subindex 17 appears as 11 because the message prints it in hex; the download's
             // abort code is read from +24, where the upload's comes from +32.
             return outcome(r.sdo_download(0, 0x8000, 17, std::vector<uint8_t>{1}));
         }),
         "EtherCAT SLAVE_SDO_DOWNLOAD request for 0x8000:11 of slave 0 failed: Input/output "
         "error (os error 5), SDO abort code 0x06010002 (attempt to write a read-only object)"},
        {"FoE write",
         {module_reply(37), Exchange{.code = kFoeWrite,
                                     .size = 72,
                                     .in = {{0, 2, 1}, {8, 8, 3}},
                                     .in_text = {{40, 32, name31}},
                                     .has_buffer = true,
                                     .buffer_in = {7, 8, 9}}},
         with_requests([name31](DeviceRequests& r) {
             // Slave 1 at +0 and length 3 at +8; the 31-byte name sits in the 32-byte field at
             // +40, with its last byte left zero.
             return outcome(r.foe_write(1, name31, std::vector<uint8_t>{7, 8, 9}));
         }),
         "ok"},
        {"FoE write refused by the slave",
         {module_reply(37), Exchange{.code = kFoeWrite,
                                     .size = 72,
                                     .in = {{8, 8, 1}},
                                     .in_text = {{40, 32, "fw.bin"}},
                                     .out = {{32, 4, 12}},
                                     .err = EIO,
                                     .has_buffer = true,
                                     .buffer_in = {1}}},
         with_requests([](DeviceRequests& r) {
             // The FoE result is read from +32 and shown with its meaning when the request fails.
             return outcome(r.foe_write(0, "fw.bin", std::vector<uint8_t>{1}));
         }),
         "EtherCAT SLAVE_FOE_WRITE request for \"fw.bin\" to slave 0 failed: Input/output error "
         "(os error 5), FoE result 12 (acknowledge error)"},
        {"FoE name without room for its NUL",
         {module_reply(37)},
         with_requests([name31](DeviceRequests& r) {
             // A 32-byte name is refused without any request, so the script holds nothing after
             // MODULE.
             return outcome(r.foe_write(0, name31 + "x", std::vector<uint8_t>{1}));
         }),
         "EtherCAT FoE file name \"" + name31 + "x\" is not 1 to 31 bytes without NUL"},
        {"dictionary listing with a gap in a subindex range",
         {module_reply(37), Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 2}}},
          Exchange{.code = kSdo, .size = 72, .out = {{4, 2, 0x1000}, {6, 1, 0}}},
          Exchange{.code = kSdo, .size = 72, .in = {{2, 2, 1}}, .out = {{4, 2, 0x8000}, {6, 1, 3}}},
          entry_reply(0, "count"), entry_reply(1, "sku_type"), entry_reply(2, "", EINVAL),
          // The gap stands: the slave and the object are what they were.
          Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 2}}},
          Exchange{.code = kSdo, .size = 72, .in = {{2, 2, 1}}, .out = {{4, 2, 0x8000}, {6, 1, 3}}},
          entry_reply(3, "buzzer")},
         with_requests([](DeviceRequests& r) {
             // The scan reads the SDO count from SLAVE, describes each position with SDO and asks
             // ENTRY for subindices up to the maximum. After an EINVAL entry it reads the slave
             // and that object again; if they are unchanged, the missing subindex stays a gap and
             // the scan moves on to the next subindex.
             Status scanned = get_sdo_entries(r, 0);
             if (!scanned) return scanned.error().message();
             std::string listed;
             // Looks up subindices 0 to 3 of 0x8000; subindex 2, the gap, is absent, so the
             // listing skips "2:".
             for (uint8_t sub = 0; sub < 4; ++sub)
                 if (auto e = sdo_entry_map().find(0x8000, sub); e.ok())
                     listed += fmt::format("{}:{}/{} ", sub, e->name, e->bit_length);
             return listed;
         }),
         "0:count/8 1:sku_type/8 3:buzzer/8 "},
        // The master describes objects in list order, each followed by its
        // entries: 0x8010 described means 0x8000 is done, and its missing last
        // entry is a gap.
        {"dictionary listing with a gap at the end of an object the master went past",
         {module_reply(37), Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 2}}},
          Exchange{.code = kSdo, .size = 72, .out = {{4, 2, 0x8000}, {6, 1, 2}}},
          entry_reply(0, "count"), entry_reply(1, "sku_type"), entry_reply(2, "", EINVAL),
          Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 2}}},
          Exchange{.code = kSdo, .size = 72, .in = {{2, 2, 0}}, .out = {{4, 2, 0x8000}, {6, 1, 2}}},
          Exchange{.code = kSdo, .size = 72, .in = {{2, 2, 1}}, .out = {{4, 2, 0x8010}, {6, 1, 1}}},
          entry_reply(0, "count", 0, 0x8010), entry_reply(1, "calibrate_1", 0, 0x8010)},
         with_requests([](DeviceRequests& r) {
             // Here 0x8000:02 fails and is the last subindex; the rescan finds 0x8010 described at
             // position 1, so 0x8000 is taken as finished and 0x8010's entries are read.
             Status scanned = get_sdo_entries(r, 0);
             if (!scanned) return scanned.error().message();
             std::string listed;
             // Subindex 2 is absent in both: for 0x8000 it is the gap, and for 0x8010 it lies
             // beyond the maximum of 1, so it is never asked for.
             for (uint16_t index : {0x8000, 0x8010})
                 for (uint8_t sub = 0; sub < 3; ++sub)
                     if (sdo_entry_map().find(index, sub).ok())
                         listed += fmt::format("{:04X}:{} ", index, sub);
             return listed;
         }),
         "8000:0 8000:1 8010:0 8010:1 "},
        // The last object's missing entries may still come: with no wait the
        // scan fails instead of installing a dictionary without them.
        {"dictionary entries the master may still be reading",
         {module_reply(37), Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 1}}},
          Exchange{.code = kSdo, .size = 72, .out = {{4, 2, 0x8000}, {6, 1, 2}}},
          entry_reply(0, "count"), entry_reply(1, "", EINVAL),
          Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 1}}},
          Exchange{.code = kSdo, .size = 72, .out = {{4, 2, 0x8000}, {6, 1, 2}}},
          entry_reply(2, "", EINVAL), Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 1}}},
          Exchange{.code = kSdo, .size = 72, .out = {{4, 2, 0x8000}, {6, 1, 2}}}},
         with_requests([](DeviceRequests& r) { return outcome(get_sdo_entries(r, 0)); }),
         "EtherCAT master has not described the SDO dictionary of slave 0 within 0 ms: 0x8000:01 "
         "is not read yet (0x8000 has subindices 0 to 2)"},
        // Listed, not described: maximum subindex 0 and no name; its entries are not asked for.
        {"dictionary object listed but not described",
         {module_reply(37), Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 2}}},
          Exchange{.code = kSdo,
                   .size = 72,
                   .out = {{4, 2, 0x1000}, {6, 1, 0}},
                   .out_text = {{7, 64, "Device type"}}},
          Exchange{
              .code = kSdo, .size = 72, .in = {{2, 2, 1}}, .out = {{4, 2, 0x8000}, {6, 1, 0}}}},
         with_requests([](DeviceRequests& r) { return outcome(get_sdo_entries(r, 0)); }),
         "EtherCAT master has not described the SDO dictionary of slave 0 within 0 ms: 0x8000 "
         "(SDO position 1) is listed but not described yet"},
        {"dictionary entry failing otherwise ends the scan",
         {module_reply(37), Exchange{.code = kSlave, .size = 416, .out = {{152, 2, 1}}},
          Exchange{.code = kSdo, .size = 72, .out = {{4, 2, 0x8000}, {6, 1, 1}}},
          entry_reply(0, "count"), entry_reply(1, "", EIO)},
         with_requests([](DeviceRequests& r) { return outcome(get_sdo_entries(r, 0)); }),
         "EtherCAT SLAVE_SDO_ENTRY request for 0x8000:01 of slave 0 failed: Input/output error "
         "(os error 5)"},
    };
}

TEST(EthercatDeviceRecords, EachRequestByteForByte) {
    for (Case& c : cases()) {
        // Labels every failure below with the case's name, since all cases run in one test.
        SCOPED_TRACE(c.what);
        // The entry map is shared across cases, so it is cleared to keep one case's dictionary out
        // of the next.
        sdo_entry_map().reset();
        // Copied into a fresh deque per case, because the device pops from it and the Case stays
        // unchanged.
        std::deque<Exchange> script(c.script.begin(), c.script.end());
        EXPECT_EQ(c.call(std::make_unique<ScriptedDevice>(script)), c.want);
        // Every scripted request must have been made; leftovers mean the library stopped early or
        // skipped a step.
        EXPECT_TRUE(script.empty()) << script.size() << " requests not made";
    }
    // Cleared again so that tests run after this one start with an empty map.
    sdo_entry_map().reset();
}

}  // namespace
}  // namespace velmo::ec
