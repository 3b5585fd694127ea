// Offer of a sub-cycle prepared frame to the card's frame engine: where its
// inputs go, which outputs it carries, the slave-to-slave copies behind its
// inputs, and the frame itself with its period. The engine runs the frame on
// its own; the master never sends it.
#include <cstring>

#include "engine/cyclic_internal.h"
#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/s2s.h"

namespace ravn::cyclic {
namespace {

constexpr uint32_t kNoCode = 0xFFFFFFFFu;
// Given to the driver as the expected count when a command's presence bits carry none; the refusal
// message then prints it as -1.
constexpr uint32_t kNoWorkingCounter = 0xFFFFFFFFu;
// Refusals are errors: without the engine the frame's process data is not
// exchanged at all.
constexpr uint16_t kSeverity = ECAT_TRACE_SEVERITY_ERROR;

// In bytes of the input image, while the slave-to-slave callback works in bits and converts.
struct InputRange {
  uint32_t offset;
  uint32_t length;
};

// Working state of one offer, on the stack of offer() and reached by the copy callback through its
// context pointer. `failed` carries a refusal back, since the callback returns nothing.
struct Offer {
  tagEcatMaster* master;
  tagEcatPreparedFrame* frame;
  InputRange inputs[ECAT_PREPARED_OFFER_MAX_COMMANDS];
  uint16_t inputCount;
  bool failed;
};

// Input and output descriptions of the frame's datagrams; false on a refusal.
bool describe(Offer& offer) {
  tagEcatMaster* master = offer.master;
  tagEcatPreparedFrame* frame = offer.frame;
  const tagEcatSendQueueItem& item = frame->item;
  const uint8_t* end = frame->frame + item.length;
  for (uint16_t i = 0; i < item.commandCount; ++i) {
    const tagEcatCommand* command = item.commands[i];
    const uint8_t* data = command != nullptr ? command->dataPosition : nullptr;
    // A command whose data now lies outside this frame's bytes was built elsewhere since; its
    // position here would mean nothing, so it is skipped.
    if (data == nullptr || data < frame->frame || data >= end) continue;
    const tagEcatCyclicCommandPart& c = command->u.cyclic;
    if ((c.presence & ECAT_CYCCMD_INPUTOFFS) != 0) {
      const uint32_t wkc = (c.presence & ECAT_CYCCMD_CNT) != 0 ? c.cnt : kNoWorkingCounter;
      // Needs no bounds test, because offer() has limited the command count to the array's size
      // and a command adds at most one range.
      offer.inputs[offer.inputCount++] = {c.inputOffset, c.dataLength};
      const EcatResult r = EcatDriverCMDInputSet(master->driver, c.inputOffset, wkc, c.dataLength);
      if (ECAT_FAILED(r)) {
        EcatMasterSetError(master, kSeverity, kNoCode, "EcatDriverCMDInputSet error(%d) frame: %X, offset:%d, workcnt:%d, len:%d",
                           static_cast<int>(r), frame->task, static_cast<int>(c.inputOffset), static_cast<int>(wkc),
                           static_cast<int>(c.dataLength));
        return false;
      }
    }
    // Tested apart from the input bit, not as its alternative: a command with both bits is
    // described in both directions.
    if ((c.presence & ECAT_CYCCMD_OUTPUTOFFS) != 0) {
      // The driver is told where in the frame the output bytes go, counted from the frame's first
      // byte: data at frame + 26 gives 26.
      const uint32_t position = static_cast<uint32_t>(data - frame->frame);
      const EcatResult r = EcatDriverCMDOutputGet(master->driver, c.outputOffset, position, c.dataLength);
      if (ECAT_FAILED(r)) {
        EcatMasterSetError(master, kSeverity, kNoCode,
                           "EcatDriverCMDOutputGet error(%d) frame: %X, offset:%d, frame offset:%d, len:%d",
                           static_cast<int>(r), frame->task, static_cast<int>(c.outputOffset),
                           static_cast<int>(position), static_cast<int>(c.dataLength));
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The order matters: describe() collects the input ranges, the copy check matches copies against
// them, and only when both succeed is the frame handed over. A refusal on the way leaves it
// unsent, with a message.
void offer(tagEcatSendScheduler* scheduler, tagEcatPreparedFrame* frame) {
  tagEcatMaster* master = scheduler->master;
  if (frame->item.commandCount > ECAT_PREPARED_OFFER_MAX_COMMANDS) {
    EcatMasterSetError(master, kSeverity, kNoCode, "Unable prebuild the R5 frame: %X.", frame->task);
    return;
  }
  // Value initialization starts inputCount at 0 and failed at false, which both later steps rely
  // on.
  Offer state{};
  state.master = master;
  state.frame = frame;
  if (!describe(state)) return;
  EcatS2SMapInputsToOutputsCheck(master, &state, EcatSendSchedulerS2SCopyCallback);
  // The callback has already reported the refusal, so nothing more is said here.
  if (state.failed) return;
  tagEcatSendQueueItem& item = frame->item;
  item.master = master;
  item.portSelection = ECAT_SEND_PORT_R5;
  const uint16_t divider = ECAT_TASK_DIVIDER(frame->task);
  // The period is the master cycle split by the divider: 1000000 ns with divider 4 gives 250000
  // ns. A divider of 0 counts as 1 here, which avoids a division by zero.
  const uint32_t period = static_cast<uint32_t>(master->cycleTimeNs / (divider != 0 ? divider : 1));
  // The driver gets the prepared frame's own buffer, not a copy made here.
  const EcatResult r = EcatDriverCMDAddSend(master->driver, divider, period, frame->frame, item.length);
  if (ECAT_FAILED(r))
    EcatMasterSetError(master, kSeverity, kNoCode, "EcatDriverCMDAddSend error(%d) frame: %X, nsUpdateCycle:%d, len:%d",
                       static_cast<int>(r), frame->task, static_cast<int>(period), static_cast<int>(item.length));
}

}  // namespace ravn::cyclic

extern "C" RAVN_EXPORT void EcatSendSchedulerS2SCopyCallback(void* context, uint32_t sourceBit,
                                                             uint32_t destinationBit, uint32_t bitSize,
                                                             const void* /*entries*/) {
  auto* state = static_cast<ravn::cyclic::Offer*>(context);
  // After one refused copy the remaining ones are skipped, so a single message is written per
  // offer.
  if (state == nullptr || state->failed) return;
  bool behindFrame = false;
  for (uint16_t i = 0; i < state->inputCount && !behindFrame; ++i) {
    // Widened to 64 bits before the multiplication, since a byte offset from 0x20000000 up would
    // overflow 32 bits. Offset 10 with length 2 covers bits 80 to 95; bit 96 is outside.
    const uint64_t first = uint64_t{state->inputs[i].offset} * 8u;
    const uint64_t end = (uint64_t{state->inputs[i].offset} + state->inputs[i].length) * 8u;
    behindFrame = sourceBit >= first && sourceBit < end;
  }
  // A copy fed by inputs of another frame is no error; it is just not this frame's to register.
  if (!behindFrame) return;
  const EcatResult r = EcatDriverCMDS2SCopy(state->master->driver, sourceBit, destinationBit, bitSize);
  if (!ECAT_FAILED(r)) return;
  // Makes offer() stop before the frame is added to the engine.
  state->failed = true;
  EcatMasterSetError(state->master, ravn::cyclic::kSeverity, ravn::cyclic::kNoCode,
                     "EcatDriverCMDS2SCopy error(%d), frame: %X, input offset:%d, output offset:%d, len:%d",
                     static_cast<int>(r), state->frame->task, static_cast<int>(sourceBit),
                     static_cast<int>(destinationBit), static_cast<int>(bitSize));
}
