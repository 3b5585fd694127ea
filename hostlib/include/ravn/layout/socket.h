// Socket channel: byte streams between host programs and the card firmware,
// carried as SOCK_ENTRY messages through the two socket rings of a channel's
// mailbox block (descriptors at 68 and 84, index pair and slot rules of the
// mailbox rings). Shared by the host library, the stand-in card firmware and
// the tools; records and constants only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

#include "ravn/layout/mailbox.h"

// One ring slot: this header, then `length` payload bytes.
typedef struct SOCK_ENTRY {
  uint32_t channel_id;  // connection number chosen by the host side
  uint32_t command;     // SOCK_CMD, carried unchanged
  uint32_t length;      // payload bytes
  uint32_t unused;
} SOCK_ENTRY;
RAVN_STATIC_ASSERT(sizeof(SOCK_ENTRY) == 16);
RAVN_STATIC_ASSERT(offsetof(SOCK_ENTRY, channel_id) == 0);
RAVN_STATIC_ASSERT(offsetof(SOCK_ENTRY, command) == 4);
RAVN_STATIC_ASSERT(offsetof(SOCK_ENTRY, length) == 8);
RAVN_STATIC_ASSERT(offsetof(SOCK_ENTRY, unused) == 12);

#define SOCK_ENTRY_HEADER_SIZE ((uint32_t)(sizeof(SOCK_ENTRY)))
// The socket rings share the mailbox rings' slot arithmetic.
RAVN_STATIC_ASSERT(SOCK_ENTRY_HEADER_SIZE == MAIL_ENTRY_HEADER_SIZE);

// Commands as the bridge uses them; other values travel as well. The bridge
// sends connection data as READ, so a card takes READ and WRITE alike as data.
enum SOCK_CMD RAVN_ENUM_TYPE(uint32_t) {
  SOCK_CMD_ACCEPT = 0,  // a new connection on the channel id
  SOCK_CMD_READ = 1,
  SOCK_CMD_WRITE = 2,
  SOCK_CMD_CLOSE = 3,
};

// Largest piece the host posts in one entry (less when the slot is smaller).
#define SOCK_HOST_PIECE_MAX UINT32_C(1024)
// Largest payload of a card-to-host entry: the buffer the bridge reads into.
#define SOCK_CARD_PAYLOAD_MAX UINT32_C(2048)

// Payload that one slot of a ring with this unit carries from the host.
RAVN_CONSTEXPR uint32_t sock_host_piece(uint32_t unit) {
  const uint32_t room = unit > SOCK_ENTRY_HEADER_SIZE ? unit - SOCK_ENTRY_HEADER_SIZE : 0;
  return room < SOCK_HOST_PIECE_MAX ? room : SOCK_HOST_PIECE_MAX;
}
RAVN_CONSTEXPR_ASSERT(sock_host_piece(0x410) == 1024);
RAVN_CONSTEXPR_ASSERT(sock_host_piece(0x1000) == 1024);
RAVN_CONSTEXPR_ASSERT(sock_host_piece(256) == 240);
RAVN_CONSTEXPR_ASSERT(sock_host_piece(16) == 0);

// Largest payload a card-to-host slot of this unit may carry.
RAVN_CONSTEXPR uint32_t sock_card_payload(uint32_t unit) {
  const uint32_t room = unit > SOCK_ENTRY_HEADER_SIZE ? unit - SOCK_ENTRY_HEADER_SIZE : 0;
  return room < SOCK_CARD_PAYLOAD_MAX ? room : SOCK_CARD_PAYLOAD_MAX;
}
RAVN_CONSTEXPR_ASSERT(sock_card_payload(0x410) == 1024);
RAVN_CONSTEXPR_ASSERT(sock_card_payload(0x810) == 2048);
RAVN_CONSTEXPR_ASSERT(sock_card_payload(0x1000) == 2048);
