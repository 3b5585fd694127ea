/* A C11 caller of the host library: every public header, a constant and a
 * record of each, checked at compile time (built with -pedantic-errors) and a
 * few calls at run time. */
#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_services.h"
#include "ravn/api_sock.h"
#include "ravn/api_status.h"
#include "ravn/layout/bar.h"
#include "ravn/layout/board_io.h"
#include "ravn/layout/driver.h"
#include "ravn/layout/mailbox.h"
#include "ravn/layout/pdo.h"
#include "ravn/layout/piinfo.h"
#include "ravn/layout/segments.h"
#include "ravn/layout/socket.h"
#include "ravn/pci_compat.h"
#include "ravn/pci_if.h"
#include "ravn/pci_mailbox.h"
#include "ravn/pci_os_types.h"
#include "ravn/pci_pdo.h"
#include "ravn/pci_types.h"
#include "ravn/pi_map.h"

#include <stdio.h>
#include <string.h>

/* api_board.h, api_ecat.h, api_pi.h, api_services.h, api_status.h, pci_types.h */
RAVN_STATIC_ASSERT(BOARD_FILE_MAX_SIZE == 0x500000u && sizeof(ECAT_INFO) == 4);
/* The sizes are written as numbers because a C program and the library exchange these records as
   raw bytes. A new member or different padding stops the build here instead of shifting fields at
   run time. */
RAVN_STATIC_ASSERT(ECAT_ENI_MAX_SIZE == 0x1400000u && sizeof(ECAT_ENI_INFO_EX) == 144);
RAVN_STATIC_ASSERT(FAST_OUTPUT == 2 && PI_ASYNC_CYCLE_ACCESS == 1 && ECAT_PI_AREA_SIZE == 8192u);
RAVN_STATIC_ASSERT(sizeof(ECAT_SLAVE_INFO) == 56 && sizeof(ECAT_SLAVE_LINK_STATUS) == 488);
RAVN_STATIC_ASSERT(PCI_ECAT_INVALID_ARGUMENT == 32770);
RAVN_STATIC_ASSERT(sizeof(BOARD_INFO) == 108 && sizeof(DRIVER_INFO) == 68);
/* api_sock.h with layout/socket.h */
RAVN_STATIC_ASSERT(SOCK_CMD_ACCEPT == 0 && SOCK_CMD_READ == 1 && SOCK_CMD_WRITE == 2 &&
                   SOCK_CMD_CLOSE == 3);
RAVN_STATIC_ASSERT(sizeof(SOCK_ENTRY) == 16 && SOCK_ENTRY_HEADER_SIZE == 16 &&
                   SOCK_CARD_PAYLOAD_MAX == 2048);
/* pci_mailbox.h with layout/mailbox.h */
RAVN_STATIC_ASSERT(MAIL_CMD_BUS_RUN == 9 && MAIL_CMD_TIMEOUT_TRIGGER_OFF == 102 &&
                   MAIL_CMD_COUNT == 67 && MAIL_CMD_MAX == 102);
RAVN_STATIC_ASSERT(sizeof(MAIL_RING_DESC) == 16 && sizeof(MAIL_ENTRY_HEADER) == 16 &&
                   sizeof(channel_mailbox_block) == 100 && sizeof(MAIL_FILE_OPEN_REQ) == 144);
/* A staging area holds exactly one file chunk, so the two constants must change together. The
   sizeof test only demands that the type is complete in C. */
RAVN_STATIC_ASSERT(MAIL_STAGING_SIZE == MAIL_FILE_CHUNK && sizeof(mail_ring) > 0);
/* layout/bar.h, board_io.h, driver.h */
RAVN_STATIC_ASSERT(BAR_CONFIG_DONE_MAGIC == 0x52564E43u && sizeof(bar2_config) == 136);
RAVN_STATIC_ASSERT(BAR2_HEARTBEAT == 400 && sizeof(bar2_board_words) == 40);
RAVN_STATIC_ASSERT(IOCTL_WAIT_IRQ == 0xC0186406UL && sizeof(irq_wait_req) == 24 &&
                   sizeof(board_lookup_req) == 84);
/* layout/pdo.h, piinfo.h, segments.h */
RAVN_STATIC_ASSERT(PDO_MODULE_OFFSET == 0xC5248 && sizeof(pdo_module) == 0x107328 &&
                   sizeof(PI_WATCHDOG_RECORD) == 16);
/* The pending field's offset is pinned as well as the total, since members could trade places
   without changing the size. It starts 12 bytes before the end. */
RAVN_STATIC_ASSERT(PI_INFO_MAX_SLAVES == 4096 && sizeof(PI_INFO) == 156728 &&
                   PI_INFO_FAST_PENDING_OFFSET == 156716);
/* The struct must fill the 10 MiB segment exactly, so a grown member has to be paid for elsewhere
   in it. */
RAVN_STATIC_ASSERT(PI_SHARED_MEMORY_SIZE == 0xA00000 &&
                   sizeof(struct pi_shared_memory) == PI_SHARED_MEMORY_SIZE);
/* pci_pdo.h, pi_map.h, pci_if.h, pci_os_types.h */
RAVN_STATIC_ASSERT(PI_AREA_COUNT == 5 && PI_HOST_IMAGE_SIZE == 8192 && sizeof(pi_buff_ops) == 48);
RAVN_STATIC_ASSERT(sizeof(ecat_slave_active_cache) == 56);
/* The thread record must have room for at least the platform's thread id; its exact size may vary. */
RAVN_STATIC_ASSERT(sizeof(ecat_os_thread) >= sizeof(ravn_thread_id_t) && sizeof(ravn_lock_t) > 0);

static int failures;
/* Reports and carries on, so one run lists every failed check; the count decides the exit code. */
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  uint8_t dst[2] = {0, 0};
  const uint8_t src[2] = {0xFF, 0xFF};
  uint32_t value = 0;

  check(strcmp(DriverGetErrStr(PCI_ECAT_INVALID_ARGUMENT), "Unknown") != 0, "status text");
  check(sock_host_piece(0x410) == SOCK_HOST_PIECE_MAX, "socket piece helper");
  /* Helpers defined for C++ users must give C the same results, hence the literal offset. */
  check(mailbox_block_offset(1) == 0x200C00, "mailbox block helper");
  ecat_bitmemcpy(dst, 4, src, 0, 8);
  /* Eight set bits go to bit position 4, counted from the lowest bit. Four fill the upper half of
     the first byte and four the lower half of the second. */
  check(dst[0] == 0xF0 && dst[1] == 0x0F, "bit copy");
  /* Exported variables the library fills at load read the same from here. */
  check(getSharedMemory_piinfo(0, 0) != NULL && __pi_shared_memory != NULL &&
            __pi_shared_memory->version == PI_SHARED_MEMORY_VERSION,
        "process-image segment");
  check(pm != NULL && getMutex_mailbox(0, 0, 0) != NULL, "lock space");
  /* Comparing addresses shows that this program and the library see the same table and the same
     function, although the table has a name as common as ops. */
  check(ops[PI_OPS_NORMAL].read == _pi_buff_normal_read, "operation table");
  check(EcatGetEniInfo(NULL, NULL) == PCI_ERR_INVALID_HANDLE, "null handle");
  check(BoardBAR1Read(NULL, 0, &value) != 0, "null board handle");
  return failures == 0 ? 0 : 1;
}
