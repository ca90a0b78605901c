/*
 * qz_velmo_sdk.h - C interface of the Velmo dexterous hand SDK (libqz_velmo_sdk.so).
 *
 * A host opens a link to one or more hands (a handle), commands and reads the hands through it,
 * and closes it again. Everything is plain C: opaque handles, plain records and NUL-terminated
 * UTF-8 strings.
 *
 * General rules, true of every function below unless its comment says otherwise:
 *
 *  - Errors. Each function has exactly one error result: 0 (false) for scalar getters, NULL for
 *    record getters and open functions, -1 for the commands ending in _with_status, the raw
 *    register reads and the buffer pops, nothing for setters and commands. A NULL handle, a NULL
 *    pointer the function needs, a rejected argument and every failure of the hand or the link
 *    give that result. No error text, code or errno reaches the host; the log tells the cause
 *    where one is logged (see Logging). protobuf_open, init_from_detected, init_zqwl_*,
 *    init_socketcan_* and ethercat_setup_sdo write one error line naming the cause. The
 *    init_device_handler family logs nothing for a refused protocol (1, 5) or slave id (above
 *    247); an EtherCAT master that cannot be opened says why at debug level. A modbus_open whose
 *    port does not open leaves only its debug line "opening serial_port: <port>, baudrate:
 *    <rate>"; modbus_open(NULL, ...) logs nothing. ethercat_reserve_master and
 *    ethercat_start_loop log no failure of their own (the master's and the loop's lines remain).
 *    A getter or setter that fails logs at the level of its failure, often debug only, so that
 *    a silent hand polled in a loop does not fill the log.
 *  - Ownership. A record or string the library returns is allocated on the C heap and belongs to
 *    the host until it passes it to the matching free_* function (each accepts NULL). Strings and
 *    arrays the host passes in are copied before the call returns.
 *  - Blocking. Getters, the _with_status commands, opening, closing and discovery block the
 *    calling thread until the hand has answered or the request has failed. Setters and commands
 *    without a status return at once; their request runs later in the background and its outcome
 *    is never reported. Requests on one handle run one after another, in call order. While
 *    VELMO_MAX_QUEUED_COMMANDS setters (default 1024) wait on one handle, a further setter called
 *    from the host's own thread waits until the oldest has started, so a host that commands
 *    faster than the link paces itself; one called from a host callback is queued at once.
 *    Nothing queued is dropped.
 *  - Closing. modbus_close, protobuf_close and close_device_handler for protocols 1 and 5 wait
 *    behind every request already made on the handle (however long the queue), then close the
 *    serial link. close_device_handler for protocols 2 and 3 does not wait for the handle's
 *    requests, even one that runs long (an upgrade): it releases the handle and closes the CAN
 *    adapters, each waiting only for a CAN exchange in flight on it; for any other protocol it
 *    only releases the handle. On CAN and EtherCAT handles the requests made before
 *    the close still run afterwards (over the host's CAN callbacks they reach the bus; over an
 *    adapter the close has closed, they fail). What a handle held is freed when its last
 *    request has run; a data collector keeps it until data_collector_free (on a CAN handle its
 *    reads still go out after the close, on a serial handle they fail).
 *  - Threads. Every function may be called from any thread, also concurrently. A host callback
 *    that the library calls must not make a blocking call on the handle whose request called it.
 *    A CAN callback (CanTxCallback, CanRxCallback) must not make a blocking call on any CAN FD or
 *    CAN 2.0 handle: the bus it serves is busy with the request that called it. On a CAN FD handle
 *    such a call fails at once (the log says "CAN FD bus is in use by the calling thread"); a
 *    close of a CAN FD handle there releases it without waiting for its requests, which still run.
 *  - Slave ids 0 to 247 address a hand on its link. A call that needs the hand's per-slave entry
 *    (its hardware type or unit mode) fails for a larger id before anything is sent:
 *    velmo_get_motor_status, velmo_set_finger_position, the speed, current and position setters of
 *    one or six fingers, and every motion setter over a CAN 2.0 link. The calls that need no entry
 *    send a larger id as given, for a hand that answers to it: on Modbus RTU, CAN FD and register
 *    callback links velmo_set_finger_position_with_millis, velmo_set_finger_position_with_speed,
 *    velmo_set_finger_pwm and velmo_set_finger_pwms, and on a Modbus RTU handle the raw register
 *    reads velmo_read_holding_registers and velmo_read_input_registers (on any other handle
 *    these two fail at once and send nothing).
 *  - Six-finger arrays hold exactly six values in finger order: thumb, thumb auxiliary, index,
 *    middle, ring, pinky.
 */
#ifndef QZ_VELMO_SDK_H
#define QZ_VELMO_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Marks each exported function. A tab, not a blank, follows the macro's name here: the build's
 * export check reads "macro, blank, return type, name(" as a declaration. */
/* clang-format off */
#define QZ_VELMO_API	__attribute__((visibility("default")))
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================== */
/* Constants                                                                                 */
/* ======================================================================================== */

/* Link kinds (protocol codes), passed and returned as uint8_t. */
enum {
    VELMO_PROTOCOL_AUTO = 0,
    VELMO_PROTOCOL_MODBUS = 1,   /* Modbus RTU on an RS-485 serial port */
    VELMO_PROTOCOL_CAN = 2,      /* CAN 2.0 command protocol */
    VELMO_PROTOCOL_CANFD = 3,    /* Modbus requests carried in CAN FD frames */
    VELMO_PROTOCOL_ETHERCAT = 4, /* EtherCAT through the IgH master */
    VELMO_PROTOCOL_PROTOBUF = 5  /* protobuf-framed serial protocol (first generation) */
};

/* Hardware types as the C interface carries them (uint8_t). Other values handed in are taken as
 * VELMO_HARDWARE_TAVO2_BASIC. */
enum {
    VELMO_HARDWARE_TAVO1_PROTOBUF = 0,
    VELMO_HARDWARE_TAVO1_BASIC = 1,
    VELMO_HARDWARE_TAVO1_TOUCH = 2,
    VELMO_HARDWARE_TAVO1_ADVANCED = 3,
    VELMO_HARDWARE_TAVO1_ADVANCED_TOUCH = 4,
    VELMO_HARDWARE_TAVO2_BASIC = 10,
    VELMO_HARDWARE_TAVO2_TOUCH = 11,
    VELMO_HARDWARE_TAVO2_TOUCH_PRESSURE = 12,
    VELMO_HARDWARE_TAVO2_TOUCH_FORCE3D = 13,
    VELMO_HARDWARE_TAVO2_TOUCH_ARRAY_PRESSURE = 14
};

/* Size and side of a hand (sku_type). */
enum {
    VELMO_SKU_MEDIUM_RIGHT = 1,
    VELMO_SKU_MEDIUM_LEFT = 2,
    VELMO_SKU_SMALL_RIGHT = 3,
    VELMO_SKU_SMALL_LEFT = 4
};

/* Finger motors (the finger argument of the single-finger functions). */
enum {
    VELMO_FINGER_THUMB = 1,
    VELMO_FINGER_THUMB_AUX = 2,
    VELMO_FINGER_INDEX = 3,
    VELMO_FINGER_MIDDLE = 4,
    VELMO_FINGER_RING = 5,
    VELMO_FINGER_PINKY = 6,
    VELMO_FINGER_COUNT = 6 /* length of every six-finger array */
};

/* How finger values are given and returned. */
enum { VELMO_UNIT_MODE_NORMALIZED = 0, VELMO_UNIT_MODE_PHYSICAL = 1 };

/* Grip force level of a first-generation hand. */
enum { VELMO_FORCE_LEVEL_SMALL = 1, VELMO_FORCE_LEVEL_NORMAL = 2, VELMO_FORCE_LEVEL_FULL = 3 };

/* Tactile sensor kind of a hardware type (velmo_get_touch_sensor_type). */
enum {
    VELMO_TOUCH_SENSOR_NONE = 0,
    VELMO_TOUCH_SENSOR_CAPACITIVE = 1,
    VELMO_TOUCH_SENSOR_PRESSURE = 2,
    VELMO_TOUCH_SENSOR_FORCE3D = 3,
    VELMO_TOUCH_SENSOR_ARRAY_PRESSURE = 4
};

/* Tactile sensor vendor kind as the hand reports it (velmo_get_touch_vendor). Note that 3 and 4
 * are the other way round from the sensor kinds above. */
enum {
    VELMO_TOUCH_VENDOR_UNKNOWN = 0,
    VELMO_TOUCH_VENDOR_CAPACITIVE = 1,
    VELMO_TOUCH_VENDOR_PRESSURE = 2,
    VELMO_TOUCH_VENDOR_ARRAY_PRESSURE = 3,
    VELMO_TOUCH_VENDOR_FORCE3D = 4
};

/* Firmware-upgrade states, as the DfuStateCallback receives them. */
enum {
    VELMO_DFU_IDLE = 0,
    VELMO_DFU_STARTING = 1,
    VELMO_DFU_STARTED = 2,
    VELMO_DFU_TRANSFER = 3,
    VELMO_DFU_COMPLETED = 4,
    VELMO_DFU_ABORTED = 5
};

/* Firmware target of an EtherCAT download (ethercat_start_dfu). */
enum { VELMO_FOE_CONTROL = 0, VELMO_FOE_WRIST = 1 };

/* Log levels of init_logging: each writes its own level and every more severe one. */
enum {
    VELMO_LOG_LEVEL_ERROR = 0,
    VELMO_LOG_LEVEL_WARN = 1,
    VELMO_LOG_LEVEL_INFO = 2,
    VELMO_LOG_LEVEL_DEBUG = 3,
    VELMO_LOG_LEVEL_TRACE = 4
};

/* Stored action sequences (gestures). Custom gestures 1 to 21 are the ids 10 to 30, see
 * VELMO_ACTION_CUSTOM_GESTURE; custom gestures 22 to 24 take the ids 7 to 9. */
enum {
    VELMO_ACTION_DEFAULT_GESTURE_OPEN = 1,
    VELMO_ACTION_DEFAULT_GESTURE_FIST = 2,
    VELMO_ACTION_DEFAULT_GESTURE_PINCH_TWO = 3,
    VELMO_ACTION_DEFAULT_GESTURE_PINCH_THREE = 4,
    VELMO_ACTION_DEFAULT_GESTURE_PINCH_SIDE = 5,
    VELMO_ACTION_DEFAULT_GESTURE_POINT = 6,
    VELMO_ACTION_CUSTOM_GESTURE_22 = 7,
    VELMO_ACTION_CUSTOM_GESTURE_23 = 8,
    VELMO_ACTION_CUSTOM_GESTURE_24 = 9
};
/* Id of custom gesture n, for n from 1 to 21. */
#define VELMO_ACTION_CUSTOM_GESTURE(n) ((uint8_t)((n) + 9))

/* Row layouts of velmo_set_action_sequence: values per row and most rows per sequence. */
enum {
    VELMO_ACTION_LAYOUT_TAVO1 = 0, /* hardware types below 3 */
    VELMO_ACTION_TAVO1_ROW_VALUES = 20,
    VELMO_ACTION_TAVO1_MAX_ROWS = 8,
    VELMO_ACTION_LAYOUT_TAVO2 = 1, /* hardware type 3 and above (any non-zero layout flag) */
    VELMO_ACTION_TAVO2_ROW_VALUES = 27,
    VELMO_ACTION_TAVO2_MAX_ROWS = 32
};

/* Room a CanRxCallback gets for one received payload. */
enum { VELMO_CAN_RX_BUFFER_SIZE = 512 };

/* ======================================================================================== */
/* Opaque handles                                                                            */
/* ======================================================================================== */

/* One open link to one or more hands; made by the open and init functions, released by exactly
 * one of modbus_close, protobuf_close or close_device_handler. */
typedef struct DeviceHandler DeviceHandler;

/* A background sampler of one hand (data_collector_new_*), released by data_collector_free. */
typedef struct DataCollector DataCollector;

/* Sample buffers that collectors fill and the host drains, each released by its *_free. */
typedef struct MotorBuffer MotorBuffer;
typedef struct TouchBuffer TouchBuffer;
typedef struct PressureSummaryBuffer PressureSummaryBuffer;
typedef struct PressureDetailedBuffer PressureDetailedBuffer;
typedef struct ArrayPressureTouchBuffer ArrayPressureTouchBuffer;

/* ======================================================================================== */
/* Records                                                                                   */
/* ======================================================================================== */

/* Motor status of the six fingers, finger order (42 bytes). */
typedef struct CMotorStatusData {
    uint16_t positions[6];
    int16_t speeds[6];
    int16_t currents[6];
    uint8_t states[6]; /* 0 to 3, or 255 where the hand reported a value outside that range */
} CMotorStatusData;

/* Device information of a hand (velmo_get_device_info, released by free_device_info). */
typedef struct CDeviceInfo {
    uint8_t sku_type;       /* VELMO_SKU_* */
    uint8_t hand_type;      /* 1 right hand, 0 left hand */
    uint8_t hardware_type;  /* VELMO_HARDWARE_* */
    char* serial_number;    /* owned by the record */
    char* firmware_version; /* owned by the record */
    char* hardware_version; /* owned by the record; "" when the hand reports none */
} CDeviceInfo;

/* Result of a serial probe (auto_detect_*, released by free_device_config). */
typedef struct CDeviceConfig {
    uint8_t protocol;  /* VELMO_PROTOCOL_MODBUS or VELMO_PROTOCOL_PROTOBUF */
    char* port_name;   /* owned by the record */
    uint32_t baudrate; /* bit/s */
    uint8_t slave_id;
} CDeviceConfig;

/* One hand found by velmo_auto_detect; can be handed back to init_from_detected unchanged. */
typedef struct CDetectedDevice {
    uint8_t protocol; /* VELMO_PROTOCOL_MODBUS, _CAN, _CANFD or _PROTOBUF */
    char* port_name;  /* serial device, SocketCAN interface or "morvane:<channel>" */
    uint8_t slave_id;
    uint32_t baudrate;      /* bit/s: serial rate, or CAN (arbitration) rate */
    uint32_t data_baudrate; /* bit/s: CAN FD data rate, 0 when the link has none */
    uint8_t hardware_type;  /* VELMO_HARDWARE_*; 0 also stands for unknown */
    uint8_t sku_type;       /* VELMO_SKU_*; 1 when unknown */
    char* serial_number;    /* NULL when unknown */
    char* firmware_version; /* NULL when unknown */
} CDetectedDevice;

/* List of detected hands (released by free_detected_device_list). */
typedef struct CDetectedDeviceList {
    CDetectedDevice* devices; /* count records; NULL when count is 0 */
    size_t count;
} CDetectedDeviceList;

/* One SocketCAN interface. */
typedef struct CSocketCanDeviceInfo {
    char* name;             /* interface name, for example "can0" */
    uint8_t supports_canfd; /* 1 when CAN FD frames fit the interface's MTU */
    uint8_t is_up;          /* 1 when the interface is up */
} CSocketCanDeviceInfo;

/* List of SocketCAN interfaces (released by free_socketcan_device_list). */
typedef struct CSocketCanDeviceList {
    CSocketCanDeviceInfo* devices; /* count entries; NULL when count is 0 */
    size_t count;
} CSocketCanDeviceList;

/* One ZQWL USB-CAN adapter. */
typedef struct CZqwlDeviceInfo {
    uint16_t model;         /* the USB product id */
    char* port_name;        /* serial device path of the adapter */
    uint16_t vendor_id;     /* 0x3562 */
    uint16_t product_id;    /* 0x0100 to 0x0105 */
    uint8_t supports_canfd; /* 1 when the model speaks CAN FD */
    uint8_t channel_count;  /* CAN channels of the model */
} CZqwlDeviceInfo;

/* List of ZQWL adapters (released by free_zqwl_device_list). */
typedef struct CZqwlDeviceList {
    CZqwlDeviceInfo* devices; /* count entries; NULL when count is 0 */
    size_t count;
} CZqwlDeviceList;

/* One finger's capacitive touch status (36 bytes). Points a finger lacks are 0. */
typedef struct CTouchFingerItem {
    uint16_t normal_force[3];
    uint16_t tangential_force[3];
    uint16_t tangential_direction[3];
    uint32_t proximity[3];
    uint16_t status;
} CTouchFingerItem;

/* Capacitive touch status of the five fingers: thumb, index, middle, ring, pinky. */
typedef struct CTouchFingerData {
    CTouchFingerItem items[5];
} CTouchFingerData;

/* Capacitive raw channel values; entries after a finger's last channel are 0. */
typedef struct CTouchRawData {
    uint32_t thumb[7];
    uint32_t index[11];
    uint32_t middle[11];
    uint32_t ring[11];
    uint32_t pinky[7];
} CTouchRawData;

/* One force-3D point: the two bytes of its first register and its second register. */
typedef struct CForce3dPoint {
    uint8_t high;
    uint8_t low;
    uint16_t value;
} CForce3dPoint;

/* Force-3D summary: one point per summary entry. */
typedef struct CForce3dTouchSummary {
    CForce3dPoint fingers[4];
} CForce3dTouchSummary;

/* One finger's force-3D points; count of them meaningful, the rest 0. */
typedef struct CForce3dFingerArray {
    CForce3dPoint points[31];
    uint16_t count;
} CForce3dFingerArray;

/* One array-pressure sample (56 bytes); count values meaningful, the rest 0. */
typedef struct CArrayPressureTouchData {
    uint16_t status;
    uint8_t flag; /* 1 when the sensor's second status word is 1 */
    uint16_t values[25];
    uint16_t count;
} CArrayPressureTouchData;

/* One finger's or the palm's detailed pressure values (94 bytes), as the pressure detailed
 * buffer hands them out. */
typedef struct PressureDetailedItem {
    uint8_t count; /* meaningful values: 9 for a finger, 46 for the palm */
    uint8_t reserved;
    uint16_t values[46];
} PressureDetailedItem;

/* LED state (velmo_get_led_info, released by free_led_info). */
typedef struct CLedInfo {
    uint8_t color; /* 0 to 7 */
    uint8_t mode;  /* 0 to 6 */
} CLedInfo;

/* Button event (velmo_get_button_event, released by free_button_event). */
typedef struct CButtonEvent {
    uint32_t timestamp;   /* as the hand reports it over a protobuf link; 0 otherwise */
    uint32_t reserved;    /* always 0 */
    uint8_t press_status; /* 0 no press, 1 or 2 the press kinds */
} CButtonEvent;

/* Turbo parameters (velmo_get_turbo_config, released by free_turbo_config). */
typedef struct CTurboConfig {
    uint16_t interval;
    uint16_t duration;
} CTurboConfig;

/* ======================================================================================== */
/* Host callbacks                                                                            */
/* ======================================================================================== */
/* An int result of 0 means success, any other value failure. Callbacks may be called on threads
 * the host did not create, and concurrently. */

/* Waits for the reply the library awaits: expected_can_id is the id awaited (0: any); flag says
 * how much one call returns. Each call writes an id to out_can_id, data to out_data (room for
 * VELMO_CAN_RX_BUFFER_SIZE bytes) and their number to out_len, and returns 0; any other return is
 * a failure of the bus. Returning 0 with a length of 0 means nothing arrived.
 * flag 1: one reply frame is awaited (every CAN FD exchange, CAN 2.0 parameter reads and writes
 * and commands, the upgrade): return one frame, its id and its data.
 * flag 0: a CAN 2.0 reply that is a run of frames (multi-frame reads: the serial number and the
 * firmware version of the device information; touch reads): return the whole run in one call,
 * the frames' 8 data bytes concatenated in arrival order, out_len their total, out_can_id the id
 * of the first. A run of a multi-frame read (command 11 in bits 3 to 6 of the id) ends with the
 * frame whose second byte has bit 7 set; a run of a touch read (command 13) once as many frames
 * are in as the high nibble of their first byte gives (a frame with either nibble 0 stands
 * alone). A run cut short by silence is returned as far as it came. A callback that returns one
 * frame per call here cuts the reply to its first frame and leaves the others to be taken as the
 * answers to the next requests.
 * Pass each frame on once. The library takes the first frame that fits the request in hand as
 * its reply and cannot tell a second copy of that reply from the answer to the next request
 * without waiting on this callback; a host whose bus may deliver a frame twice drops the copy
 * itself (for example: after passing on a reply under an identifier, it drops further frames
 * under that identifier until the next frame is sent under it).
 * In a CAN FD exchange expected_can_id is the request's identifier, slave_id << 16 |
 * master_id << 8 | request length. The reply carries the same slave and master bytes but its own
 * length in the low byte, so it is recognised by bits 8 to 23 alone: a callback that passes on
 * only frames whose identifier equals expected_can_id drops every CAN FD reply. */
typedef int (*CanRxCallback)(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag,
                             uint32_t* out_can_id, uint8_t* out_data, size_t* out_len);

/* Sends one CAN frame with identifier can_id and len payload bytes. */
typedef int (*CanTxCallback)(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len);

/* Reads count registers from address into out_values. */
typedef int (*ModbusReadRegistersCallback)(uint8_t slave_id, uint16_t address, uint16_t* out_values,
                                           uint16_t count);

/* Writes count registers from address. */
typedef int (*ModbusWriteRegistersCallback)(uint8_t slave_id, uint16_t address,
                                            const uint16_t* values, uint16_t count);

/* Delivers the raw Modbus RTU response of an accepted request: status 0 when a response was
 * received (response and length are then read), any other value when the operation failed. */
typedef void (*ModbusOperationComplete)(const uint8_t* response, int32_t length, int32_t status,
                                        void* context);

/* Sends one whole Modbus RTU request frame (CRC included). Return 0 to accept it, and then call
 * complete(..., context) exactly once, from any thread, also before returning; any other return
 * value refuses it, and complete must not be called. The library sets no deadline. */
typedef int32_t (*ModbusOperationCallback)(const uint8_t* request, uint32_t length,
                                           ModbusOperationComplete complete, void* context);

/* Firmware-upgrade observers: state is a VELMO_DFU_* value, progress the fraction sent (0 to 1).
 * They must not call start_dfu, stop_dfu or their own setter. */
typedef void (*DfuStateCallback)(uint8_t slave_id, uint8_t state);
typedef void (*DfuProgressCallback)(uint8_t slave_id, float progress);

/* ======================================================================================== */
/* Logging                                                                                   */
/* ======================================================================================== */
/* Until one of these is called nothing is logged. The first call sets logging up for the
 * process (console; with file output also "logs/tavo2_<local time>.log"); later calls change
 * nothing but write the banner again. level is a VELMO_LOG_LEVEL_* value. Each line goes to
 * standard output as "<UTC time>[LEVEL] text" (the level coloured). Which failed opens and
 * set-ups say why, and at which level, is in the general rules (some say nothing); why a single
 * getter or setter failed may be told at debug level only. */

QZ_VELMO_API void init_logging(uint8_t level);
QZ_VELMO_API void init_logging_with_options(uint8_t level, bool file_output);

/* ======================================================================================== */
/* Opening and closing a link                                                                */
/* ======================================================================================== */
/* The init functions do no I/O on the link (an EtherCAT context opens its master, and none of
 * them sets up SDO access: that is ethercat_setup_sdo, which may block for long). id is the
 * CAN FD master id for VELMO_PROTOCOL_CANFD and the master index for VELMO_PROTOCOL_ETHERCAT.
 * Modbus and protobuf links have their own open functions; init with those protocols gives
 * NULL. Rates are in bit/s. Every handle must be closed once; after that it must not be used.
 * Error result: NULL, or nothing for the close functions. */

QZ_VELMO_API DeviceHandler* init_device_handler(uint8_t protocol, uint8_t id);
QZ_VELMO_API DeviceHandler* init_device_handler_can(uint8_t protocol, uint8_t id,
                                                    uint32_t arb_baudrate, uint32_t data_baudrate);
QZ_VELMO_API DeviceHandler* init_device_handler_can_with_hw_type(uint8_t protocol, uint8_t id,
                                                                 uint8_t slave_id,
                                                                 uint32_t arb_baudrate,
                                                                 uint32_t data_baudrate,
                                                                 uint8_t hardware_type);
QZ_VELMO_API DeviceHandler* init_device_handler_with_hw_type(uint8_t protocol, uint8_t id,
                                                             uint8_t slave_id,
                                                             uint8_t hardware_type);

/* Opens port for Modbus RTU at baudrate (blocking). */
QZ_VELMO_API DeviceHandler* modbus_open(const char* port, uint32_t baudrate);
/* Closes the link and releases the handle, after the requests already queued on it. Once it has
 * returned nothing of the handle reaches the host's Modbus callbacks or the line: the reads of a
 * data collector still holding it fail (its error count shows them) and buffer nothing. */
QZ_VELMO_API void modbus_close(DeviceHandler* handle);

/* Opens port for the protobuf serial protocol (blocking); baudrate 0 means 115200. */
QZ_VELMO_API DeviceHandler* protobuf_open(const char* port, uint8_t slave_id, uint32_t baudrate);
/* As modbus_close. */
QZ_VELMO_API void protobuf_close(DeviceHandler* handle);

/* Releases any handle; protocol says what it is. For CAN and CAN FD it also closes every CAN
 * adapter; for Modbus and protobuf it closes the link like modbus_close. */
QZ_VELMO_API void close_device_handler(DeviceHandler* handle, uint8_t protocol);

/* How long a serial close waits. modbus_close, protobuf_close and close_device_handler for
 * protocols 1 and 5 return only once every request queued on the handle before them has ended.
 * So such a close called from inside a host callback of a request on the same handle never
 * returns: the close waits for that request, which waits for the callback. Every queued setter
 * runs to its end, and on a hand that does not answer it takes its whole timeouts, which are
 * fixed: over Modbus RTU 0.1 s for a motion command (one 100 ms attempt), 0.2 s for most
 * settings (two attempts), 0.6 s for velmo_set_finger_unit_mode (it reads the mode back after a
 * failed write); over the protobuf link a command only writes its frame, but a one-finger
 * position that reads the status first takes about 0.45 s. A host thread queues up to
 * VELMO_MAX_QUEUED_COMMANDS setters (default 1,024) on a handle before it waits for room, so a
 * close behind a full queue for a silent hand waits about 1.7 minutes for motion commands, 3.4
 * minutes for settings and up to about 10 minutes (setters queued from host callbacks go past
 * that bound). */

/* ======================================================================================== */
/* Discovery                                                                                 */
/* ======================================================================================== */

/* Probe one serial port (or, with port NULL, every USB serial adapter) for a hand and return how
 * to open it; quick limits the search. Blocking, possibly for a long time. Error result: NULL.
 * The record is released with free_device_config. */
QZ_VELMO_API CDeviceConfig* auto_detect_device(const char* port, bool quick);
QZ_VELMO_API CDeviceConfig* auto_detect_modbus_tavo1(const char* port, bool quick);
QZ_VELMO_API CDeviceConfig* auto_detect_modbus_tavo2(const char* port, bool quick);
QZ_VELMO_API void free_device_config(CDeviceConfig* config);

/* Writes the USB serial adapters found to the log. */
QZ_VELMO_API void list_available_ports(void);

/* Finds hands on every link (protocol 0) or on one link kind; port NULL means no restriction;
 * scan_all goes on after the first link kind that found hands. Blocking, possibly for many
 * seconds. Never NULL: failures only shorten the list. Released by free_detected_device_list.
 * A scan of CAN links takes over the process's CAN back end: it opens, registers and closes
 * each adapter it probes, so the host's open adapters of the kinds it scans are closed when it
 * returns (reopen them, or open a found hand with init_from_detected). */
QZ_VELMO_API CDetectedDeviceList* velmo_auto_detect(bool scan_all, const char* port,
                                                    uint8_t protocol);
QZ_VELMO_API void free_detected_device_list(CDetectedDeviceList* list);

/* Opens the link one detected record describes (the record stays the host's). For CAN links the
 * adapter becomes the active CAN back end. Error result: NULL. Close with close_device_handler. */
QZ_VELMO_API DeviceHandler* init_from_detected(const CDetectedDevice* device);

/* Asks each candidate id (count ids; NULL or 0 ids: 1 and 2) over the active CAN 2.0 link and
 * returns the first that answered; 0 when none did (and when the hand at id 0 answered).
 * timeout_ms bounds each CAN FD probe; a CAN 2.0 probe, which every probe of this function is,
 * always runs to its end, 0 included: it lasts the link's own wait for a parameter-read reply
 * (two reads of up to 100 ms on SocketCAN and of up to 10 ms on the ZQWL adapter, eight of up
 * to 10 ms on the USB adapter; over the host's callbacks one call of the receive callback). */
QZ_VELMO_API uint8_t scan_can_devices(const uint8_t* ids, size_t count, uint64_t timeout_ms);

/* ======================================================================================== */
/* CAN adapters                                                                              */
/* ======================================================================================== */
/* The adapter opened last carries every CAN frame of every handle; with none open the host's
 * CAN callbacks do. These run on the calling thread. init_* return 0 or -1. */

/* Never NULL; a failed listing is an empty list. Released by free_socketcan_device_list. */
QZ_VELMO_API CSocketCanDeviceList* list_socketcan_devices(void);
QZ_VELMO_API void free_socketcan_device_list(CSocketCanDeviceList* list);
/* True when iface names a CAN interface. */
QZ_VELMO_API bool is_socketcan_available(const char* iface);
/* iface NULL: $VELMO_SOCKETCAN_IFACE, else "can0". */
QZ_VELMO_API int32_t init_socketcan_can(const char* iface);
QZ_VELMO_API int32_t init_socketcan_canfd(const char* iface);
/* Waits for the CAN exchange in flight, then closes; nothing open is no error. */
QZ_VELMO_API void close_socketcan(void);

/* Never NULL; a failed listing is an empty list. Released by free_zqwl_device_list. */
QZ_VELMO_API CZqwlDeviceList* list_zqwl_devices(void);
QZ_VELMO_API void free_zqwl_device_list(CZqwlDeviceList* list);
/* Opens the ZQWL adapter on serial port port; rates in bit/s. */
QZ_VELMO_API int32_t init_zqwl_can(const char* port, uint32_t baudrate);
QZ_VELMO_API int32_t init_zqwl_canfd(const char* port, uint32_t arb_baudrate,
                                     uint32_t data_baudrate);
QZ_VELMO_API void close_zqwl(void);

/* ======================================================================================== */
/* Host callbacks                                                                            */
/* ======================================================================================== */
/* Each stores one callback for the whole process; NULL removes it. The setters of the register
 * and upgrade callbacks wait until calls in progress through their slot have returned.
 * While set, the Modbus callbacks come before a handle's own link: a Modbus RTU handle
 * (modbus_open) reads registers through the read-holding or read-input callback, else the
 * operation callback, and writes them through the write callback, else the operation callback;
 * a CAN FD handle writes through them too but reads over CAN FD. The raw register reads and the
 * searches' probes stay on the serial port. */

QZ_VELMO_API void set_can_rx_callback(CanRxCallback callback);
QZ_VELMO_API void set_can_tx_callback(CanTxCallback callback);
QZ_VELMO_API void set_modbus_operation_callback(ModbusOperationCallback callback);
QZ_VELMO_API void set_modbus_read_holding_callback(ModbusReadRegistersCallback callback);
QZ_VELMO_API void set_modbus_read_input_callback(ModbusReadRegistersCallback callback);
QZ_VELMO_API void set_modbus_write_callback(ModbusWriteRegistersCallback callback);
QZ_VELMO_API void set_dfu_state_callback(DfuStateCallback callback);
QZ_VELMO_API void set_dfu_progress_callback(DfuProgressCallback callback);

/* ======================================================================================== */
/* EtherCAT                                                                                  */
/* ======================================================================================== */
/* On a handle made with init_device_handler(VELMO_PROTOCOL_ETHERCAT, master index). Order: reserve
 * the master, set up SDO access per slave, start the loop, work, stop the loop. Each blocks; the
 * host learns no outcome (see the log). */

QZ_VELMO_API void ethercat_reserve_master(DeviceHandler* handle);
/* Prepares SDO access to one slave: asks it into PREOP (not while this handle's loop runs), waits
 * for the master to have read the slave's dictionary and takes objects 0x8000 and 0x8010 from
 * it. It holds the handle's lock throughout: every other call on the handle, and its data
 * collectors, wait for it. On a real master it may block up to about 80 s: 20 s for the master
 * to list the dictionary (it does so some seconds after the slave reaches PREOP), then 60 s for
 * it to describe those objects, plus the look at the dictionary in progress then; each request
 * to the master waits at most 10 s, and one left unanswered ends the set-up. A dictionary the
 * master has already read takes well under a second, a few seconds more when the last object
 * ends in subindices the slave leaves out (the README's "EtherCAT" says how long). */
QZ_VELMO_API void ethercat_setup_sdo(DeviceHandler* handle, uint16_t slave_position);
/* Starts the cyclic process-data loop for slave_count slaves on its own thread and returns at
 * once; assign_activate 0 means no distributed clocks; sync0_cycle_time (ns) is also the loop
 * period. Refused for a period of 0, a position above 247 or while this handle's loop runs (each
 * with an error line), and for a slave_count above 248 (no line; the array is then not read).
 * The loop stops with ethercat_stop_loop, or when the handle's last holder lets go: the close,
 * unless a request made before it is still running or a data collector still holds the handle
 * (then that request's end, or data_collector_free). */
QZ_VELMO_API void ethercat_start_loop(DeviceHandler* handle, const uint16_t* slave_positions,
                                      int slave_count, uint16_t assign_activate,
                                      uint32_t sync0_cycle_time, int32_t sync0_shift_time,
                                      uint32_t sync1_cycle_time, int32_t sync1_shift_time);
/* Stops the loop: deactivates the master, then waits for the loop thread to end (at most one
 * cycle). */
QZ_VELMO_API void ethercat_stop_loop(DeviceHandler* handle);
/* Downloads a firmware file to one slave over FoE; foe_type is a VELMO_FOE_* value. */
QZ_VELMO_API void ethercat_start_dfu(DeviceHandler* handle, uint16_t slave_position,
                                     uint8_t foe_type, const char* file_path);

/* ======================================================================================== */
/* Device information and system settings                                                    */
/* ======================================================================================== */

/* Error result NULL; released by free_device_info, which skips a string the host set to NULL. */
QZ_VELMO_API CDeviceInfo* velmo_get_device_info(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void free_device_info(CDeviceInfo* info);

/* Facts the handle holds about its link (no I/O). The protocol is VELMO_PROTOCOL_MODBUS for a
 * NULL handle. The port name is a new string the host releases with free(); NULL when the link
 * has none. Rates are in bit/s. velmo_get_baudrate is the serial rate of a Modbus or protobuf
 * handle, 0 on the others. The two CAN rates are those the handle was given by
 * init_device_handler_can*, as given, on a CAN 2.0 or CAN FD handle (a CAN 2.0 handle given
 * 1000000 and 5000000 reports both, though its link has no data phase); a handle made without
 * rates (init_device_handler, init_device_handler_with_hw_type, init_from_detected, whatever
 * adapter it uses) reports 0 for both, and so do all other handles. They tell what the host
 * gave, not the rates the adapter runs at. */
QZ_VELMO_API uint8_t velmo_get_protocol_type(DeviceHandler* handle);
QZ_VELMO_API char* velmo_get_port_name(DeviceHandler* handle);
QZ_VELMO_API uint32_t velmo_get_baudrate(DeviceHandler* handle);
QZ_VELMO_API uint32_t velmo_get_can_arb_baudrate(DeviceHandler* handle);
QZ_VELMO_API uint32_t velmo_get_can_data_baudrate(DeviceHandler* handle);

/* The RS-485 rate the hand uses, in bit/s (0 on error); a rate outside the rate table is not
 * set (nothing is sent). */
QZ_VELMO_API uint32_t velmo_get_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id,
                                           uint32_t baudrate);
/* The CAN FD data rate the hand uses, in kbit/s (0 on error); a rate outside the rate table is
 * not set (nothing is sent). */
QZ_VELMO_API uint16_t velmo_get_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id, uint32_t kbps);
/* Gives the hand a new slave id. Over Modbus RTU and CAN FD the new id is 1 to 247, over the
 * protobuf link 10 to 247; another sends nothing. Over CAN 2.0 any new id is sent as given, but
 * only to a hand whose current id is at most 14 (slave_id 15 sends nothing). A CAN 2.0
 * identifier carries four bits of the id, so a hand given an id above 15 cannot then be
 * addressed over CAN 2.0 by this library; its other links still reach it. */
QZ_VELMO_API void velmo_set_slave_id(DeviceHandler* handle, uint8_t slave_id, uint8_t new_slave_id);
/* VELMO_TOUCH_VENDOR_* of the hand; 0 on error. */
QZ_VELMO_API uint8_t velmo_get_touch_vendor(DeviceHandler* handle, uint8_t slave_id);
/* Tells the library which hardware type a slave has (no I/O); it decides the registers and
 * sensor kinds used from then on. Unknown values are taken as VELMO_HARDWARE_TAVO2_BASIC. */
QZ_VELMO_API void velmo_set_hardware_type(DeviceHandler* handle, uint8_t slave_id,
                                          uint8_t hardware_type);
/* Returns the supply voltage in millivolts (first-generation hands); 0 on error. */
QZ_VELMO_API uint16_t velmo_get_voltage(DeviceHandler* handle, uint8_t slave_id);
/* Restores the hand's default settings, respectively its default gestures. */
QZ_VELMO_API void velmo_reset_default_settings(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_reset_default_gesture(DeviceHandler* handle, uint8_t slave_id);

/* Raw register reads, one attempt of 100 ms: count values (1 to 125) into out (room for count).
 * 0 on success, -1 on failure (out untouched). They serve a Modbus RTU handle only (modbus_open,
 * or init_from_detected with a Modbus record), straight through its serial port: the host's
 * register and operation callbacks are not used, and on any other handle (CAN FD, CAN 2.0,
 * protobuf, EtherCAT) they fail at once, send nothing and log nothing. */
QZ_VELMO_API int32_t velmo_read_holding_registers(DeviceHandler* handle, uint8_t slave_id,
                                                  uint16_t address, uint16_t count, uint16_t* out);
QZ_VELMO_API int32_t velmo_read_input_registers(DeviceHandler* handle, uint8_t slave_id,
                                                uint16_t address, uint16_t count, uint16_t* out);

/* ======================================================================================== */
/* Hardware-type predicates                                                                  */
/* ======================================================================================== */
/* Pure functions of a hardware type (VELMO_HARDWARE_*); any thread, any time. The device_info_
 * forms read info->hardware_type and give false for NULL. */

QZ_VELMO_API uint8_t velmo_get_touch_sensor_type(uint8_t hardware_type);
QZ_VELMO_API bool velmo_is_touch_device(uint8_t hardware_type);
QZ_VELMO_API bool velmo_uses_tavo1_motor_api(uint8_t hardware_type);
QZ_VELMO_API bool velmo_uses_tavo1_touch_api(uint8_t hardware_type);
QZ_VELMO_API bool velmo_uses_tavo2_touch_api(uint8_t hardware_type);
QZ_VELMO_API bool velmo_uses_pressure_touch_api(int32_t hardware_type);
QZ_VELMO_API bool device_info_is_touch(const CDeviceInfo* info);
QZ_VELMO_API bool device_info_uses_tavo1_motor_api(const CDeviceInfo* info);
QZ_VELMO_API bool device_info_uses_tavo1_touch_api(const CDeviceInfo* info);
QZ_VELMO_API bool device_info_uses_tavo2_motor_api(const CDeviceInfo* info);
QZ_VELMO_API bool device_info_uses_tavo2_touch_api(const CDeviceInfo* info);

/* ======================================================================================== */
/* Motion                                                                                    */
/* ======================================================================================== */
/* Setters: they return at once and never report an outcome. finger is a VELMO_FINGER_* value.
 * The array forms need exactly VELMO_FINGER_COUNT values (count 6) and do nothing otherwise.
 *
 * Ranges (normalized unit mode): positions 0 to 1000; speeds, currents and PWM -1000 to 1000;
 * the motor status reports them on the same scale. "Divided" below: limited to the range
 * (positions and durations to at most 1000), then divided by 10 toward zero, so 11 reads back
 * as 10, 999 as 990 and -15 as -10. "First generation": hardware types 0 to 2. Which commands
 * divide, by unit mode (velmo_set_finger_unit_mode) and link:
 *  - Divided in normalized mode only; in physical mode limited, not divided:
 *    over CAN 2.0, the value of every one-finger and six-finger position, speed, current and
 *    PWM command and the position of _with_millis (in physical mode each CAN value must fit
 *    one byte, 0 to 255 or -128 to 127, and is cut to the nearest that does); on a Modbus RTU
 *    handle, for a first-generation hand, velmo_set_finger_position, _speed and _current and
 *    velmo_set_finger_positions (the combined commands send it the positions alone).
 *  - Divided whatever the unit mode: velmo_set_finger_positions to a second-generation hand
 *    over Modbus RTU, CAN FD or the register callbacks (one byte per position); over CAN 2.0
 *    the positions and the durations of velmo_set_finger_positions_and_durations and the
 *    duration of _with_millis (units of 10 ms, at most 1000 ms); over the protobuf link every
 *    position, speed and current.
 *  - Never divided, sent in 16 bits as given (not limited either): every command over
 *    EtherCAT; over Modbus RTU, CAN FD and the register callbacks _with_millis, _with_speed,
 *    velmo_set_finger_pwm, velmo_set_finger_speeds, _currents and _pwms on every hand, the
 *    one-finger position (sent with a 1000 ms move), speed and current and the combined
 *    commands on a second-generation hand. A first-generation hand over CAN FD gets its
 *    one-finger position, speed or current and its six positions limited, not divided.
 */

/* position 0 to 1000; the full value on a second-generation hand (sent with a 1000 ms move). */
QZ_VELMO_API void velmo_set_finger_position(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                            uint16_t position);
QZ_VELMO_API void velmo_set_finger_position_with_millis(DeviceHandler* handle, uint8_t slave_id,
                                                        uint8_t finger, uint16_t position,
                                                        uint16_t millis);
QZ_VELMO_API void velmo_set_finger_position_with_speed(DeviceHandler* handle, uint8_t slave_id,
                                                       uint8_t finger, uint16_t position,
                                                       uint16_t speed);
/* speed, current and pwm -1000 to 1000. */
QZ_VELMO_API void velmo_set_finger_speed(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                         int16_t speed);
QZ_VELMO_API void velmo_set_finger_current(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                           int16_t current);
QZ_VELMO_API void velmo_set_finger_pwm(DeviceHandler* handle, uint8_t slave_id, uint8_t finger,
                                       int16_t pwm);
/* Six positions 0 to 1000; on a second-generation hand over Modbus RTU, CAN FD or the register
 * callbacks one byte each, divided by 10 in either unit mode (11 reads back as 10). */
QZ_VELMO_API void velmo_set_finger_positions(DeviceHandler* handle, uint8_t slave_id,
                                             const uint16_t* positions, size_t count);
/* Six values each, -1000 to 1000. */
QZ_VELMO_API void velmo_set_finger_speeds(DeviceHandler* handle, uint8_t slave_id,
                                          const int16_t* speeds, size_t count);
QZ_VELMO_API void velmo_set_finger_currents(DeviceHandler* handle, uint8_t slave_id,
                                            const int16_t* currents, size_t count);
QZ_VELMO_API void velmo_set_finger_pwms(DeviceHandler* handle, uint8_t slave_id,
                                        const int16_t* pwms, size_t count);
/* Both arrays hold count (6) values: positions 0 to 1000 and speeds or durations (ms), the full
 * values except over CAN 2.0, where positions and durations are divided by 10 in either unit mode
 * (speeds have no CAN 2.0 command). A first-generation hand gets the positions alone. */
QZ_VELMO_API void velmo_set_finger_positions_and_speeds(DeviceHandler* handle, uint8_t slave_id,
                                                        const uint16_t* positions,
                                                        const uint16_t* speeds, size_t count);
QZ_VELMO_API void velmo_set_finger_positions_and_durations(DeviceHandler* handle, uint8_t slave_id,
                                                           const uint16_t* positions,
                                                           const uint16_t* durations, size_t count);

/* Motor status of the six fingers; NULL on error. Released by free_motor_status_data. */
QZ_VELMO_API CMotorStatusData* velmo_get_motor_status(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void free_motor_status_data(CMotorStatusData* data);

/* ======================================================================================== */
/* Motor configuration                                                                       */
/* ======================================================================================== */
/* Getters block and return 0 on error; setters return at once. */

QZ_VELMO_API uint16_t velmo_get_finger_min_position(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger);
QZ_VELMO_API uint16_t velmo_get_finger_max_position(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger);
QZ_VELMO_API uint16_t velmo_get_finger_max_speed(DeviceHandler* handle, uint8_t slave_id,
                                                 uint8_t finger);
QZ_VELMO_API uint16_t velmo_get_finger_max_current(DeviceHandler* handle, uint8_t slave_id,
                                                   uint8_t finger);
QZ_VELMO_API uint16_t velmo_get_finger_protected_current(DeviceHandler* handle, uint8_t slave_id,
                                                         uint8_t finger);
QZ_VELMO_API void velmo_set_finger_min_position(DeviceHandler* handle, uint8_t slave_id,
                                                uint8_t finger, uint16_t value);
QZ_VELMO_API void velmo_set_finger_max_position(DeviceHandler* handle, uint8_t slave_id,
                                                uint8_t finger, uint16_t value);
QZ_VELMO_API void velmo_set_finger_max_speed(DeviceHandler* handle, uint8_t slave_id,
                                             uint8_t finger, uint16_t value);
QZ_VELMO_API void velmo_set_finger_max_current(DeviceHandler* handle, uint8_t slave_id,
                                               uint8_t finger, uint16_t value);
QZ_VELMO_API void velmo_set_finger_protected_current(DeviceHandler* handle, uint8_t slave_id,
                                                     uint8_t finger, uint16_t value);

/* VELMO_UNIT_MODE_* */
QZ_VELMO_API uint8_t velmo_get_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id, uint8_t mode);
QZ_VELMO_API uint16_t velmo_get_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id,
                                                   uint16_t current);
/* VELMO_FORCE_LEVEL_* (first-generation hands). */
QZ_VELMO_API uint8_t velmo_get_force_level(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_force_level(DeviceHandler* handle, uint8_t slave_id, uint8_t level);

QZ_VELMO_API bool velmo_get_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id,
                                               bool enabled);
/* NULL on error; released by free_turbo_config. */
QZ_VELMO_API CTurboConfig* velmo_get_turbo_config(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_turbo_config(DeviceHandler* handle, uint8_t slave_id, uint16_t interval,
                                         uint16_t duration);
QZ_VELMO_API void free_turbo_config(CTurboConfig* config);

QZ_VELMO_API bool velmo_get_auto_calibration(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void velmo_set_auto_calibration(DeviceHandler* handle, uint8_t slave_id, bool enabled);
/* Runs the position calibration of the fingers. */
QZ_VELMO_API void velmo_send_calibrate_position(DeviceHandler* handle, uint8_t slave_id);

/* ======================================================================================== */
/* Peripherals                                                                               */
/* ======================================================================================== */

QZ_VELMO_API bool get_led_enabled(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void set_led_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled);
QZ_VELMO_API bool get_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void set_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled);
QZ_VELMO_API bool get_vibration_enabled(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void set_vibration_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled);

/* NULL on error; released by free_led_info, respectively free_button_event. */
QZ_VELMO_API CLedInfo* velmo_get_led_info(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void free_led_info(CLedInfo* info);
QZ_VELMO_API CButtonEvent* velmo_get_button_event(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void free_button_event(CButtonEvent* event);

/* ======================================================================================== */
/* Action sequences                                                                          */
/* ======================================================================================== */

/* Stores rows rows of a gesture: data holds them one after another, each of
 * VELMO_ACTION_TAVO1_ROW_VALUES values when layout is 0 (at most 8 rows) or of
 * VELMO_ACTION_TAVO2_ROW_VALUES values otherwise (at most 32 rows). More rows send nothing, and
 * so does an action_id outside 1 to 30 (the hand would store it over its default open gesture). */
QZ_VELMO_API void velmo_set_action_sequence(DeviceHandler* handle, uint8_t slave_id, uint8_t layout,
                                            uint8_t action_id, const uint16_t* data, size_t rows);
/* Runs a stored gesture (VELMO_ACTION_*). Any action_id is sent as given, 0 and ids above 30
 * included: the hand decides what it means. */
QZ_VELMO_API void velmo_run_action_sequence(DeviceHandler* handle, uint8_t slave_id,
                                            uint8_t action_id);

/* ======================================================================================== */
/* Touch                                                                                     */
/* ======================================================================================== */
/* finger_mask has one bit per tactile sensor from bit 0 (capacitive hands: thumb, index, middle,
 * ring, pinky). Record getters give NULL on error; each record has its own free function. */

QZ_VELMO_API void velmo_enable_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                            uint8_t finger_mask);
/* 0 on success, -1 on failure. */
QZ_VELMO_API int32_t velmo_enable_touch_sensor_with_status(DeviceHandler* handle, uint8_t slave_id,
                                                           uint8_t finger_mask);
QZ_VELMO_API void velmo_calibrate_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                               uint8_t finger_mask);
QZ_VELMO_API int32_t velmo_calibrate_touch_sensor_with_status(DeviceHandler* handle,
                                                              uint8_t slave_id,
                                                              uint8_t finger_mask);
QZ_VELMO_API void velmo_reset_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                           uint8_t finger_mask);
QZ_VELMO_API void velmo_set_array_pressure_sleep(DeviceHandler* handle, uint8_t slave_id,
                                                 bool sleep);

/* Capacitive status of all five fingers, or of one (finger_index 0 thumb to 4 pinky). */
QZ_VELMO_API CTouchFingerData* velmo_get_touch_status(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void free_touch_finger_data(CTouchFingerData* data);
QZ_VELMO_API CTouchFingerItem* velmo_get_single_touch_status(DeviceHandler* handle,
                                                             uint8_t slave_id,
                                                             uint8_t finger_index);
QZ_VELMO_API void free_touch_finger_item(CTouchFingerItem* item);
QZ_VELMO_API CTouchRawData* velmo_get_touch_raw_data(DeviceHandler* handle, uint8_t slave_id);
QZ_VELMO_API void free_touch_raw_data(CTouchRawData* data);

/* Force-3D sensors: the summary, or one finger's points (finger_index 0 to 3). */
QZ_VELMO_API CForce3dTouchSummary* velmo_get_force3d_touch_summary(DeviceHandler* handle,
                                                                   uint8_t slave_id);
QZ_VELMO_API void free_force3d_touch_summary(CForce3dTouchSummary* summary);
QZ_VELMO_API CForce3dFingerArray* velmo_get_force3d_finger_array(DeviceHandler* handle,
                                                                 uint8_t slave_id,
                                                                 uint8_t finger_index);
QZ_VELMO_API void free_force3d_finger_array(CForce3dFingerArray* array);

/* Array-pressure sensor sample. */
QZ_VELMO_API CArrayPressureTouchData* velmo_get_array_pressure_touch_data(DeviceHandler* handle,
                                                                          uint8_t slave_id);
QZ_VELMO_API void free_array_pressure_touch_data(CArrayPressureTouchData* data);

/* ======================================================================================== */
/* Factory                                                                                   */
/* ======================================================================================== */

/* The backlash values (six normally); their number goes to *count_out when count_out is not
 * NULL (untouched on error). The array is released with free(). NULL on error. */
QZ_VELMO_API uint16_t* velmo_factory_get_backlash(DeviceHandler* handle, uint8_t slave_id,
                                                  uint16_t* count_out);
/* Needs count 6; does nothing otherwise. */
QZ_VELMO_API void velmo_factory_set_backlash(DeviceHandler* handle, uint8_t slave_id,
                                             const uint16_t* values, int count);
/* finger_index 0 (thumb) to 5 (pinky). */
QZ_VELMO_API void velmo_factory_backlash_self_check(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger_index);

/* ======================================================================================== */
/* Firmware upgrade                                                                          */
/* ======================================================================================== */

/* Upgrades a hand from the image at firmware_path. wait_seconds is the time a first-generation
 * hand is given to enter its upgrade mode. Blocks for part of the upgrade (over CAN 2.0 and CAN
 * FD for all of it); the rest runs in the background. An upgrade whose transfer does not move
 * on for VELMO_DFU_IDLE_TIMEOUT_S seconds (default 30; a hand that answers but repeats itself
 * does not move it on) ends VELMO_DFU_ABORTED, over CAN as over serial. The outcome is reported
 * only through the DFU callbacks: the last state of a finished upgrade is VELMO_DFU_COMPLETED or
 * VELMO_DFU_ABORTED; a second-generation hand completes it only by its answer to the
 * transfer-done command, whatever else it answers. slave_id 0 is refused, with no callback and
 * nothing sent, where the requests go out as Modbus RTU (a Modbus RTU handle or the host's Modbus
 * callbacks: 0 is the broadcast address there); on CAN and protobuf links it is a hand's
 * address. */
QZ_VELMO_API void start_dfu(DeviceHandler* handle, uint8_t slave_id, const char* firmware_path,
                            uint64_t wait_seconds);
/* Aborts the upgrade of a slave; nothing more is sent to the hand. The state becomes
 * VELMO_DFU_ABORTED, also after a completed upgrade (reported once); a slave already aborted is
 * left as it is and nothing is reported. */
QZ_VELMO_API void stop_dfu(uint8_t slave_id);

/* ======================================================================================== */
/* Data collection                                                                           */
/* ======================================================================================== */
/* A collector samples one hand on a thread of its own: the motor status motor_frequency times a
 * second (at least 1), the tactile data of its kind at its own rate (0: never), into the buffers
 * given. It keeps its own references to the handle and buffers, so the host may free those in
 * any order; the collector itself is released with data_collector_free (which stops and joins
 * it). Constructors give NULL for a NULL pointer or a motor_frequency of 0; the others return
 * 0, or -1 for a NULL collector. */

QZ_VELMO_API DataCollector* data_collector_new_basic(DeviceHandler* handle, MotorBuffer* motor,
                                                     uint8_t slave_id, uint32_t motor_frequency,
                                                     int enable_stats);
QZ_VELMO_API DataCollector* data_collector_new_capacitive(DeviceHandler* handle, MotorBuffer* motor,
                                                          TouchBuffer* touch, uint8_t slave_id,
                                                          uint32_t motor_frequency,
                                                          uint32_t touch_frequency,
                                                          int enable_stats);
QZ_VELMO_API DataCollector* data_collector_new_pressure_summary(
    DeviceHandler* handle, MotorBuffer* motor, PressureSummaryBuffer* summary, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t summary_frequency, int enable_stats);
QZ_VELMO_API DataCollector* data_collector_new_pressure_detailed(
    DeviceHandler* handle, MotorBuffer* motor, PressureDetailedBuffer* detailed, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t detailed_frequency, int enable_stats);
QZ_VELMO_API DataCollector* data_collector_new_pressure_hybrid(
    DeviceHandler* handle, MotorBuffer* motor, PressureSummaryBuffer* summary,
    PressureDetailedBuffer* detailed, uint8_t slave_id, uint32_t motor_frequency,
    uint32_t summary_frequency, uint32_t detailed_frequency, int enable_stats);
QZ_VELMO_API DataCollector* data_collector_new_array_pressure(
    DeviceHandler* handle, MotorBuffer* motor, ArrayPressureTouchBuffer* array, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t touch_frequency, int enable_stats);
/* Starts the thread; on a running collector it does nothing. A stopped collector starts again
 * at once: its previous thread, which ends within one wait or one read, is joined first. */
QZ_VELMO_API int data_collector_start(DataCollector* collector);
/* Asks the thread to stop; does not wait. */
QZ_VELMO_API int data_collector_stop(DataCollector* collector);
/* Joins the thread (blocks until some thread has stopped the collector). */
QZ_VELMO_API int data_collector_wait(DataCollector* collector);
/* 1 running, 0 not, -1 for NULL. */
QZ_VELMO_API int data_collector_is_running(DataCollector* collector);
QZ_VELMO_API void data_collector_free(DataCollector* collector);

/* ======================================================================================== */
/* Sample buffers                                                                            */
/* ======================================================================================== */
/* *_new reserves room for capacity entries per queue (no limit: collectors keep at most 1000);
 * NULL when that room cannot be had. A pop takes every entry of the queues it reads: it writes
 * the oldest ones, up to the maximum count, in push order, and discards the rest, so a pop
 * always empties its queues (a maximum of 1000 keeps every sample a collector queued). Pops
 * return 0, or -1 for a NULL handle or pointer, a maximum count of 0 (single-queue pops) or an
 * index out of range, writing nothing then. Finger indexes are 0 thumb to 4 pinky; part indexes add
 * 5, the palm. The multi-queue pops take arrays of five (touch) or six (pressure) destinations,
 * maximum counts and counts; a NULL destination or a maximum of 0 gives that queue a count of 0. */

QZ_VELMO_API MotorBuffer* motor_buffer_new(size_t capacity);
QZ_VELMO_API void motor_buffer_free(MotorBuffer* buffer);
/* Queued samples; 0 for NULL. */
QZ_VELMO_API size_t motor_buffer_len(const MotorBuffer* buffer);
/* 1 empty, 0 not, -1 for NULL. */
QZ_VELMO_API int motor_buffer_is_empty(const MotorBuffer* buffer);
QZ_VELMO_API void motor_buffer_clear(MotorBuffer* buffer);
QZ_VELMO_API int motor_buffer_pop_all(MotorBuffer* buffer, CMotorStatusData* out, size_t max_count,
                                      size_t* out_count);

QZ_VELMO_API TouchBuffer* touch_buffer_new(size_t capacity);
QZ_VELMO_API void touch_buffer_free(TouchBuffer* buffer);
/* Writes the five queue lengths to out_lens[5]. */
QZ_VELMO_API int touch_buffer_len_all(const TouchBuffer* buffer, size_t* out_lens);
QZ_VELMO_API void touch_buffer_clear(TouchBuffer* buffer);
QZ_VELMO_API int touch_buffer_pop_all(TouchBuffer* buffer, CTouchFingerItem* const* out,
                                      const size_t* max_counts, size_t* out_counts);
QZ_VELMO_API int touch_buffer_pop_finger(TouchBuffer* buffer, size_t finger_index,
                                         CTouchFingerItem* out, size_t max_count,
                                         size_t* out_count);

QZ_VELMO_API PressureSummaryBuffer* pressure_summary_buffer_new(size_t capacity);
QZ_VELMO_API void pressure_summary_buffer_free(PressureSummaryBuffer* buffer);
QZ_VELMO_API void pressure_summary_buffer_clear(PressureSummaryBuffer* buffer);
QZ_VELMO_API int pressure_summary_buffer_pop_all(PressureSummaryBuffer* buffer,
                                                 uint16_t* const* out, const size_t* max_counts,
                                                 size_t* out_counts);
QZ_VELMO_API int pressure_summary_buffer_pop_finger(PressureSummaryBuffer* buffer,
                                                    size_t part_index, uint16_t* out,
                                                    size_t max_count, size_t* out_count);

QZ_VELMO_API PressureDetailedBuffer* pressure_detailed_buffer_new(size_t capacity);
QZ_VELMO_API void pressure_detailed_buffer_free(PressureDetailedBuffer* buffer);
QZ_VELMO_API void pressure_detailed_buffer_clear(PressureDetailedBuffer* buffer);
QZ_VELMO_API int pressure_detailed_buffer_pop_all(PressureDetailedBuffer* buffer,
                                                  PressureDetailedItem* const* out,
                                                  const size_t* max_counts, size_t* out_counts);
QZ_VELMO_API int pressure_detailed_buffer_pop_finger(PressureDetailedBuffer* buffer,
                                                     size_t part_index, PressureDetailedItem* out,
                                                     size_t max_count, size_t* out_count);

QZ_VELMO_API ArrayPressureTouchBuffer* array_pressure_touch_buffer_new(size_t capacity);
QZ_VELMO_API void array_pressure_touch_buffer_free(ArrayPressureTouchBuffer* buffer);
QZ_VELMO_API size_t array_pressure_touch_buffer_len(const ArrayPressureTouchBuffer* buffer);
QZ_VELMO_API void array_pressure_touch_buffer_clear(ArrayPressureTouchBuffer* buffer);
/* Returns the number of records written, or -1; a max_count of 0 just empties the queue. */
QZ_VELMO_API int array_pressure_touch_buffer_pop_all(ArrayPressureTouchBuffer* buffer,
                                                     CArrayPressureTouchData* out,
                                                     size_t max_count);

#ifdef __cplusplus
}
#endif

#endif /* QZ_VELMO_SDK_H */
