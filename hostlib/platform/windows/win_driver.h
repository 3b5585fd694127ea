// The card's Windows kernel driver as the host library reaches it: the device interface
// class, the five I/O control codes and their records. Shared by the library's Windows
// layer and the simulated driver.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>

// {0C480372-56BD-454B-808D-9738270EB2BC}
inline constexpr GUID RAVN_INTERFACE_GUID = {
    0x0C480372, 0x56BD, 0x454B, {0x80, 0x8D, 0x97, 0x38, 0x27, 0x0E, 0xB2, 0xBC}};

// Register read and write: in {offset, size}; the data travels in the output buffer
// (read: filled by the driver; write: taken from it). Answer: the byte count.
inline constexpr DWORD IOCTL_RAVN_READ_REGISTER = 0x222006;
inline constexpr DWORD IOCTL_RAVN_WRITE_REGISTER = 0x222009;
// Interrupt wait: in u32 line (0-7); completes, overlapped, at the line's next interrupt.
inline constexpr DWORD IOCTL_RAVN_WAIT_INTERRUPT = 0x22200D;
// BAR map: in u32 BAR index; out the u64 address of the BAR mapped into the caller.
inline constexpr DWORD IOCTL_RAVN_MAP_BAR = 0x222012;
// BAR unmap: in ravn_unmap_bar_req.
inline constexpr DWORD IOCTL_RAVN_UNMAP_BAR = 0x222015;

static_assert(IOCTL_RAVN_READ_REGISTER ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS));
static_assert(IOCTL_RAVN_WRITE_REGISTER ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_IN_DIRECT, FILE_ANY_ACCESS));
static_assert(IOCTL_RAVN_WAIT_INTERRUPT ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_IN_DIRECT, FILE_ANY_ACCESS));
static_assert(IOCTL_RAVN_MAP_BAR ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS));
static_assert(IOCTL_RAVN_UNMAP_BAR ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_IN_DIRECT, FILE_ANY_ACCESS));

inline constexpr unsigned RAVN_WIN_BARS = 6;
inline constexpr unsigned RAVN_WIN_IRQ_LINES = 8;

struct ravn_register_req {
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(ravn_register_req) == 8);
static_assert(offsetof(ravn_register_req, size) == 4);

// Packed: the driver reads exactly 9 bytes, on 32-bit and 64-bit hosts alike.
#pragma pack(push, 1)
struct ravn_unmap_bar_req {
  uint8_t bar;
  uint64_t address;
};
#pragma pack(pop)
static_assert(sizeof(ravn_unmap_bar_req) == 9);
static_assert(offsetof(ravn_unmap_bar_req, address) == 1);

// Driver versions are four 16-bit parts, major first, as SetupAPI reports them.
constexpr uint64_t ravn_driver_version(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return uint64_t{a} << 48 | uint64_t{b} << 32 | uint64_t{c} << 16 | d;
}
inline constexpr uint64_t RAVN_DRIVER_MIN = ravn_driver_version(1, 0, 0, 1);
inline constexpr uint64_t RAVN_DRIVER_REFUSED = ravn_driver_version(18, 2, 24, 102);
inline constexpr uint64_t RAVN_DRIVER_DMA_MIN = ravn_driver_version(1, 0, 0, 4);
static_assert(RAVN_DRIVER_REFUSED == 0x0012000200180066);
