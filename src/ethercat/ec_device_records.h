// The records of the IgH master's character-device control requests this
// library makes, as master releases 1.5.2, 1.5.3 and 1.6.0-1.6.x lay them out
// on 64-bit Linux (interface version magics 27, 33 and 37: the same records). Every padding byte is
// a named field, and every size and offset is asserted, so a record can only compile in the layout
// the master's driver reads.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace velmo::ec::dev {

static_assert(sizeof(void*) == 8 && sizeof(size_t) == 8,
              "the master's records are laid out here for 64-bit Linux");

// What MODULE reports for the interfaces these records belong to.
inline constexpr uint32_t kMagic152 = 27;
inline constexpr uint32_t kMagic153 = 33;  // also the 1.5 stable branch
inline constexpr uint32_t kMagic16 = 37;

// The state byte of SLAVE and SLAVE_STATE: the state, ORed with this while the
// slave signals an error.
inline constexpr uint8_t kAlErrorBit = 0x10;

struct ModuleRecord {
    uint32_t ioctl_version_magic;  // out
    uint32_t master_count;         // out
};
static_assert(sizeof(ModuleRecord) == 8);
static_assert(offsetof(ModuleRecord, master_count) == 4);

struct SlavePortRecord {
    uint32_t desc;
    uint8_t link_up;
    uint8_t loop_closed;
    uint8_t signal_detected;
    uint8_t pad7;
    uint32_t receive_time;
    uint16_t next_slave;
    uint16_t pad14;
    uint32_t delay_to_next_dc;
};
static_assert(sizeof(SlavePortRecord) == 20);
static_assert(offsetof(SlavePortRecord, link_up) == 4);
static_assert(offsetof(SlavePortRecord, receive_time) == 8);
static_assert(offsetof(SlavePortRecord, next_slave) == 12);
static_assert(offsetof(SlavePortRecord, delay_to_next_dc) == 16);

// SLAVE: every field but `position` is filled by the master.
struct SlaveRecord {
    uint16_t position;  // in
    uint16_t pad2;
    uint32_t device_index;
    uint32_t vendor_id;
    uint32_t product_code;
    uint32_t revision_number;
    uint32_t serial_number;
    uint16_t alias;
    uint16_t mailboxes[8];  // boot rx/tx, std rx/tx: offset and size each (kBootRxSize, …)
    uint16_t mailbox_protocols;
    uint8_t has_general_category;
    uint8_t coe_details;
    uint8_t general_flags;
    uint8_t pad47;
    int16_t current_on_ebus;
    uint16_t pad50;
    SlavePortRecord ports[4];
    uint8_t fmmu_bit;
    uint8_t dc_supported;
    uint16_t pad134;
    uint32_t dc_range;
    uint8_t has_dc_system_time;
    uint8_t pad141[3];
    uint32_t transmission_delay;
    uint8_t al_state;
    uint8_t error_flag;
    uint8_t sync_count;
    uint8_t pad151;
    uint16_t sdo_count;  // 0 until the master has read the dictionary
    uint16_t pad154;
    uint32_t sii_nwords;
    char group[64];
    char image[64];
    char order[64];
    char name[64];
};
static_assert(sizeof(SlaveRecord) == 416);
static_assert(offsetof(SlaveRecord, device_index) == 4);
static_assert(offsetof(SlaveRecord, vendor_id) == 8);
static_assert(offsetof(SlaveRecord, product_code) == 12);
static_assert(offsetof(SlaveRecord, revision_number) == 16);
static_assert(offsetof(SlaveRecord, serial_number) == 20);
static_assert(offsetof(SlaveRecord, alias) == 24);
static_assert(offsetof(SlaveRecord, mailboxes) == 26);
static_assert(offsetof(SlaveRecord, mailbox_protocols) == 42);
static_assert(offsetof(SlaveRecord, has_general_category) == 44);
static_assert(offsetof(SlaveRecord, coe_details) == 45);
static_assert(offsetof(SlaveRecord, general_flags) == 46);
static_assert(offsetof(SlaveRecord, current_on_ebus) == 48);
static_assert(offsetof(SlaveRecord, ports) == 52);
static_assert(offsetof(SlaveRecord, fmmu_bit) == 132);
static_assert(offsetof(SlaveRecord, dc_supported) == 133);
static_assert(offsetof(SlaveRecord, dc_range) == 136);
static_assert(offsetof(SlaveRecord, has_dc_system_time) == 140);
static_assert(offsetof(SlaveRecord, transmission_delay) == 144);
static_assert(offsetof(SlaveRecord, al_state) == 148);
static_assert(offsetof(SlaveRecord, error_flag) == 149);
static_assert(offsetof(SlaveRecord, sync_count) == 150);
static_assert(offsetof(SlaveRecord, sdo_count) == 152);
static_assert(offsetof(SlaveRecord, sii_nwords) == 156);
static_assert(offsetof(SlaveRecord, group) == 160);
static_assert(offsetof(SlaveRecord, image) == 224);
static_assert(offsetof(SlaveRecord, order) == 288);
static_assert(offsetof(SlaveRecord, name) == 352);

// The mailboxes' sizes in SlaveRecord::mailboxes, boot and standard.
inline constexpr size_t kBootRxSize = 1;
inline constexpr size_t kBootTxSize = 3;
inline constexpr size_t kStdRxSize = 5;
inline constexpr size_t kStdTxSize = 7;
inline constexpr uint8_t kAlBoot = 3;

// SLAVE_STATE: stores the wanted state and returns; the master moves the slave later.
struct SlaveStateRecord {
    uint16_t slave_position;  // in
    uint8_t al_state;         // in
    uint8_t pad3;
};
static_assert(sizeof(SlaveStateRecord) == 4);
static_assert(offsetof(SlaveStateRecord, al_state) == 2);

// SLAVE_SDO: one object of the dictionary by its place in the list.
struct SdoRecord {
    uint16_t slave_position;  // in
    uint16_t sdo_position;    // in
    uint16_t sdo_index;       // out
    uint8_t max_subindex;     // out
    char name[64];            // out
    uint8_t pad71;
};
static_assert(sizeof(SdoRecord) == 72);
static_assert(offsetof(SdoRecord, sdo_position) == 2);
static_assert(offsetof(SdoRecord, sdo_index) == 4);
static_assert(offsetof(SdoRecord, max_subindex) == 6);
static_assert(offsetof(SdoRecord, name) == 7);

// SLAVE_SDO_ENTRY: one entry, the object named by its index (sdo_spec > 0).
struct SdoEntryRecord {
    uint16_t slave_position;  // in
    uint16_t pad2;
    int32_t sdo_spec;            // in
    uint8_t sdo_entry_subindex;  // in
    uint8_t pad9;
    uint16_t data_type;       // out
    uint16_t bit_length;      // out
    uint8_t read_access[3];   // out: PREOP, SAFEOP, OP
    uint8_t write_access[3];  // out
    char description[64];     // out
};
static_assert(sizeof(SdoEntryRecord) == 84);
static_assert(offsetof(SdoEntryRecord, sdo_spec) == 4);
static_assert(offsetof(SdoEntryRecord, sdo_entry_subindex) == 8);
static_assert(offsetof(SdoEntryRecord, data_type) == 10);
static_assert(offsetof(SdoEntryRecord, bit_length) == 12);
static_assert(offsetof(SdoEntryRecord, read_access) == 14);
static_assert(offsetof(SdoEntryRecord, write_access) == 17);
static_assert(offsetof(SdoEntryRecord, description) == 20);

struct SdoUploadRecord {
    uint16_t slave_position;     // in
    uint16_t sdo_index;          // in
    uint8_t sdo_entry_subindex;  // in
    uint8_t pad5[3];
    size_t target_size;   // in: the buffer's capacity
    uint8_t* target;      // in
    size_t data_size;     // out
    uint32_t abort_code;  // out
    uint32_t pad36;
};
static_assert(sizeof(SdoUploadRecord) == 40);
static_assert(offsetof(SdoUploadRecord, sdo_index) == 2);
static_assert(offsetof(SdoUploadRecord, sdo_entry_subindex) == 4);
static_assert(offsetof(SdoUploadRecord, target_size) == 8);
static_assert(offsetof(SdoUploadRecord, target) == 16);
static_assert(offsetof(SdoUploadRecord, data_size) == 24);
static_assert(offsetof(SdoUploadRecord, abort_code) == 32);

struct SdoDownloadRecord {
    uint16_t slave_position;     // in
    uint16_t sdo_index;          // in
    uint8_t sdo_entry_subindex;  // in
    uint8_t complete_access;     // in
    uint16_t pad6;
    size_t data_size;     // in
    const uint8_t* data;  // in
    uint32_t abort_code;  // out
    uint32_t pad28;
};
static_assert(sizeof(SdoDownloadRecord) == 32);
static_assert(offsetof(SdoDownloadRecord, sdo_index) == 2);
static_assert(offsetof(SdoDownloadRecord, sdo_entry_subindex) == 4);
static_assert(offsetof(SdoDownloadRecord, complete_access) == 5);
static_assert(offsetof(SdoDownloadRecord, data_size) == 8);
static_assert(offsetof(SdoDownloadRecord, data) == 16);
static_assert(offsetof(SdoDownloadRecord, abort_code) == 24);

// SLAVE_FOE_WRITE (and the read, which this library does not make).
struct FoeRecord {
    uint16_t slave_position;  // in
    uint16_t offset;          // in, unused by a write
    uint32_t pad4;
    size_t buffer_size;     // in: the file's length
    const uint8_t* buffer;  // in: the file
    size_t data_size;       // out (read only)
    uint32_t result;        // out: FoE result code
    uint32_t error_code;    // out (read only)
    char file_name[32];     // in: NUL-terminated inside the 32 bytes
};
static_assert(sizeof(FoeRecord) == 72);
static_assert(offsetof(FoeRecord, offset) == 2);
static_assert(offsetof(FoeRecord, buffer_size) == 8);
static_assert(offsetof(FoeRecord, buffer) == 16);
static_assert(offsetof(FoeRecord, data_size) == 24);
static_assert(offsetof(FoeRecord, result) == 32);
static_assert(offsetof(FoeRecord, error_code) == 36);
static_assert(offsetof(FoeRecord, file_name) == 40);

// The longest FoE file name the record carries (its terminating NUL takes the last byte).
inline constexpr size_t kMaxFoeFileName = sizeof(FoeRecord::file_name) - 1;

// Request values: type letter 0xA4, the request number, the record's size and
// direction. The driver matches all 32 bits.
inline constexpr uint8_t kType = 0xA4;
inline constexpr unsigned long kModule = _IOR(kType, 0x00, ModuleRecord);
inline constexpr unsigned long kSlave = _IOWR(kType, 0x02, SlaveRecord);
inline constexpr unsigned long kSlaveState = _IOW(kType, 0x0B, SlaveStateRecord);
inline constexpr unsigned long kSlaveSdo = _IOWR(kType, 0x0C, SdoRecord);
inline constexpr unsigned long kSlaveSdoEntry = _IOWR(kType, 0x0D, SdoEntryRecord);
inline constexpr unsigned long kSlaveSdoUpload = _IOWR(kType, 0x0E, SdoUploadRecord);
inline constexpr unsigned long kSlaveSdoDownload = _IOWR(kType, 0x0F, SdoDownloadRecord);
inline constexpr unsigned long kSlaveFoeWrite = _IOW(kType, 0x15, FoeRecord);
static_assert(kModule == 0x8008A400);
static_assert(kSlave == 0xC1A0A402);
static_assert(kSlaveState == 0x4004A40B);
static_assert(kSlaveSdo == 0xC048A40C);
static_assert(kSlaveSdoEntry == 0xC054A40D);
static_assert(kSlaveSdoUpload == 0xC028A40E);
static_assert(kSlaveSdoDownload == 0xC020A40F);
static_assert(kSlaveFoeWrite == 0x4048A415);

}  // namespace velmo::ec::dev
