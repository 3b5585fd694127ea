// The console's command table and its handlers, one per row.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"
#include "strict_args.h"
#include "console_err.h"
#include "ravn/api_pi.h"
#include "ravn/api_services.h"
#include "ravn/layout/piinfo.h"

// Maps console command words to handlers that turn text arguments into host-library calls and
// print the results. console_run_row takes a row of the table at the end, applies its
// argument-count rule, makes the PDO version check if the row asks for one, and then calls the
// handler. Handlers read their arguments from argv[4] on, because entries 0 to 3 hold the
// sub-command, alias, channel and command word. Library failures are printed as ERR lines and
// their codes handed back, while malformed numbers leave by exception. Hex input and read data
// share the two global scratch buffers, so a handler must finish with their contents before
// refilling them.
#define SIG(name) "int __handle_" #name "(ECAT_HANDLE, int, char**)"

namespace {

// Ceiling in bytes for one read or watchdog dump. The data lands in the scratch buffers, so this
// must stay at or below CONSOLE_SCRATCH.
constexpr uint32_t READ_LIMIT = 4096;

// The count is tested first, so argv[4] is not touched when the command came without arguments. A
// "-h" followed by further entries does not count as a request for help.
bool asks_help(int argc, char **argv) { return argc == 5 && __stricmp(argv[4], "-h") == 0; }

// Decides from the row's rule whether the usage line replaces the run. Counts include the four
// leading entries: a command with one argument has count 5, and EcatPIWrite with its three
// arguments has count 7.
bool wants_usage(const console_row &row, int argc, char **argv) {
  switch (row.rule) {
    case usage_rule::any:
      return false;
    case usage_rule::exact:
      return argc != row.count;
    case usage_rule::at_least:
      return argc < row.count;
    case usage_rule::help_only:
      return asks_help(argc, argv);
    case usage_rule::exact_or_help:
      // With a count of 5, a lone "-h" has the right number of entries, so the count alone would
      // let it through to the handler as a value. The count comparison stands first so that
      // argv[4] is read only once the row's count is known to be met.
      return argc != row.count || __stricmp(argv[4], "-h") == 0;
  }
  return false;
}

// A hex argument into buffer; a text with anything but hex digits, spaces and
// colons is refused rather than written as nothing.
bool hex_argument(char **argv, int index, uint8_t *buffer, uint32_t *length) {
  // The capacity passed is that of the scratch buffers, so buffer has to be one of them or at
  // least as large. The length is stored only on success; after a false return the caller's value
  // is unchanged and the message is already printed.
  const int n = __get_hex_data(argv[index], buffer, CONSOLE_SCRATCH);
  if (n < 0) {
    std::fprintf(stderr, "ERROR: argv[%d] '%s' is no hex data\r\n", index, argv[index]);
    return false;
  }
  *length = static_cast<uint32_t>(n);
  return true;
}

// The masked library calls take a single length for both buffers, so mask and data must have the
// same number of bytes. Mask "FF FF" with data "01" gives 2 against 1 and is refused before the
// call.
bool masked_lengths_match(uint32_t data_len, uint32_t mask_len) {
  if (data_len == mask_len)
    return true;
  std::fprintf(stderr, "ERROR: Data length(%d) != Mask length(%d)\n", static_cast<int>(data_len),
              static_cast<int>(mask_len));
  return false;
}

// An unknown area word is the command line's fault: named with the words
// there are, not answered with a library code.
#define AREA_OR_FAIL(fn, index, var, text)                                                     \
  uint32_t var = 0;                                                                            \
  if (__str_to_area(argv[index], &var) != 0) {                                                 \
    std::fprintf(stderr,                                                                       \
                 "ERROR: %s: no process image area \"%s\": LOCAL_OUTPUT, LOCAL_INPUT, "          \
                 "FAST_OUTPUT, SHADOW_OUTPUT or SHADOW_INPUT\r\n",                              \
                 fn, argv[index]);                                                             \
    return 1;                                                                                  \
  }

// Whether offset and length lie within the area's image as the running ENI
// sizes it; says why not. Without a bus run the library answers for itself.
bool within_image(ECAT_HANDLE ecat_dev, uint32_t area, const char *word, uint32_t offset,
                  uint32_t length) {
  // The sizes come from the ENI information of the channel. When that query fails there is nothing
  // to compare with, so the request is let through and the read's own return code decides.
  ECAT_ENI_INFO info{};
  if (EcatGetEniInfo(ecat_dev, &info) != 0)
    return true;
  // The two input areas are measured against the input image size; the remaining areas use the
  // output image size.
  const bool input = area == LOCAL_INPUT || area == SHADOW_INPUT;
  const uint32_t size = input ? info.PIInputByteSize : info.PIOutputByteSize;
  // Written as a subtraction because offset + length could wrap around in 32 bits. Testing offset
  // <= size first keeps size - offset from wrapping too. For a 100-byte image, offset 96 with
  // length 4 passes and length 5 fails; offset 0xFFFFFFFF with length 2 fails, although their
  // 32-bit sum would be 1.
  if (offset <= size && length <= size - offset)
    return true;
  std::fprintf(stderr, "ERROR: offset %u and length %u pass the end of the %s image (%u bytes)\r\n", offset,
               length, word, size);
  return false;
}

// The file name goes to the library as typed. The row's exact count of 5 guarantees that argv[4]
// exists.
int __handle_EcatBusRun(ECAT_HANDLE ecat_dev, int, char **argv) {
  const int rc = EcatBusRun(ecat_dev, argv[4]);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatBusRun), "EcatBusRun(ecat_dev, argv[4])", rc);
  return rc;
}

int __handle_EcatBusStop(ECAT_HANDLE ecat_dev, int, char **) {
  const int rc = EcatBusStop(ecat_dev);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatBusStop), "EcatBusStop(ecat_dev)", rc);
  return rc;
}

int __handle_EcatReset(ECAT_HANDLE ecat_dev, int, char **) {
  const int rc = EcatReset(ecat_dev);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatReset), "EcatReset(ecat_dev)", rc);
  return rc;
}

// Passes the size of the record along with its address, and prints the fields only after a zero
// return. The record starts zeroed.
int __handle_EcatGetEniInfo(ECAT_HANDLE ecat_dev, int, char **) {
  ECAT_ENI_INFO_EX eni_info{};
  const int rc = EcatGetEniInfoEx(ecat_dev, &eni_info, sizeof(eni_info));
  if (rc != 0) {
    CONSOLE_ERR(SIG(EcatGetEniInfo), "EcatGetEniInfoEx(ecat_dev, &eni_info, sizeof(eni_info))", rc);
    return rc;
  }
  std::printf("MainCycle:          %dus\r\n", static_cast<int>(eni_info.MainCycle));
  std::printf("MailboxCycle:       %dus\r\n", static_cast<int>(eni_info.MailboxCycle));
  std::printf("PIOutputByteSize:   %d\r\n", static_cast<int>(eni_info.PIOutputByteSize));
  std::printf("PIInputByteSize:    %d\r\n", static_cast<int>(eni_info.PIInputByteSize));
  // The card's text need not be terminated.
  std::printf("ENI CRC:            %.128s\r\n", eni_info.crc);
  return 0;
}

// Prints the CRC text of the file and that of the running ENI for comparison by eye, then lets
// EcatCheckRunningEni give the verdict. The verdict is only printed: the handler returns 0 for
// either outcome, and nonzero when one of the two CRCs could not be obtained.
int __handle_EcatCheckRunningEni(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatCheckRunningEni);
  const char *eni_file = argv[4];
  // Room for 128 characters and a terminator, matching the 128-character limit used when the
  // running ENI's CRC is printed.
  char local_crc[129] = {};
  // The file is read before the channel is queried, so a file without a readable CRC ends the
  // command before any library call here.
  if (__EcatGetEniFileCRC(eni_file, local_crc, sizeof(local_crc)) != 0) {
    CONSOLE_ERR(FN, "__EcatGetEniFileCRC(eni_file, local_crc, sizeof(local_crc))", -1);
    return -1;
  }
  ECAT_ENI_INFO_EX eni_info{};
  const int rc = EcatGetEniInfoEx(ecat_dev, &eni_info, sizeof(eni_info));
  if (rc != 0) {
    CONSOLE_ERR(FN, "EcatGetEniInfoEx(ecat_dev, &eni_info, sizeof(eni_info))", rc);
    return rc;
  }
  std::printf("ENI CRC: %s, of file %s\r\n", local_crc, eni_file);
  std::printf("ENI CRC: %.128s, on running\r\n", eni_info.crc);
  if (EcatCheckRunningEni(ecat_dev, eni_file) == 0)
    std::printf("[SUCCESS] ENI is equal\r\n");
  else
    std::printf("[ERROR] ENI not equal!\r\n");
  return 0;
}

int __handle_EcatRMEnableSet(ECAT_HANDLE ecat_dev, int, char **argv) {
  // console_number throws for text that is no whole number, so the library is not called with a
  // guessed value. The base is detected: "0x10" is 16 and "010" is 8. The number is passed on as
  // it is, not reduced to 0 or 1.
  const uint32_t bEnable = console_number(argv[4]);
  const int rc = EcatRMEnableSet(ecat_dev, bEnable);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatRMEnableSet), "EcatRMEnableSet(ecat_dev, bEnable)", rc);
  return rc;
}

int __handle_EcatRMEnableGet(ECAT_HANDLE ecat_dev, int, char **) {
  uint32_t bEnable = 0;
  // The value is printed only after success, so the starting 0 cannot be mistaken for a setting
  // that was read back.
  const int rc = EcatRMEnableGet(ecat_dev, &bEnable);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatRMEnableGet), "EcatRMEnableGet(ecat_dev, &bEnable)", rc);
  else
    std::printf("%d\r\n", static_cast<int>(bEnable));
  return rc;
}

int __handle_EcatPIEnableSet(ECAT_HANDLE ecat_dev, int, char **argv) {
  const uint32_t bEnable = console_number(argv[4]);
  const int rc = EcatPIEnableSet(ecat_dev, bEnable);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIEnableSet), "EcatPIEnableSet(ecat_dev, bEnable)", rc);
  return rc;
}

int __handle_EcatPIEnableGet(ECAT_HANDLE ecat_dev, int, char **) {
  uint32_t bEnable = 0;
  const int rc = EcatPIEnableGet(ecat_dev, &bEnable);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIEnableGet), "EcatPIEnableGet(ecat_dev, &bEnable)", rc);
  else
    std::printf("%d\r\n", static_cast<int>(bEnable));
  return rc;
}

int __handle_EcatPIReinitModeSetGlobal(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatPIReinitModeSetGlobal);
  uint32_t mode = 0;
  // The word is translated before the library is called; an unknown one yields an ERR line with
  // code 1 and leaves the mode as it was.
  if (__str_to_pi_init_mode(argv[4], &mode) != 0) {
    CONSOLE_ERR(FN, "__str_to_pi_init_mode(argv[4], &mode)", 1);
    return 1;
  }
  const int rc = EcatPIReinitModeSetGlobal(ecat_dev, mode);
  if (rc != 0)
    CONSOLE_ERR(FN, "EcatPIReinitModeSetGlobal(ecat_dev, mode)", rc);
  return rc;
}

int __handle_EcatPIReinitModeGetGlobal(ECAT_HANDLE ecat_dev, int, char **) {
  uint32_t mode = 0;
  const int rc = EcatPIReinitModeGetGlobal(ecat_dev, &mode);
  if (rc != 0) {
    CONSOLE_ERR(SIG(EcatPIReinitModeGetGlobal), "EcatPIReinitModeGetGlobal(ecat_dev, &mode)", rc);
    return rc;
  }
  // The name lookup gives null for a mode it does not know. The number is then shown instead,
  // because printing a null pointer with %s is undefined.
  if (const char *name = pi_init_mode_name(mode))
    std::printf("%s\n", name);
  else
    std::printf("Unknown mode(%d)\n", static_cast<int>(mode));
  return 0;
}

int __handle_EcatPIGetRange(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatPIGetRange);
  // The macro declares u32PiArea in this scope and returns 1 from this handler for an unknown
  // word. That is why it is no do-while block: the variable must outlive the expansion. It can
  // therefore stand only where a declaration is allowed, in a function that returns int and has
  // argv in scope.
  AREA_OR_FAIL(FN, 4, u32PiArea, "__str_to_area(argv[4], &u32PiArea)");
  const uint32_t u32SlaveId = console_number(argv[5]);
  uint32_t u32Offset = 0, u32DataLen = 0;
  const int rc = EcatPIGetRange(ecat_dev, u32PiArea, u32SlaveId, &u32Offset, &u32DataLen);
  if (rc != 0) {
    CONSOLE_ERR(FN, "EcatPIGetRange(ecat_dev, u32PiArea, u32SlaveId, &u32Offset, &u32DataLen)", rc);
    return rc;
  }
  std::printf("u32Offset:%d, u32DataLen:%d\n", static_cast<int>(u32Offset),
              static_cast<int>(u32DataLen));
  return 0;
}

int __handle_EcatPIClear(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatPIClear);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const int rc = EcatPIClear(ecat_dev, area);
  if (rc != 0)
    CONSOLE_ERR(FN, "EcatPIClear(ecat_dev, area)", rc);
  return rc;
}

int __handle_EcatPIWrite(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatPIWrite);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const uint32_t offset = console_number(argv[5]);
  uint32_t data_len = 0;
  // g_ucCmdResule serves as the outgoing data here, although reads use the same buffer for what
  // comes back. The number of bytes to write is taken from the hex text itself: "01 02" writes 2
  // bytes.
  if (!hex_argument(argv, 6, g_ucCmdResule, &data_len))
    return 1;
  const int rc = EcatPIWrite(ecat_dev, area, offset, data_len, g_ucCmdResule);
  if (rc != 0)
    CONSOLE_ERR(FN, "EcatPIWrite(ecat_dev, area, offset, data_len, g_ucCmdResule)", rc);
  return rc;
}

int __handle_EcatPIMaskWrite(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatPIMaskWrite);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const uint32_t offset = console_number(argv[5]);
  uint32_t mask_len = 0, data_len = 0;
  // The mask comes before the data on the command line, and each needs its own buffer because both
  // must be intact when the library is called. The chain stops at the first failure, which has
  // already printed its own message, so nothing is written on bad input.
  if (!hex_argument(argv, 6, g_ucCmdMask, &mask_len) ||
      !hex_argument(argv, 7, g_ucCmdResule, &data_len) || !masked_lengths_match(data_len, mask_len))
    return 1;
  const int rc = EcatPIMaskWrite(ecat_dev, area, offset, data_len, g_ucCmdMask, g_ucCmdResule);
  if (rc != 0)
    CONSOLE_ERR(FN, "EcatPIMaskWrite(ecat_dev, area, offset, data_len, g_ucCmdMask, g_ucCmdResule)",
                rc);
  return rc;
}

// Reads dump what was copied also when a slave of the range is not in OP.
void show_read(const char *fn, int rc, uint32_t length) {
  // A not-ready result therefore gives both the dump and the ERR line, and the caller still
  // returns the nonzero code. For other errors the buffer is not shown, since its contents may not
  // come from this read.
  if (rc == 0 || rc == PCI_ERR_SLAVE_NOT_READY)
    __show_hex_data(g_ucCmdResule, length);
  if (rc != 0)
    CONSOLE_ERR(fn, "rult", rc);
}

int __handle_EcatPIRead(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatPIRead);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const uint32_t offset = console_number(argv[5]);
  uint32_t length = console_number(argv[6]);
  // The range is checked with the length as typed, before it is cut. A length of 5000 at offset 0
  // of a 4500-byte image is refused, not shortened to a 4096-byte read that would fit.
  if (!within_image(ecat_dev, area, argv[4], offset, length))
    return 1;
  // In an 8000-byte image a request for 5000 bytes from offset 0 passes the check above and is
  // then read and dumped as 4096.
  if (length > READ_LIMIT)
    length = READ_LIMIT;
  const int rc = EcatPIRead(ecat_dev, area, offset, length, g_ucCmdResule);
  show_read(FN, rc, length);
  return rc;
}

int __handle_EcatPIASyncUpdateData(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatPIASyncUpdateData);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const int rc = EcatPIASyncUpdateData(ecat_dev, area);
  if (rc != 0)
    CONSOLE_ERR(FN, "rult", rc);
  return rc;
}

// Clear flag and time-out of the queue commands: entry 4 and entry 5 when given.
void queue_arguments(int argc, char **argv, uint32_t *flag, uint32_t *timeout_ms) {
  *flag = argc >= 5 && console_number(argv[4]) != 0;
  *timeout_ms = argc >= 6 ? console_number(argv[5]) : 1000;
}

int __handle_EcatPIOutputQueuePush(ECAT_HANDLE ecat_dev, int argc, char **argv) {
  uint32_t flag = 0, timeout_ms = 0;
  // The queue rows set no count limit, so missing entries get defaults here. No arguments give
  // flag 0 and 1000 ms; "7 50" gives flag 1, because any nonzero number is reduced to 1, and 50
  // ms.
  queue_arguments(argc, argv, &flag, &timeout_ms);
  const int rc = EcatPIOutputQueuePush(ecat_dev, flag, timeout_ms);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIOutputQueuePush), "rult", rc);
  return rc;
}

int __handle_EcatPIInputQueuePop(ECAT_HANDLE ecat_dev, int argc, char **argv) {
  uint32_t flag = 0, timeout_ms = 0;
  queue_arguments(argc, argv, &flag, &timeout_ms);
  const int rc = EcatPIInputQueuePop(ecat_dev, flag, timeout_ms);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIInputQueuePop), "rult", rc);
  return rc;
}

int __handle_EcatPIOutputQueueSize(ECAT_HANDLE ecat_dev, int, char **) {
  // The number is printed before the result is examined, so a failed call prints a line as well.
  // Starting from 0 keeps that line defined when the call stores nothing.
  uint32_t size = 0;
  const int rc = EcatPIOutputQueueSize(ecat_dev, &size);
  std::printf("%d\n", static_cast<int>(size));
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIOutputQueueSize), "rult", rc);
  return rc;
}

int __handle_EcatPIInputQueueSize(ECAT_HANDLE ecat_dev, int, char **) {
  uint32_t size = 0;
  const int rc = EcatPIInputQueueSize(ecat_dev, &size);
  std::printf("%d\n", static_cast<int>(size));
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIInputQueueSize), "rult", rc);
  return rc;
}

int __handle_EcatSlavePIClear(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatSlavePIClear);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const uint32_t slave_id = console_number(argv[5]);
  const int rc = EcatSlavePIClear(ecat_dev, area, slave_id);
  if (rc != 0)
    CONSOLE_ERR(FN, "EcatSlavePIClear(ecat_dev, area, slave_id)", rc);
  return rc;
}

int __handle_EcatSlavePIWrite(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatSlavePIWrite);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const uint32_t slave_id = console_number(argv[5]);
  const uint32_t offset = console_number(argv[6]);
  uint32_t data_len = 0;
  // The slave ID takes up one more entry than in EcatPIWrite, so the offset and the data sit one
  // index further on.
  if (!hex_argument(argv, 7, g_ucCmdResule, &data_len))
    return 1;
  const int rc = EcatSlavePIWriteEx(ecat_dev, area, slave_id, offset, data_len, g_ucCmdResule);
  if (rc != 0)
    CONSOLE_ERR(FN, "EcatSlavePIWriteEx(ecat_dev, area, slave_id, offset, data_len, g_ucCmdResule)",
                rc);
  return rc;
}

int __handle_EcatSlavePIMaskWrite(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatSlavePIMaskWrite);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const uint32_t slave_id = console_number(argv[5]);
  const uint32_t offset = console_number(argv[6]);
  uint32_t mask_len = 0, data_len = 0;
  // Same order and early stop as in EcatPIMaskWrite, with every entry after the area moved on by
  // one for the slave ID.
  if (!hex_argument(argv, 7, g_ucCmdMask, &mask_len) ||
      !hex_argument(argv, 8, g_ucCmdResule, &data_len) || !masked_lengths_match(data_len, mask_len))
    return 1;
  const int rc = EcatSlavePIMaskWriteEx(ecat_dev, area, slave_id, offset, data_len, g_ucCmdMask,
                                        g_ucCmdResule);
  if (rc != 0)
    CONSOLE_ERR(FN,
                "EcatSlavePIMaskWriteEx(ecat_dev, area, slave_id, offset, data_len, g_ucCmdMask, "
                "g_ucCmdResule)",
                rc);
  return rc;
}

int __handle_EcatSlavePIRead(ECAT_HANDLE ecat_dev, int, char **argv) {
  static constexpr char FN[] = SIG(EcatSlavePIRead);
  AREA_OR_FAIL(FN, 4, area, "__str_to_area(argv[4], &area)");
  const uint32_t slave_id = console_number(argv[5]);
  const uint32_t offset = console_number(argv[6]);
  uint32_t length = console_number(argv[7]);
  // The length is limited without a within_image check, which knows only the sizes of whole images
  // and not the share of a single slave.
  if (length > READ_LIMIT)
    length = READ_LIMIT;
  const int rc = EcatSlavePIReadEx(ecat_dev, area, slave_id, offset, length, g_ucCmdResule);
  show_read(FN, rc, length);
  return rc;
}

int __handle_EcatSlaveIsActive(ECAT_HANDLE ecat_dev, int, char **argv) {
  const uint16_t slave = static_cast<uint16_t>(console_number(argv[4]));
  // An inactive slave is an answer and not a failure, so 0 is printed and the handler still
  // returns 0.
  std::printf("%d\r\n", EcatSlaveIsActive(ecat_dev, slave) ? 1 : 0);
  return 0;
}

// Bit i of the slave-mask bitmap, read as 32-bit words.
int mask_bit(const uint8_t *bitmap, uint32_t i) {
  uint32_t word = 0;
  // Bit 37 lies in word 1, which starts at byte 4. Copying the word out avoids reading the byte
  // array through a 32-bit pointer, which would need suitable alignment.
  std::memcpy(&word, bitmap + (i / 32) * 4, sizeof word);
  // The shift binds tighter than the &, so this is (word >> 5) & 1 for bit 37.
  return static_cast<int>(word >> (i % 32) & 1u);
}

// Gives the logical bit offset of the slave with zero-based index i. Without a mapping it equals
// the physical offset; with one, the address list is searched for an entry naming the slave.
int logic_offset(const PI_DIRECTION &d, uint32_t i) {
  if (!d.laddr.mapping)
    return d.slave[i].bit_offset;
  // The stored count is capped so that the search stays inside the list, whatever number the
  // record holds.
  const uint32_t count = d.laddr.count < PI_INFO_MAX_SLAVES ? d.laddr.count : PI_INFO_MAX_SLAVES;
  for (uint32_t k = 0; k < count; ++k)
    if (d.laddr.list[k].slave == i)
      return d.laddr.list[k].addr;
  // The mapping is on but has no entry for this slave; the listing then shows -1 as its logical
  // offset.
  return -1;
}

int __handle_EcatShowPIInfo(ECAT_HANDLE ecat_dev, int, char **) {
  // The record is borrowed: it is read in place and not released here. A null pointer ends the
  // command with 1 and no output.
  const auto *info = static_cast<const PI_INFO *>(__EcatGetPiInfo(ecat_dev));
  if (!info)
    return 1;
  // The count comes from a shared segment: it never reaches past the record.
  const uint32_t slaves =
      info->slave_count < PI_INFO_MAX_SLAVES ? info->slave_count : PI_INFO_MAX_SLAVES;
  // Prints the count as stored, while the loop below uses the capped one. The two differ when the
  // record claims more slaves than it can hold.
  std::printf("Slave count                 : %d\r\n", info->slave_count);
  std::printf("Slave output bytesize       : %d\r\n", static_cast<int>(info->output.byte_size));
  std::printf("Slave input bytesize        : %d\r\n", static_cast<int>(info->input.byte_size));
  std::printf("Slave logic output          : bytes=%d, enable=%d\r\n",
              static_cast<int>(info->output.laddr.byte_size),
              static_cast<int>(info->output.laddr.mapping));
  std::printf("Slave logic input           : bytes=%d, enable=%d\r\n",
              static_cast<int>(info->input.laddr.byte_size),
              static_cast<int>(info->input.laddr.mapping));
  // The index is zero-based for the arrays and the bitmap, but the heading counts from 1: index 0
  // appears as [SLAVE1].
  for (uint32_t i = 0; i < slaves; ++i) {
    std::printf("\r\n[SLAVE%d]\r\n", static_cast<int>(i + 1));
    std::printf("PHY OUTPUT  logic bit offset:%5d, phy bit offset:%5d, bit size: %5d, mask: %d\r\n",
                logic_offset(info->output, i), info->output.slave[i].bit_offset,
                info->output.slave[i].bit_size, mask_bit(info->output.has_data, i));
    std::printf("PHY INPUT   logic bit offset:%5d, phy bit offset:%5d, bit size: %5d, mask: %d\r\n",
                logic_offset(info->input, i), info->input.slave[i].bit_offset,
                info->input.slave[i].bit_size, mask_bit(info->input.has_data, i));
  }
  return 0;
}

// Slave IDs of the diagnostic rows: the listed ones, or every slave for none.
bool slave_list(const char *fn, ECAT_HANDLE ecat_dev, int argc, char **argv,
                std::vector<uint16_t> *ids) {
  // IDs are kept in the order typed, repeats included: "3 0x10 3" gives 3, 16, 3. The bus is not
  // asked for its slave count in this case, so the IDs are not compared with it.
  if (argc > 4) {
    for (int i = 4; i < argc; ++i)
      ids->push_back(static_cast<uint16_t>(console_number(argv[i])));
    return true;
  }
  uint16_t slave_num = 0;
  const int rc = EcatGetSlaveCount(ecat_dev, &slave_num);
  if (rc != 0) {
    CONSOLE_ERR(fn, "EcatGetSlaveCount(ecat_dev, &slave_num)", rc);
    return false;
  }
  // Without a list the IDs run from 0 to the count minus one, so four slaves give 0, 1, 2, 3. For
  // a count of zero the list stays empty and the callers must cope with that.
  for (uint16_t i = 0; i < slave_num; ++i)
    ids->push_back(i);
  return true;
}

int __handle_EcatGetDiagnostics(ECAT_HANDLE ecat_dev, int argc, char **argv) {
  static constexpr char FN[] = SIG(EcatGetDiagnostics);
  std::vector<uint16_t> ids;
  // The IDs are parsed before any memory is allocated. A malformed number throws out of
  // slave_list, and an allocation made earlier with malloc would not be freed on that way out.
  if (!slave_list(FN, ecat_dev, argc, argv, &ids))
    return 1;
  const uint32_t n = static_cast<uint32_t>(ids.size());
  ECAT_DIAG_SLAVE *records = nullptr;
  // With no slaves nothing is allocated and records stays null. The call then gets a count of 0,
  // and the master state is still fetched and shown.
  if (n > 0) {
    records = static_cast<ECAT_DIAG_SLAVE *>(std::malloc(n * sizeof(ECAT_DIAG_SLAVE)));
    if (!records) {
      std::fprintf(stderr, "Out of memory, malloc(%d) failed!\r\n", static_cast<int>(n * sizeof *records));
      return 1;
    }
  }
  ECAT_DIAG_BUS master{};
  const int rc = EcatGetDiagnostics(ecat_dev, &master, n, ids.data(), records);
  if (rc != 0) {
    // Every way out after the allocation has to free records by hand; free accepts the null
    // pointer of the empty case.
    std::free(records);
    CONSOLE_ERR(FN, "rult", rc);
    return rc;
  }
  __ShowEcatMasterDiagnosticState(master.MasterDiag);
  if (n > 0)
    std::printf("Slave Diagnostics:\r\n");
  // records runs parallel to ids, so entry i is printed under the ID in ids[i].
  for (uint32_t i = 0; i < n; ++i) {
    const ECAT_DIAG_SLAVE &s = records[i];
    std::printf("Slave%d: State=0x%08X, RX Errors=(%d %d %d %d), InvalidFrames=(%d %d %d %d) "
                "LostLink=(%d %d %d %d), ProcessingError=%d\r\n",
                ids[i], s.State, s.Port[0].RxErrors, s.Port[1].RxErrors, s.Port[2].RxErrors,
                s.Port[3].RxErrors, s.Port[0].InvalidFrames, s.Port[1].InvalidFrames,
                s.Port[2].InvalidFrames, s.Port[3].InvalidFrames, s.Port[0].LostLinks,
                s.Port[1].LostLinks, s.Port[2].LostLinks, s.Port[3].LostLinks, s.ProcessingErrors);
  }
  std::free(records);
  return 0;
}

int __handle_EcatGetSlaveDiagnosticStates(ECAT_HANDLE ecat_dev, int argc, char **argv) {
  static constexpr char FN[] = SIG(EcatGetSlaveDiagnosticStates);
  std::vector<uint16_t> ids;
  if (!slave_list(FN, ecat_dev, argc, argv, &ids))
    return 1;
  const uint32_t n = static_cast<uint32_t>(ids.size());
  uint32_t *states = nullptr;
  // A pointer to rows of 16 bytes, one row of identity data per slave. Three slaves need 12 bytes
  // of states and 48 bytes here.
  uint8_t(*sii)[16] = nullptr;
  if (n > 0) {
    states = static_cast<uint32_t *>(std::malloc(n * 4));
    if (!states) {
      std::fprintf(stderr, "Out of memory, malloc(%d) state failed!\r\n", static_cast<int>(n * 4));
      return 1;
    }
    sii = static_cast<uint8_t(*)[16]>(std::malloc(n * 16));
    if (!sii) {
      // The first block already exists when the second allocation fails, so it must be released
      // before leaving.
      std::free(states);
      std::fprintf(stderr, "Out of memory, malloc(%d) sii failed!\r\n", static_cast<int>(n * 16));
      return 1;
    }
  }
  uint32_t master = 0;
  const int rc = EcatGetSlaveDiagnosticStates(ecat_dev, &master, n, ids.data(), states, sii);
  if (rc != 0) {
    std::free(states);
    std::free(sii);
    CONSOLE_ERR(FN, "rult", rc);
    return rc;
  }
  __ShowEcatMasterDiagnosticState(master);
  if (n > 0)
    std::printf("Slave Diagnostics:\r\n");
  for (uint32_t i = 0; i < n; ++i) {
    ECAT_SLAVE_IDENTITY id;
    // Copying the bytes into a real identity object avoids alignment and aliasing trouble. The
    // structure must not be larger than the 16 bytes of a row, or the copy would read past it.
    std::memcpy(&id, sii[i], sizeof id);
    std::printf("Slave%d: State=0x%08X, VendorId=0x%08X, ProductCode=0x%08X, RevisionNo=0x%08X, "
                "SerialNo=0x%08X\r\n",
                static_cast<int>(i + 1), states[i], id.VendorId, id.ProductCode, id.RevisionNo,
                id.SerialNo);
  }
  std::free(states);
  std::free(sii);
  return 0;
}

int __handle_EcatGetLastError(ECAT_HANDLE ecat_dev, int, char **) {
  char text[260];
  // Fetches and prints one message per pass until the call returns nonzero. That is the normal end
  // here, so no ERR line is printed and the command returns 0.
  for (;;) {
    // Set anew on each pass, because the call receives its address and the length of the previous
    // message must not carry over.
    uint32_t length = sizeof text;
    if (EcatGetLastError(ecat_dev, text, 258, &length) != 0)
      break;
    // Written by length, so the text needs no terminator. The cap keeps the write inside the array
    // if a larger length is reported.
    std::fwrite(text, 1, length < sizeof text ? length : sizeof text, stdout);
    std::fputs("\n", stdout);
  }
  return 0;
}

int __handle_EcatNetDiagnosticsGetSlaveLinkStatus(ECAT_HANDLE ecat_dev, int, char **) {
  static constexpr uint16_t MAX_RECORDS = 10;
  static ECAT_SLAVE_LINK_STATUS link_status[MAX_RECORDS];
  // Goes in as the capacity of the array and comes back as the number of records. It is capped
  // again below before it is used as a loop limit.
  uint16_t count = MAX_RECORDS;
  const int rc = EcatNetDiagnosticsGetSlaveLinkStatus(ecat_dev, link_status, &count);
  if (rc != 0) {
    CONSOLE_ERR(SIG(EcatNetDiagnosticsGetSlaveLinkStatus),
                "EcatNetDiagnosticsGetSlaveLinkStatus(ecat_dev, link_status, &count)", rc);
    return rc;
  }
  if (count > MAX_RECORDS)
    count = MAX_RECORDS;
  if (count == 0) {
    std::printf("Slave No error!\r\n\r\n");
    return 0;
  }
  for (uint16_t k = 0; k < count; ++k) {
    const ECAT_SLAVE_LINK_STATUS &r = link_status[k];
    const char *status = r.Status == 0   ? "In out reverse"
                         : r.Status == 1 ? "In port link down"
                                         : "Unknown status!";
    std::printf("NET DIAG LINK ERROR%d:\r\nStatus(%d): %s\r\nTopology: \r\n", k + 1, r.Status,
                status);
    // The count comes from the card: a record holds ten entries.
    const uint32_t entries = r.TopologyCount < 10 ? r.TopologyCount : 10;
    std::string indent = "  ";
    // Walks the entries from last to first and indents each line two spaces more. With three
    // entries, indexes 2, 1 and 0 are printed at 2, 4 and 6 spaces. Testing before decrementing
    // lets the unsigned index stop at 0 and makes an empty topology print nothing.
    for (uint32_t e = entries; e-- > 0; indent += "  ") {
      const ECAT_LINK_TOPOLOGY_ENTRY &t = r.Topology[e];
      // The name is limited to 32 characters, so printing stops there even if the field has no
      // terminator.
      std::printf("%s%.32s(PhyPos=%d,Alias=%d,RequestingID=%d)", indent.c_str(), t.Name, t.PhyPos,
                  t.Alias, t.RequestingID);
      // 0xFFFF marks an entry without a port to show. Other values become letters, 0 as A and 2 as
      // C.
      if (t.Port == 0xFFFF)
        std::printf("\r\n");
      else
        std::printf("-Port%c\r\n", 'A' + t.Port);
    }
  }
  std::printf("\r\n");
  return 0;
}

int __handle_EcatPIWatchDogConfig(ECAT_HANDLE ecat_dev, int argc, char **argv) {
  const uint32_t slave = console_number(argv[4]);
  const uint32_t type = console_number(argv[5]);
  uint32_t mask_len = 0, data_len = 0;
  // Seven entries mean data without a mask; from eight on, entry 6 is the mask and entry 7 the
  // data. Thus "1 0 0A" has data 0A alone, while "1 0 FF 0A" has mask FF and data 0A. A mask text
  // that yields no bytes skips the length comparison and counts as no mask.
  if (argc == 7) {
    if (!hex_argument(argv, 6, g_ucCmdResule, &data_len))
      return 1;
  } else if (!hex_argument(argv, 6, g_ucCmdMask, &mask_len) ||
             !hex_argument(argv, 7, g_ucCmdResule, &data_len) ||
             (mask_len != 0 && !masked_lengths_match(data_len, mask_len))) {
    return 1;
  }
  // The library is told that there is no mask by a null pointer, not by a zero length; the one
  // length passed is that of the data.
  const int rc = EcatPIWatchDogConfig(ecat_dev, slave, type, mask_len ? g_ucCmdMask : nullptr,
                                      g_ucCmdResule, data_len);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIWatchDogConfig), "rult", rc);
  return rc;
}

int __handle_EcatPIWatchDogQuery(ECAT_HANDLE ecat_dev, int argc, char **argv) {
  static constexpr char FN[] = SIG(EcatPIWatchDogQuery);
  std::vector<uint16_t> ids;
  if (!slave_list(FN, ecat_dev, argc, argv, &ids))
    return 1;
  std::printf("argc:%d, slave_num: %d\r\n", argc, static_cast<int>(ids.size()));
  for (uint16_t slave : ids) {
    // length carries the limit into the call and the size out of it, so it is reset for each
    // slave. Otherwise a short answer from one slave would shrink the limit for the next.
    uint32_t type = 0, timeout = 0, length = READ_LIMIT;
    const int rc = EcatPIWatchDogQuery(ecat_dev, slave, &type, &timeout, g_ucCmdMask,
                                       g_ucCmdResule, &length);
    // The first slave that fails ends the command with its code; the slaves before it have already
    // been printed.
    if (rc != 0) {
      CONSOLE_ERR(FN, "rult", rc);
      return rc;
    }
    if (length > READ_LIMIT)
      length = READ_LIMIT;
    std::printf("[Slave %d]\r\n", slave);
    std::printf("Type:       %d\r\n", static_cast<int>(type));
    std::printf("Timeout:    %dms\r\n", static_cast<int>(timeout));
    std::printf("Size:       %d\r\n", static_cast<int>(length));
    std::printf("Mask:\r\n");
    // Both buffers are dumped within the pass, since the query for the next slave overwrites them.
    __show_hex_data(g_ucCmdMask, length);
    std::printf("Data:\r\n");
    __show_hex_data(g_ucCmdResule, length);
    std::printf("\r\n");
  }
  return 0;
}

int __handle_EcatPIWatchDogEnable(ECAT_HANDLE ecat_dev, int, char **argv) {
  const int rc = EcatPIWatchDogEnable(ecat_dev, console_number(argv[4]));
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIWatchDogEnable), "rult", rc);
  return rc;
}

int __handle_EcatPIWatchDogFeed(ECAT_HANDLE ecat_dev, int, char **) {
  const int rc = EcatPIWatchDogFeed(ecat_dev);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIWatchDogFeed), "rult", rc);
  return rc;
}

int __handle_EcatPIWatchDogStart(ECAT_HANDLE ecat_dev, int, char **argv) {
  // The time-out command line is a single entry, so one containing spaces must be quoted in the
  // shell. According to the usage texts this time-out is in microseconds, whereas
  // EcatPIWatchDogEnable takes milliseconds.
  const int rc = EcatPIWatchDogStart(ecat_dev, console_number(argv[4]), argv[5]);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIWatchDogStart), "rult", rc);
  return rc;
}

int __handle_EcatPIWatchDogStop(ECAT_HANDLE ecat_dev, int, char **) {
  const int rc = EcatPIWatchDogStop(ecat_dev);
  if (rc != 0)
    CONSOLE_ERR(SIG(EcatPIWatchDogStop), "rult", rc);
  return rc;
}

int __handle_RemoteCMD(ECAT_HANDLE ecat_dev, int argc, char **argv) {
  // Index 4 is the remote command word and its arguments follow. The row's minimum count of 5
  // guarantees that the word is there.
  return __handle_remote_cmd(ecat_dev, argc, argv, 4);
}

}  // namespace

// The order matters: usage is settled before the PDO check, so asking for help makes no library
// call here, and handlers may rely on the argument counts their rows promise.
int console_run_row(const console_row &row, ECAT_HANDLE h, int argc, char **argv) {
  if (wants_usage(row, argc, argv)) {
    // Asked for with "-h" it is help; otherwise the arguments were wrong.
    const bool help = asks_help(argc, argv);
    // The rows without a usage text all have the rule that never asks for one, so this test guards
    // rows added later with another rule.
    if (row.tail)
      std::fprintf(help ? stdout : stderr, "Parameter number error\r\nUsage: %s %s %s %s %s\r\n",
                   argv[0], argv[1], argv[2], argv[3], row.tail);
    if (help)
      return 0;
    // Wrong arguments leave by exception, not by return code, so they share the path of
    // console_number's errors. EcatPIWrite with two arguments has count 6 instead of 7 and ends
    // here; with a lone "-h" it prints to stdout and returns 0.
    throw tool_args::usage_error("");
  }
  if (row.pdo_check) {
    // A mismatch stops the command before its handler can touch process data. The ERR line carries
    // the handler's signature from the row, although the check is made here.
    const int rc = EcatCheckPdoVersionMatch(h);
    if (rc != 0) {
      CONSOLE_ERR(row.function, "EcatCheckPdoVersionMatch(ecat_dev)", rc);
      return rc;
    }
  }
  return row.handler(h, argc, argv);
}

// The command word and the handler are separate parameters because they can differ: Remote runs
// __handle_RemoteCMD, and EcatPIShowInfo is a second word for __handle_EcatShowPIInfo. The
// signature text is built from the handler's name.
#define ROW(name, handler, rule, count, pdo, tail) \
  {#name, __handle_##handler, SIG(handler), usage_rule::rule, count, pdo, tail}

// The array size is fixed by CONSOLE_ROWS, so a new row needs that constant raised: too many rows
// do not compile, while too few leave entries with null name and handler. The extern declaration
// in console.h is what makes this const table visible to other source files. When a handler starts
// reading a further argv entry, its row's rule and count must change with it.
const console_row __console_cmd_table[CONSOLE_ROWS] = {
    ROW(EcatBusRun, EcatBusRun, exact, 5, false, "<eni_file_name>"),
    ROW(EcatBusStop, EcatBusStop, any, 0, false, nullptr),
    ROW(EcatReset, EcatReset, any, 0, false, nullptr),
    ROW(EcatGetEniInfo, EcatGetEniInfo, any, 0, false, nullptr),
    ROW(EcatCheckRunningEni, EcatCheckRunningEni, exact, 5, false, "<eni_file_name>"),
    ROW(EcatRMEnableSet, EcatRMEnableSet, exact, 5, false, "<bEnable>"),
    ROW(EcatRMEnableGet, EcatRMEnableGet, any, 0, false, nullptr),
    ROW(EcatPIEnableSet, EcatPIEnableSet, exact, 5, true, "<bEnable>"),
    ROW(EcatPIEnableGet, EcatPIEnableGet, any, 0, true, nullptr),
    ROW(EcatPIReinitModeSetGlobal, EcatPIReinitModeSetGlobal, exact, 5, false,
        "<AUTO|ALL|EXCEPT_ASYNC|EXCEPT_SYNC>"),
    ROW(EcatPIReinitModeGetGlobal, EcatPIReinitModeGetGlobal, any, 0, false, nullptr),
    ROW(EcatPIGetRange, EcatPIGetRange, exact, 6, false,
        "{LOCAL_OUTPUT|LOCAL_INPUT|FAST_OUTPUT|SHADOW_OUTPUT|SHADOW_INPUT} <SlaveID>"),
    ROW(EcatPIClear, EcatPIClear, exact, 5, true, "{LOCAL_INPUT|LOCAL_OUTPUT|FAST_OUTPUT}"),
    ROW(EcatPIWrite, EcatPIWrite, exact, 7, true, "{LOCAL_OUTPUT|FAST_OUTPUT} <Offset> <Data>"),
    ROW(EcatPIMaskWrite, EcatPIMaskWrite, exact, 8, true,
        "{LOCAL_OUTPUT|FAST_OUTPUT} <Offset> <Mask> <Data>"),
    ROW(EcatPIRead, EcatPIRead, exact, 7, true,
        "{LOCAL_OUTPUT|LOCAL_INPUT|FAST_OUTPUT|SHADOW_OUTPUT|SHADOW_INPUT} <Offset> <Length>"),
    ROW(EcatPIASyncUpdateData, EcatPIASyncUpdateData, exact, 5, true, "{FAST_OUTPUT|SHADOW_INPUT}"),
    ROW(EcatPIOutputQueuePush, EcatPIOutputQueuePush, help_only, 5, true,
        "[<bReqClearQueue=0>, <u32TimeOutMs=1000>]"),
    ROW(EcatPIOutputQueueSize, EcatPIOutputQueueSize, any, 0, true, nullptr),
    ROW(EcatPIInputQueuePop, EcatPIInputQueuePop, help_only, 5, true,
        "[<bReqClearRemain=0>, <u32TimeOutMs=1000>]"),
    ROW(EcatPIInputQueueSize, EcatPIInputQueueSize, any, 0, true, nullptr),
    ROW(EcatSlavePIClear, EcatSlavePIClear, exact, 6, true,
        "{LOCAL_INPUT|LOCAL_OUTPUT|FAST_OUTPUT} <SlaveID>"),
    ROW(EcatSlavePIWrite, EcatSlavePIWrite, exact, 8, true,
        "{LOCAL_OUTPUT|FAST_OUTPUT} <SlaveID> <Offset> <Data>"),
    ROW(EcatSlavePIMaskWrite, EcatSlavePIMaskWrite, exact, 9, true,
        "{LOCAL_OUTPUT|FAST_OUTPUT} <SlaveID> <Offset> <Mask> <Data>"),
    ROW(EcatSlavePIRead, EcatSlavePIRead, exact, 8, true,
        "{LOCAL_OUTPUT|LOCAL_INPUT|FAST_OUTPUT|SHADOW_OUTPUT|SHADOW_INPUT} <SlaveID> <Offset> "
        "<Length>"),
    ROW(EcatSlaveIsActive, EcatSlaveIsActive, at_least, 5, true, "<SlaveID>"),
    ROW(EcatShowPIInfo, EcatShowPIInfo, any, 0, false, nullptr),
    ROW(EcatPIShowInfo, EcatShowPIInfo, any, 0, false, nullptr),
    ROW(EcatGetDiagnostics, EcatGetDiagnostics, help_only, 5, false, "[<SlaveID>...]"),
    ROW(EcatGetSlaveDiagnosticStates, EcatGetSlaveDiagnosticStates, help_only, 5, false,
        "[<SlaveID>...]"),
    ROW(EcatGetLastError, EcatGetLastError, help_only, 5, false, ""),
    ROW(EcatNetDiagnosticsGetSlaveLinkStatus, EcatNetDiagnosticsGetSlaveLinkStatus, help_only, 5,
        false, ""),
    ROW(EcatPIWatchDogConfig, EcatPIWatchDogConfig, at_least, 7, false,
        "<SlaveID> <Type> [<Mask>] <Data>"),
    ROW(EcatPIWatchDogQuery, EcatPIWatchDogQuery, help_only, 5, false, "[<SlaveID>,...]"),
    ROW(EcatPIWatchDogEnable, EcatPIWatchDogEnable, exact_or_help, 5, false, "<TimeoutMs>"),
    ROW(EcatPIWatchDogFeed, EcatPIWatchDogFeed, help_only, 5, false, ""),
    ROW(EcatPIWatchDogStart, EcatPIWatchDogStart, at_least, 6, false,
        "<TimeoutUs> <TimeoutCmdLine>"),
    ROW(EcatPIWatchDogStop, EcatPIWatchDogStop, help_only, 5, false, ""),
    ROW(Remote, RemoteCMD, at_least, 5, false, "<cmd> [args...]"),
};
