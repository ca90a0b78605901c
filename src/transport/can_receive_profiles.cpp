/*
 * Builds the three receive profiles the CAN back ends read, one each for SocketCAN, ZQWL and
 * Morvane, as constant globals. A profile holds CAN 2.0 attempt counts and pauses, a few behaviour
 * flags, and the fmt format strings for its log lines. A field that a builder leaves unset keeps
 * the default from CanReceiveProfile. The format strings use positional arguments, so each profile
 * can show its own subset of the arguments in its own order.
 */
#include "transport/can_receive_profiles.h"

namespace velmo {

namespace {

using std::chrono::milliseconds;

// Sets no CAN 2.0 failure, timeout, incomplete, multi-read or numbered-frame texts, and leaves
// both CAN FD flags that ZQWL sets at their defaults.
CanReceiveProfile socketcan() {
    CanReceiveProfile p;
    p.target = "qz_velmo_sdk::can::socketcan";
    p.can20_long_attempts = 5;
    p.can20_short_attempts = 2;
    p.can20_pauses = {5, milliseconds(2), 5, milliseconds(2), milliseconds(5)};
    // False here; the ZQWL and Morvane profiles set it true.
    p.can20_filter_in_read = false;
    // Shows arguments 0 and 2 only; fmt allows {1} to be skipped.
    p.can20_received = "SocketCAN received - ID: 0x{0:X}, Data: {2}";
    p.stale_dropped = "SocketCAN dropped {0} stale frames for CAN ID: 0x{1:X}";
    p.canfd_waiting =
        "SocketCAN CANFD RX: waiting, slave_id=0x{0:02X}, expected_can_id=0x{1:08X}, is_dfu={4}";
    p.canfd_received =
        "SocketCAN CANFD RX: received - can_id=0x{0:08X}, slave=0x{1:02X}, master=0x{2:02X}, "
        "data={4}";
    p.canfd_read_failure = "SocketCAN CANFD receive error: {0}";
    p.canfd_timeout = "SocketCAN CANFD receive timeout after {0} attempts (~{1}ms)";
    return p;
}

CanReceiveProfile zqwl() {
    CanReceiveProfile p;
    p.target = "qz_velmo_sdk::can::zqwl";
    p.can20_long_attempts = 5;
    p.can20_short_attempts = 2;
    p.can20_pauses = {5, milliseconds(2), 5, milliseconds(2), milliseconds(5)};
    p.can20_filter_in_read = true;
    p.can20_received = "ZQWL CAN received frame - ID: 0x{0:X}, Data: {2}";
    p.can20_read_failure = "ZQWL receive error: {0}";
    p.can20_timeout = "ZQWL receive timeout after {0} attempts for CAN ID: 0x{1:X}";
    p.can20_timeout_any = "ZQWL DFU receive timeout after {0} attempts (~{1}ms)";
    p.can20_incomplete = "ZQWL receive incomplete: got {0} frames for CAN ID: 0x{1:X}";
    p.stale_dropped = "Dropped {0} stale frames for CAN ID: 0x{1:X}";
    p.multiread_frame = "MultiRead frame {0}: addr=0x{1:X}, len={2}, is_last={3}";
    p.multiread_done = "All MultiRead frames received, total data: {0} bytes";
    p.numbered_detected = "Multi-frame data detected: total={0} frames";
    p.numbered_frame = "Received frame {0}/{1}, seq={2}";
    p.numbered_done = "All {0} frames received, total data: {1} bytes";
    // ZQWL and Morvane turn on both CAN FD flags, the longer polling during an upgrade and the
    // purge after a timeout.
    p.canfd_longer_during_upgrade = true;
    p.canfd_purge_on_timeout = true;
    p.canfd_waiting =
        "ZQWL CANFD RX: waiting for response, slave_id=0x{0:02X}, expected_can_id=0x{1:08X}, "
        "expected_slave=0x{2:02X}, expected_master=0x{3:02X}, is_dfu={4}";
    p.canfd_received =
        "ZQWL CANFD RX: received frame - can_id=0x{0:08X}, slave_id=0x{1:02X}, "
        "master_id=0x{2:02X}, payload_len={3}, data={4}";
    p.canfd_matched = "ZQWL CANFD RX: matched response for slave_id=0x{0:02X}";
    p.canfd_not_matched =
        "ZQWL CANFD RX: frame not matched, expected slave=0x{0:02X}/master=0x{1:02X}, got "
        "slave=0x{2:02X}/master=0x{3:02X}";
    p.canfd_read_failure = "ZQWL CANFD receive error: {0}";
    p.canfd_timeout =
        "ZQWL CANFD receive timeout after {0} attempts (~{1}ms) for slave_id=0x{2:02X}, "
        "expected_can_id=0x{3:08X}";
    return p;
}

CanReceiveProfile morvane() {
    CanReceiveProfile p;
    p.target = "qz_velmo_sdk::can::morvane";
    p.can20_long_attempts = 10;
    p.can20_short_attempts = 8;
    // Morvane makes more CAN 2.0 attempts than the other two (10 long and 8 short, against 5 and
    // 2) and has its own pause plan.
    p.can20_pauses = {3, milliseconds(1), 6, milliseconds(2), milliseconds(3)};
    p.can20_filter_in_read = true;
    p.can20_received = "Morvane CAN RX: got can_id=0x{0:X}, expected=0x{1:X}, data={2}";
    p.can20_read_failure = "Morvane receive error: {0}";
    p.can20_timeout = "Morvane receive timeout for CAN ID: 0x{1:X}";
    // A fixed text with no placeholders, so whatever arguments are passed are ignored.
    p.can20_timeout_any = "Morvane receive timeout for CAN ID: 0x0";
    p.stale_dropped = "Morvane dropped {0} stale frames for CAN ID: 0x{1:X}";
    p.multiread_frame = "MultiRead frame {0}: addr=0x{1:X}, len={2}, is_last={3}";
    p.canfd_longer_during_upgrade = true;
    p.canfd_purge_on_timeout = true;
    p.canfd_backlog = "Morvane CANFD RX: frame_buffer has {0} frames before recv";
    // Shows only arguments 2, 3 and 4, skipping 0 and 1.
    p.canfd_waiting = "Morvane CANFD RX: waiting for slave=0x{2:02X}, master=0x{3:02X}, dfu={4}";
    p.canfd_received = "Morvane CANFD RX: got can_id=0x{0:08X}, slave=0x{1:02X}, master=0x{2:02X}";
    p.canfd_matched = "Morvane CANFD RX: matched for slave_id=0x{0:02X}";
    p.canfd_read_failure = "Morvane CANFD receive error: {0}";
    p.canfd_timeout = "Morvane CANFD timeout for slave_id=0x{2:02X}, expected_can_id=0x{3:08X}";
    return p;
}

}  // namespace

// Each global is built by its function above during static initialization.
const CanReceiveProfile kSocketCanReceive = socketcan();
const CanReceiveProfile kZqwlReceive = zqwl();
const CanReceiveProfile kMorvaneReceive = morvane();

}  // namespace velmo
