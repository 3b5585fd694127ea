// Stand-ins for commands, frames and command containers until the command
// and frame work replaces this whole file. Records are zeroed allocations
// that the matching destroy frees; a container appends for real, since the
// master's preparation reads what its frames hold.
#include <cstdlib>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/frame.h"
#include "ravn/master/osal.h"

extern "C" {

// Builds and frees commands, the containers that list them and the frames that hold one container
// each. Destroying a frame destroys its container, which destroys its commands only if its kind is
// ECAT_COMMAND_CONTAINER_OWNS; otherwise they stay with their holder. Zeroed records start with
// null arrays, which realloc and free both accept.
RAVN_EXPORT tagEcatCommand* EcatCommandCreate(void) {
  auto* command = static_cast<tagEcatCommand*>(calloc(1, sizeof(tagEcatCommand)));
  if (command == nullptr) return nullptr;
  command->refCount = 1;
  command->kind = ECAT_COMMAND_KIND_NONE;
  command->owner = ECAT_COMMAND_OWNER_MASTER;
  return command;
}

RAVN_EXPORT tagEcatCommand* EcatCommandCyclicCreate(void) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command != nullptr) command->kind = ECAT_COMMAND_KIND_CYCLIC;
  return command;
}

RAVN_EXPORT void EcatCommandDestroy(tagEcatCommand* command) {
  if (command == nullptr) return;
  // The kind selects the union member that holds the comment, so it must match the member that was
  // filled. A command of kind NONE has no comment freed.
  if (command->kind == ECAT_COMMAND_KIND_CYCLIC)
    free(command->u.cyclic.comment);
  else if (command->kind != ECAT_COMMAND_KIND_NONE)
    free(command->u.init.comment);
  free(command);
}

RAVN_EXPORT tagEcatCommandContainer* EcatCommandContainerCreate(uint8_t kind) {
  auto* container = static_cast<tagEcatCommandContainer*>(calloc(1, sizeof(tagEcatCommandContainer)));
  if (container != nullptr) container->kind = kind;
  return container;
}

RAVN_EXPORT void EcatCommandContainerDestroy(tagEcatCommandContainer* container) {
  if (container == nullptr) return;
  // Runs from the last command to the first; i stays one above the index, so the unsigned counter
  // can stop at 0.
  if (container->kind == ECAT_COMMAND_CONTAINER_OWNS)
    for (uint16_t i = container->count; i > 0; --i) EcatCommandDestroy(container->commands[i - 1]);
  free(container->commands);
  free(container->readCommands);
  free(container->writeCommands);
  free(container);
}

RAVN_EXPORT uint8_t EcatCommandContainerAddCmd(tagEcatCommandContainer* container, tagEcatCommand* command) {
  // Success is 1 and failure 0 here, unlike the EcatResult calls. The 16-bit count stops at 65535,
  // as one more would wrap it to 0.
  if (container == nullptr || command == nullptr || container->count == UINT16_MAX) return 0;
  auto* grown = static_cast<tagEcatCommand**>(
      realloc(container->commands, (container->count + 1u) * sizeof(tagEcatCommand*)));
  if (grown == nullptr) return 0;
  // Stored only after the null test: a failed realloc leaves the old array valid and still owned
  // by the container.
  container->commands = grown;
  command->containerIndex = container->count;
  container->commands[container->count++] = command;
  return 1;
}

RAVN_EXPORT EcatResult EcatCommandContainerInitVector(tagEcatCommandContainer* container, uint16_t capacity) {
  if (container == nullptr) return ECAT_E_INVALIDPOINTER;
  // Only recorded; adding a command grows the array by one slot regardless of it.
  container->capacity = capacity;
  return ECAT_S_OK;
}

RAVN_EXPORT tagEcatFrame* EcatFrameCreate(uint8_t containerKind) {
  auto* frame = static_cast<tagEcatFrame*>(calloc(1, sizeof(tagEcatFrame)));
  if (frame == nullptr) return nullptr;
  frame->container = EcatCommandContainerCreate(containerKind);
  if (frame->container == nullptr) {
    free(frame);
    return nullptr;
  }
  return frame;
}

RAVN_EXPORT void EcatFrameDestroy(tagEcatFrame* frame) {
  if (frame == nullptr) return;
  EcatCommandContainerDestroy(frame->container);
  free(frame);
}

}  // extern "C"
