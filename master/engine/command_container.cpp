// Command containers: a main list that grows one entry at a time (or in
// bulk), and the reserved read and write lists the scheduler refills on
// every pass within a preallocated capacity.
#include <cstdlib>

#include "engine/command_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/error.h"

namespace {

// Grows a list by `more` entries, never below a preallocated capacity (the
// reserved appends rely on it). The list is unchanged on failure.
bool grow(tagEcatCommand**& list, uint16_t count, uint32_t more, uint16_t capacity) {
  // The sum is taken in 32 bits, so 65535 held plus 1 gives 65536 and is refused instead of
  // wrapping the 16-bit count to 0.
  const uint32_t wanted = uint32_t{count} + more;
  if (wanted > UINT16_MAX) return false;
  // A list that exists is taken to have room for `capacity` entries: with capacity 8, 3 held and 2
  // more, nothing is allocated.
  if (list != nullptr && wanted <= capacity) return true;
  // Past the capacity the list gets exactly what is needed, so a ninth command on capacity 8 gives
  // 9 entries and a tenth reallocates again.
  const uint32_t entries = wanted > capacity ? wanted : capacity;
  // The result stays apart from `list` until it is tested, because a failed realloc leaves the old
  // block valid and `list` must still point to it.
  auto* grown = static_cast<tagEcatCommand**>(realloc(list, entries * sizeof(tagEcatCommand*)));
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

// `list` and `count` refer to the container's own fields, so one routine serves the main, read and
// write lists. The count rises only once the room is there.
uint8_t append(tagEcatCommandContainer* container, tagEcatCommand**& list, uint16_t& count,
               tagEcatCommand* command) {
  if (container == nullptr || command == nullptr) return 0;
  if (!grow(list, count, 1, container->capacity)) return 0;
  list[count++] = command;
  return 1;
}

// Takes the list pointer by value because it never allocates: a full list, or one not yet
// allocated, is refused with the same code as a null command.
EcatResult append_reserved(const tagEcatCommandContainer* container, tagEcatCommand** list, uint16_t& count,
                           tagEcatCommand* command) {
  if (container == nullptr || command == nullptr || list == nullptr || count >= container->capacity)
    return ECAT_E_RESERVED_CMD;
  list[count++] = command;
  return ECAT_S_OK;
}

// Frees the pointer array only and releases no command. The list ends null with count 0, a state
// the growing appends can start from again.
void free_list(tagEcatCommand**& list, uint16_t& count) {
  for (uint16_t i = 0; i < count; ++i) list[i] = nullptr;
  free(list);
  list = nullptr;
  count = 0;
}

}  // namespace

extern "C" {

RAVN_EXPORT tagEcatCommandContainer* EcatCommandContainerCreate(uint8_t kind) {
  // Zeroed memory means null lists and capacity 0, which EcatCommandContainerInitVector requires
  // and from which the plain appends grow entry by entry.
  auto* container = static_cast<tagEcatCommandContainer*>(calloc(1, sizeof(tagEcatCommandContainer)));
  if (container != nullptr) container->kind = kind;
  return container;
}

RAVN_EXPORT void EcatCommandContainerDestroy(tagEcatCommandContainer* container) {
  if (container == nullptr) return;
  // Only an owning container drops a reference per entry, last added first. For other kinds just
  // the array goes and the commands stay with their holders.
  if (container->kind == ECAT_COMMAND_CONTAINER_OWNS) {
    for (uint16_t i = container->count; i > 0; --i) {
      ravn::command::release(container->commands[i - 1]);
      container->commands[i - 1] = nullptr;
    }
  }
  free(container->commands);
  // The side lists only borrow commands of the main lists of other frames.
  free_list(container->readCommands, container->readCount);
  free_list(container->writeCommands, container->writeCount);
  free(container);
}

RAVN_EXPORT uint8_t EcatCommandContainerAddCmd(tagEcatCommandContainer* container, tagEcatCommand* command) {
  if (container == nullptr || append(container, container->commands, container->count, command) == 0) return 0;
  // The count has already risen, so the new entry's index is one less: the first command gets 0.
  command->containerIndex = static_cast<uint16_t>(container->count - 1);
  return 1;
}

RAVN_EXPORT uint8_t EcatCommandContainerAddCmdRead(tagEcatCommandContainer* container, tagEcatCommand* command) {
  // Tested before the call because passing the list and count by reference already goes through
  // the container.
  if (container == nullptr) return 0;
  return append(container, container->readCommands, container->readCount, command);
}

RAVN_EXPORT uint8_t EcatCommandContainerAddCmdWrite(tagEcatCommandContainer* container, tagEcatCommand* command) {
  if (container == nullptr) return 0;
  return append(container, container->writeCommands, container->writeCount, command);
}

RAVN_EXPORT EcatResult EcatCommandContainerAddCmds(tagEcatCommandContainer* container, tagEcatCommand** commands,
                                                   uint32_t count) {
  if (container == nullptr || (commands == nullptr && count > 0)) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_S_OK;
  // grow would refuse this sum too, but the caller would then hear out of memory: 65000 held plus
  // 600 more is an invalid argument.
  if (uint32_t{container->count} + count > UINT16_MAX) return ECAT_E_INVALIDARG;
  // A failed append leaves the list as it was: an owning container must not
  // forget the commands it already holds.
  if (!grow(container->commands, container->count, count, container->capacity)) return ECAT_E_OUTOFMEMORY;
  // The count stays at its old value during the copy: with 3 held, commands[0] lands in slot 3.
  for (uint32_t i = 0; i < count; ++i) container->commands[container->count + i] = commands[i];
  container->count = static_cast<uint16_t>(container->count + count);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCommandContainerInitVector(tagEcatCommandContainer* container, uint16_t capacity) {
  if (container == nullptr) return ECAT_E_INVALIDPOINTER;
  // A main list in use is refused, since replacing it would lose its commands. A second call is
  // refused too, even after capacity 0, because the main list is then not null.
  if (container->commands != nullptr || container->capacity != 0) return ECAT_E_INVALIDARG;
  // calloc may answer null for zero entries, which would look like a failure. The stored capacity
  // stays 0, so reserved appends are still refused.
  const size_t entries = capacity > 0 ? capacity : 1;
  auto* main = static_cast<tagEcatCommand**>(calloc(entries, sizeof(tagEcatCommand*)));
  auto* read = static_cast<tagEcatCommand**>(calloc(entries, sizeof(tagEcatCommand*)));
  auto* write = static_cast<tagEcatCommand**>(calloc(entries, sizeof(tagEcatCommand*)));
  // All three arrays are obtained before the container is touched, so a failure leaves it as it
  // was. Freeing the null ones does nothing.
  if (main == nullptr || read == nullptr || write == nullptr) {
    free(main);
    free(read);
    free(write);
    return ECAT_E_OUTOFMEMORY;
  }
  // Side lists grown one by one before are replaced: the scheduler refills
  // them on every pass.
  free(container->readCommands);
  free(container->writeCommands);
  container->commands = main;
  container->readCommands = read;
  container->writeCommands = write;
  container->count = 0;
  container->readCount = 0;
  container->writeCount = 0;
  // From here on grow and the reserved appends count on all three lists having this much room.
  container->capacity = capacity;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCommandContainerAddReservedCmd(tagEcatCommandContainer* container,
                                                          tagEcatCommand* command) {
  if (container == nullptr) return ECAT_E_RESERVED_CMD;
  return append_reserved(container, container->commands, container->count, command);
}

RAVN_EXPORT EcatResult EcatCommandContainerAddReservedCmdRead(tagEcatCommandContainer* container,
                                                              tagEcatCommand* command) {
  if (container == nullptr) return ECAT_E_RESERVED_CMD;
  return append_reserved(container, container->readCommands, container->readCount, command);
}

RAVN_EXPORT EcatResult EcatCommandContainerAddReservedCmdWrite(tagEcatCommandContainer* container,
                                                               tagEcatCommand* command) {
  if (container == nullptr) return ECAT_E_RESERVED_CMD;
  return append_reserved(container, container->writeCommands, container->writeCount, command);
}

}  // extern "C"
