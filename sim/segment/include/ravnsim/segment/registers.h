// ESC register addresses and bits the simulated slaves implement, as the
// EtherCAT slave controller register map numbers them.
#pragma once

#include <cstdint>

namespace ravnsim::segment::reg {

inline constexpr uint16_t TYPE = 0x0000;
inline constexpr uint16_t REVISION = 0x0001;
inline constexpr uint16_t BUILD = 0x0002;
inline constexpr uint16_t FMMU_COUNT = 0x0004;
inline constexpr uint16_t SM_COUNT = 0x0005;
inline constexpr uint16_t RAM_SIZE = 0x0006;
inline constexpr uint16_t PORT_DESCRIPTOR = 0x0007;
inline constexpr uint16_t FEATURES = 0x0008;
inline constexpr uint16_t STATION_ADDRESS = 0x0010;
inline constexpr uint16_t STATION_ALIAS = 0x0012;
inline constexpr uint16_t DL_CONTROL = 0x0100;      // u32
inline constexpr uint16_t DL_LOOP = 0x0101;         // 2 bits per port
inline constexpr uint16_t DL_STATUS = 0x0110;
inline constexpr uint16_t AL_CONTROL = 0x0120;
inline constexpr uint16_t AL_STATUS = 0x0130;
inline constexpr uint16_t AL_STATUS_CODE = 0x0134;
inline constexpr uint16_t PDI_CONTROL = 0x0140;
inline constexpr uint16_t ECAT_EVENT_MASK = 0x0200;
inline constexpr uint16_t ECAT_EVENT_REQUEST = 0x0210;
inline constexpr uint16_t ERROR_COUNTERS = 0x0300;  // 20 bytes
inline constexpr uint16_t LOST_LINK = 0x0310;       // + port
inline constexpr uint16_t WD_DIVIDER = 0x0400;
inline constexpr uint16_t WD_TIME_PDI = 0x0410;
inline constexpr uint16_t WD_TIME_PD = 0x0420;
inline constexpr uint16_t WD_STATUS_PD = 0x0440;
inline constexpr uint16_t WD_COUNTER_PD = 0x0442;
inline constexpr uint16_t SII_CONFIG = 0x0500;
inline constexpr uint16_t SII_PDI_ACCESS = 0x0501;
inline constexpr uint16_t SII_CONTROL = 0x0502;
inline constexpr uint16_t SII_ADDRESS = 0x0504;     // u32, word address
inline constexpr uint16_t SII_DATA = 0x0508;        // 4 or 8 bytes
inline constexpr uint16_t FMMU0 = 0x0600;           // + 16 n
inline constexpr uint16_t SM0 = 0x0800;             // + 8 n
inline constexpr uint16_t DC_BASE = 0x0900;
inline constexpr uint16_t DC_RECEIVE_TIME = 0x0900;   // u32 per port, local time
inline constexpr uint16_t DC_SYSTEM_TIME = 0x0910;    // u64, or u32 on 32-bit slaves
inline constexpr uint16_t DC_PROCESSING_TIME = 0x0918;  // u64, local time
inline constexpr uint16_t DC_OFFSET = 0x0920;         // u64, or u32
inline constexpr uint16_t DC_DELAY = 0x0928;          // u32
inline constexpr uint16_t DC_DIFFERENCE = 0x092C;     // u32: bit 31 set when the local copy is behind
inline constexpr uint16_t DC_SPEED_START = 0x0930;
inline constexpr uint16_t DC_SPEED_DIFF = 0x0932;
inline constexpr uint16_t DC_FILTER_DEPTH = 0x0934;   // and 0x0935
inline constexpr uint16_t DC_CYCLIC_CONTROL = 0x0980;
inline constexpr uint16_t DC_ACTIVATION = 0x0981;     // bit 0 cyclic operation, 1 SYNC0, 2 SYNC1
inline constexpr uint16_t DC_PULSE_LENGTH = 0x0982;
inline constexpr uint16_t DC_SYNC0_STATUS = 0x098E;
inline constexpr uint16_t DC_START_TIME = 0x0990;     // u64, or u32
inline constexpr uint16_t DC_SYNC0_CYCLE = 0x09A0;
inline constexpr uint16_t DC_SYNC1_CYCLE = 0x09A4;
inline constexpr uint16_t DC_END = 0x0A00;
inline constexpr uint32_t RAM_START = 0x1000;
inline constexpr uint32_t MEMORY_SIZE = 0x10000;

// 0x0502 bits.
inline constexpr uint16_t SII_WRITE_ENABLE = 0x0001;
inline constexpr uint16_t SII_READ_8 = 0x0040;
inline constexpr uint16_t SII_CMD_READ = 0x0100;
inline constexpr uint16_t SII_CMD_WRITE = 0x0200;
inline constexpr uint16_t SII_CMD_RELOAD = 0x0400;
inline constexpr uint16_t SII_CMD_MASK = 0x0700;
inline constexpr uint16_t SII_CHECKSUM_ERROR = 0x0800;
inline constexpr uint16_t SII_DEVICE_INFO_ERROR = 0x1000;
inline constexpr uint16_t SII_ACK_ERROR = 0x2000;
inline constexpr uint16_t SII_WRITE_ENABLE_ERROR = 0x4000;
inline constexpr uint16_t SII_BUSY = 0x8000;

// AL status and control bits.
inline constexpr uint16_t AL_ERROR = 0x0010;  // status: error; control: acknowledge
inline constexpr uint16_t AL_ID = 0x0020;     // control: request; status: loaded

// DL status bits.
inline constexpr uint16_t DL_PDI_OPERATIONAL = 0x0001;
inline constexpr uint16_t DL_PDI_WATCHDOG = 0x0002;
constexpr uint16_t dl_link(unsigned port) { return static_cast<uint16_t>(0x10u << port); }
constexpr uint16_t dl_loop_closed(unsigned port) { return static_cast<uint16_t>(0x100u << (2 * port)); }
constexpr uint16_t dl_communication(unsigned port) { return static_cast<uint16_t>(0x200u << (2 * port)); }

// AL status codes.
inline constexpr uint16_t AL_CODE_INVALID_STATE_CHANGE = 0x0011;
inline constexpr uint16_t AL_CODE_UNKNOWN_STATE = 0x0012;
inline constexpr uint16_t AL_CODE_NO_BOOTSTRAP = 0x0013;
inline constexpr uint16_t AL_CODE_INVALID_BOOT_MAILBOX = 0x0015;
inline constexpr uint16_t AL_CODE_INVALID_MAILBOX = 0x0016;
inline constexpr uint16_t AL_CODE_INVALID_SM = 0x0017;
inline constexpr uint16_t AL_CODE_NO_VALID_OUTPUTS = 0x0019;
inline constexpr uint16_t AL_CODE_SM_WATCHDOG = 0x001B;
inline constexpr uint16_t AL_CODE_INVALID_OUTPUTS = 0x001D;
inline constexpr uint16_t AL_CODE_INVALID_INPUTS = 0x001E;
inline constexpr uint16_t AL_CODE_INVALID_DC_SYNC = 0x0030;

}  // namespace ravnsim::segment::reg
