// The frame of every card-API function, walked from its table: bad handles,
// each mandatory argument missing alone and together with a bad handle (so
// the order shows), each guard failing alone; on every such path the call
// changes nothing, neither the master's record nor the caller's buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/frame.h"
#include "api_support.h"
#include "ravn/master/error.h"
#include "ravn/master/object.h"
#include "ravn/master/master_cycle.h"

namespace ravn::test {
namespace {
namespace api_guard_test {

using ravn::api::Kind;
using ravn::api::Row;

// Every pointer a call gets points into this poisoned block; a failed call
// must leave it as it was.
struct Scratch {
  // The block is aligned to 8 so that pointers, uint64_t and the API's structures can be placed at
  // offsets that are multiples of 8. The highest offset in use is 1000, where a uint32_t ends at
  // byte 1003, still inside the 1024 bytes.
  alignas(8) uint8_t bytes[1024];
  // The poison is neither zero nor a small number, so a call that merely clears an output on its
  // error path is noticed too. Only a write of 0xA5 itself would leave no trace.
  Scratch() { std::memset(bytes, 0xA5, sizeof bytes); }
  // Hands out a typed pointer to a slot of the block. Nothing checks the offset: the caller keeps
  // offset plus the size of the object within 1024 and the offset a multiple of T's alignment. T
  // may be void, for arguments that only have to be some non-null address.
  template <class T>
  T* at(size_t offset) {
    return reinterpret_cast<T*>(bytes + offset);
  }
  // Looks at the whole block and not only at the slots a call was given, so a write past the end
  // of a slot or into the gap between two slots counts as a change as well.
  bool untouched() const {
    for (uint8_t b : bytes)
      if (b != 0xA5) return false;
    return true;
  }
};

// given[i]: whether the row's i-th mandatory argument is passed (a missing
// one is null, 0 or a value the row refuses).
using Given = std::vector<bool>;
using Invoke = std::function<EcatResult(void* h, const Given& given, Scratch& s)>;

// One driver table shared by the calls that take a driver. The walks later require
// CountingDriver::calls to be zero, which shows that the refused calls ended before they reached a
// driver operation. A call here that does get through to the driver would break those
// expectations.
tagEcatDriver g_driver = CountingDriver::table();

// Turns a flag of Given into an argument: the pointer itself when the argument is passed, null
// when the walk leaves it out. Numbers cannot use this, so lengths and counts are chosen with a
// conditional at their call.
template <class T>
T* maybe(bool given, T* p) {
  return given ? p : nullptr;
}

// A name of 256 characters plus the terminator, used as the refused value for the name check of
// EcatCreateMasterEx. That check is exercised with a bad value instead of a null pointer. It lives
// at namespace scope, so the pointer from c_str() stays valid during the call.
const std::string kLongName(256, 'n');
// The second unit, 0x0100, is not zero but its low byte is. Taken as 16-bit units the text has
// three characters before the terminator; code that narrows each unit to its low byte sees an end
// after the first. It is the refused value for the second check of EcatLoadConfigFromFileW.
const uint16_t kPathWithZeroLowByte[] = {'a', 0x0100, 'b', 0};
const uint16_t kPath[] = {'/', 'x', 0};

// The walks compare result codes, so a function that answers with a pointer is translated here:
// null becomes the code expected for a bad handle, anything else becomes success.
EcatResult from_pointer(const void* p) { return p != nullptr ? ECAT_S_OK : ECAT_E_INVALIDARG; }
// The three hooks below do nothing. They supply a non-null function of the right signature where a
// handler is mandatory, and their return values play no part in what the tests check.
uint32_t hook(void*, uint8_t*, uint8_t*) { return 0; }
void mailbox_hook(void*) {}
EcatResult state_hook(void*) { return ECAT_S_OK; }

// A variable handle of the master h: a key registered in the object storage
// as h's, without a configuration. Any other h passes as it is.
void* variable_of(void* h) {
  // The object storage is given the address of the key, so the key has to outlive this call. A
  // static std::map provides that: its nodes do not move when further masters add entries, and a
  // second call for the same handle finds the same key again.
  static std::map<void*, tagEcatPiVarKey> keys;
  tagEcatMaster* m = nullptr;
  // A null, freed or foreign handle finds no master and is returned unchanged, so the variable
  // function itself receives the bad handle. The same happens to every handle after the library is
  // torn down.
  if (EcatMasterCreatorFindMaster(nullptr, h, &m) != ECAT_S_OK || m == nullptr) return h;
  tagEcatPiVarKey* key = &keys[h];
  // The key is stored under the variable-handle kind with the master's object as its owner, which
  // is what lets a variable function accept it although the master has no configuration. With a
  // plain pointer the argument walk would see the handle refused instead of the missing argument.
  ravn::object_call_first<ECAT_CB_STORAGE_ADD>(m->object, static_cast<void*>(key), ravn::api::kVariableHandle,
                                               static_cast<void*>(m->object));
  return key;
}
// A list of one slave, entry 0, used wherever a function takes a count and a list. The count
// passed beside it is 1, or 0 where the row refuses an empty list and the walk leaves that
// argument out.
const uint16_t kSlaveList[] = {0};

// One way to call each function of the tables. A function with a row and
// without an entry here, or the other way round, fails the walk.
const std::map<std::string, Invoke>& invokers() {
  // Built once on first use and keyed by the row's name. An entry reads its flags by the number of
  // the check in the row, not by the position of the parameter, and the two often differ. Given
  // holds exactly checkCount flags and its index is unchecked, so an entry may read g[k] only if
  // its row has more than k checks.
  static const std::map<std::string, Invoke> k = {
      {"EcatDebugLogger", [](void*, const Given&, Scratch&) { EcatDebugLogger("x"); return ECAT_S_OK; }},
      {"EcatGetMasterVersion",
       [](void*, const Given& g, Scratch& s) {
         // The second pointer is passed without a flag because the row has no check the entry
         // could switch off for it. Entries throughout the map follow this pattern: an argument
         // without a flag is simply given a usable value.
         return EcatGetMasterVersion(maybe(g[0], s.at<uint32_t>(0)), s.at<uint32_t>(4));
       }},
      {"EcatGetErrorMessage",
       [](void*, const Given& g, Scratch& s) {
         // The flags are numbered buffer, size pointer, buffer length, while the parameters run
         // buffer, length, size pointer. With g[2] false the length becomes 0 and both pointers
         // stay good. The 64 bytes of text end well before the size slot at 128.
         return EcatGetErrorMessage(0x8002, maybe(g[0], s.at<char>(0)), g[2] ? 64 : 0,
                                    maybe(g[1], s.at<uint32_t>(128)));
       }},
      {"EcatCreateEvent", [](void*, const Given&, Scratch&) { return ECAT_S_OK; }},
      {"EcatDestroyEvent", [](void*, const Given&, Scratch&) { return EcatDestroyEvent(nullptr); }},
      {"EcatWaitEvent", [](void*, const Given&, Scratch&) { return EcatWaitEvent(nullptr, 1); }},
      {"EcatMasterGetObject", [](void* h, const Given&, Scratch&) { return from_pointer(EcatMasterGetObject(h)); }},
      {"EcatMasterGetDriver",
       [](void* h, const Given&, Scratch&) {
         // The returned driver is dropped, because null would be ambiguous. The call is still
         // made, so the walk's checks on the record and on the driver count cover it, and the code
         // reported comes from looking the handle up as an object.
         EcatMasterGetDriver(h);
         // Null also for a known master that is not connected: only the
         // handle walk below tells it apart.
         return EcatMasterGetObject(h) != nullptr ? ECAT_S_OK : ECAT_E_INVALIDARG;
       }},
      {"EcatMasterGetProductName",
       [](void*, const Given& g, Scratch& s) {
         return EcatMasterGetProductName(s.at<char>(0), maybe(g[0], s.at<uint32_t>(128)));
       }},
      {"EcatGetCurrentYear", [](void*, const Given&, Scratch&) { EcatGetCurrentYear(); return ECAT_S_OK; }},
      {"EcatGetCurrentMonth", [](void*, const Given&, Scratch&) { EcatGetCurrentMonth(); return ECAT_S_OK; }},
      {"EcatGetCurrentDay", [](void*, const Given&, Scratch&) { EcatGetCurrentDay(); return ECAT_S_OK; }},
      {"EcatGetAdapterList",
       [](void*, const Given& g, Scratch& s) {
         return EcatGetAdapterList(&g_driver, maybe(g[0], s.at<uint16_t**>(0)), maybe(g[1], s.at<uint16_t>(16)));
       }},
      {"EcatDriverIsAvailable",
       [](void*, const Given& g, Scratch& s) {
         return EcatDriverIsAvailable(&g_driver, maybe(g[0], s.at<uint8_t>(0)));
       }},
      {"EcatCreateMaster", [](void*, const Given& g, Scratch& s) { return EcatCreateMaster(maybe(g[0], s.at<void*>(0))); }},
      {"EcatCreateMasterEx",
       [](void*, const Given& g, Scratch& s) {
         // Check 0 is the output pointer and check 1 the name, the reverse of the parameters.
         // Leaving out check 1 passes the 256-character name, since the refused value here is a
         // name that is too long and not a missing one.
         return EcatCreateMasterEx(g[1] ? "QELMaster" : kLongName.c_str(), maybe(g[0], s.at<void*>(0)));
       }},
      {"EcatMasterGetInitParameter",
       [](void*, const Given& g, Scratch& s) {
         // Three checks in yet another order: g[0] is the buffer, g[1] its length, g[2] the key.
         // Leaving out g[1] gives length 0 with a good buffer, so the length check is seen failing
         // alone.
         return EcatMasterGetInitParameter(nullptr, nullptr, g[2] ? "Key" : nullptr, 1, maybe(g[0], s.at<char>(0)),
                                           g[1] ? 64 : 0);
       }},
      {"EcatMasterGetConfigurationsCount",
       [](void*, const Given& g, Scratch& s) { return EcatMasterGetConfigurationsCount(maybe(g[0], s.at<uint32_t>(0))); }},
      {"EcatMasterGetConfigurationName",
       [](void*, const Given& g, Scratch& s) {
         return EcatMasterGetConfigurationName(0, s.at<char>(0), maybe(g[0], s.at<uint32_t>(128)));
       }},
      {"EcatMasterGetInitString",
       [](void*, const Given& g, Scratch& s) {
         // This flag works the other way round: the accepted value of the first argument is null,
         // and leaving it out passes a non-null address. Changing it to maybe() like its
         // neighbours would swap the two cases.
         return EcatMasterGetInitString(g[0] ? nullptr : s.at<void>(512), s.at<char>(0),
                                        maybe(g[1], s.at<uint32_t>(128)));
       }},
      {"ApiEcatGetMasterProcessTasksList",
       [](void*, const Given& g, Scratch& s) {
         return ApiEcatGetMasterProcessTasksList(nullptr, maybe(g[1], s.at<char>(0)), g[0] ? 64 : 0);
       }},
      {"EcatFreeMaster", [](void* h, const Given&, Scratch&) { return EcatFreeMaster(h); }},
      {"EcatLoadConfigFromFileA",
       [](void* h, const Given& g, Scratch&) { return EcatLoadConfigFromFileA(h, g[0] ? "/nonexistent.xml" : nullptr); }},
      {"EcatLoadConfigFromFileW",
       [](void* h, const Given& g, Scratch&) {
         // The two checks share one parameter. With g[0] false the path is null; with only g[1]
         // false it is a good pointer to the text whose second unit has a zero low byte; with both
         // true it is the plain path. Null has to be tested first, because a null path has no
         // content to judge.
         return EcatLoadConfigFromFileW(h, !g[0] ? nullptr : g[1] ? kPath : kPathWithZeroLowByte);
       }},
      {"EcatLoadConfigFromString",
       [](void* h, const Given&, Scratch& s) { return EcatLoadConfigFromString(h, "<x", 2, 0, s.at<uint32_t>(0)); }},
      {"EcatDownloadConfigAsString",
       [](void* h, const Given& g, Scratch& s) {
         return EcatDownloadConfigAsString(h, maybe(g[0], s.at<char>(0)), s.at<uint32_t>(512), 0, s.at<uint8_t>(520));
       }},
      {"EcatMasterGetCRC",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterGetCRC(h, s.at<char>(0), maybe(g[0], s.at<uint32_t>(512)));
       }},
      {"EcatLoadProjectAsString",
       [](void* h, const Given& g, Scratch&) { return EcatLoadProjectAsString(h, g[0] ? "p" : nullptr, 1, 1, 1); }},
      {"EcatDownloadProjectAsString",
       [](void* h, const Given& g, Scratch& s) {
         return EcatDownloadProjectAsString(h, maybe(g[0], s.at<char>(0)), s.at<uint32_t>(512), 0, s.at<uint8_t>(520));
       }},
      {"EcatConnectMaster",
       [](void* h, const Given& g, Scratch&) {
         // The cast passes a char16_t literal as the uint16_t text the API takes; the two types
         // have the same width. The driver is the counting table, so a connect that got as far as
         // the driver would show up in the walks' count.
         return EcatConnectMaster(h, 0, g[0] ? reinterpret_cast<const uint16_t*>(u"ravn0") : nullptr, nullptr, &g_driver);
       }},
      {"EcatDisconnectMaster", [](void* h, const Given&, Scratch&) { return EcatDisconnectMaster(h); }},
      {"EcatIsMasterStarted",
       [](void* h, const Given& g, Scratch& s) { return EcatIsMasterStarted(h, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatStartCyclicOperation", [](void* h, const Given&, Scratch&) { return EcatStartCyclicOperation(h, 1000, 10000, 0); }},
      {"EcatStopCyclicOperation", [](void* h, const Given&, Scratch&) { return EcatStopCyclicOperation(h); }},
      {"EcatSetAutoRecoveryTimeout", [](void* h, const Given&, Scratch&) { return EcatSetAutoRecoveryTimeout(h, 100); }},
      {"EcatSetHotPlugTimeout", [](void* h, const Given&, Scratch&) { return EcatSetHotPlugTimeout(h, 100); }},
      {"EcatSetExternalCycleTime", [](void* h, const Given&, Scratch&) { return EcatSetExternalCycleTime(h, 0); }},
      {"EcatMasterAbout",
       [](void* h, const Given&, Scratch& s) { return EcatMasterAbout(h, s.at<char>(0), s.at<uint32_t>(1000)); }},
      {"EcatMasterID",
       [](void* h, const Given&, Scratch& s) { return EcatMasterID(h, s.at<char>(0), s.at<uint32_t>(1000)); }},
      {"EcatUpdateProcessImage", [](void* h, const Given&, Scratch&) { return EcatUpdateProcessImage(h); }},
      {"EcatUpdateProcessImageInputs", [](void* h, const Given&, Scratch&) { return EcatUpdateProcessImageInputs(h); }},
      {"EcatUpdateProcessImageOutputs", [](void* h, const Given&, Scratch&) { return EcatUpdateProcessImageOutputs(h); }},
      {"EcatSetExtCtrlTaskHandler",
       [](void* h, const Given& g, Scratch& s) {
         // The handler and its context are separate checks. The context is any non-null address,
         // here the start of the scratch block, so a frame that wrote through it would be caught
         // by untouched().
         return EcatSetExtCtrlTaskHandler(h, g[0] ? hook : nullptr, maybe(g[1], s.at<void>(0)));
       }},
      {"EcatResetExtCtrlTaskHandler", [](void* h, const Given&, Scratch&) { return EcatResetExtCtrlTaskHandler(h); }},
      {"EcatRequestMasterState", [](void* h, const Given&, Scratch&) { return EcatRequestMasterState(h, 2); }},
      {"EcatGetMasterState",
       [](void* h, const Given& g, Scratch& s) { return EcatGetMasterState(h, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatGetMasterReqState",
       [](void* h, const Given& g, Scratch& s) { return EcatGetMasterReqState(h, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatGetStatistics",
       [](void* h, const Given& g, Scratch& s) { return EcatGetStatistics(h, maybe(g[0], s.at<tagEcatStatistics>(0))); }},
      {"EcatResetStatistics", [](void* h, const Given&, Scratch&) { return EcatResetStatistics(h); }},
      // ---- process image, variables, hooks
      {"EcatSetExtPrevWriteCtrlTaskHandler",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSetExtPrevWriteCtrlTaskHandler(h, g[0] ? hook : nullptr, maybe(g[1], s.at<void>(0)));
       }},
      {"EcatSetExtTimerCtrlHandler",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSetExtTimerCtrlHandler(h, g[0] ? hook : nullptr, maybe(g[1], s.at<void>(0)));
       }},
      {"EcatSetExtMailboxTimerCtrlHandler",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSetExtMailboxTimerCtrlHandler(h, g[0] ? mailbox_hook : nullptr, maybe(g[1], s.at<void>(0)));
       }},
      {"EcatGetProcessImageSize",
       [](void* h, const Given& g, Scratch& s) {
         // Two 16-bit outputs side by side at offsets 0 and 2. The Ex variant below returns 32-bit
         // sizes, so its second slot moves to 4; keeping 2 there would make the outputs overlap
         // and misalign the second.
         return EcatGetProcessImageSize(h, maybe(g[0], s.at<uint16_t>(0)), maybe(g[1], s.at<uint16_t>(2)));
       }},
      {"EcatGetProcessImageSizeEx",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetProcessImageSizeEx(h, maybe(g[0], s.at<uint32_t>(0)), maybe(g[1], s.at<uint32_t>(4)));
       }},
      {"EcatGetInputs",
       [](void* h, const Given& g, Scratch& s) { return EcatGetInputs(h, 0, maybe(g[0], s.at<uint8_t>(0)), 1); }},
      {"EcatGetOutputs",
       [](void* h, const Given& g, Scratch& s) { return EcatGetOutputs(h, 0, maybe(g[0], s.at<uint8_t>(0)), 1); }},
      {"EcatSetOutputs",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSetOutputs(h, 0, maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(8)), 1);
       }},
      {"EcatGetInputVariable",
       [](void* h, const Given& g, Scratch& s) { return EcatGetInputVariable(h, 8, 0, maybe(g[0], s.at<uint32_t>(0))); }},
      {"EcatGetOutputVariable",
       [](void* h, const Given& g, Scratch& s) {
         // The second check is on the length and not on a pointer. The refused value is 33, one
         // more than the number of bits in the uint32_t destination; 8 is the accepted one. The
         // destination stays good in that case, so only the length can be the cause of the answer.
         return EcatGetOutputVariable(h, g[1] ? 8 : 33, 0, maybe(g[0], s.at<uint32_t>(0)));
       }},
      {"EcatSetOutputVariable",
       [](void* h, const Given& g, Scratch&) { return EcatSetOutputVariable(h, g[0] ? 8 : 0, 0, 1); }},
      {"EcatGetVariable",
       [](void*, const Given& g, Scratch& s) {
         return EcatGetVariable(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 65, 0);
       }},
      {"EcatGetVariableEx",
       [](void*, const Given& g, Scratch& s) {
         return EcatGetVariableEx(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 65, 0);
       }},
      {"EcatSetVariable",
       [](void*, const Given& g, Scratch& s) {
         return EcatSetVariable(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 65, 0);
       }},
      {"EcatSetVariableEx",
       [](void*, const Given& g, Scratch& s) {
         return EcatSetVariableEx(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 65, 0);
       }},
      {"EcatGetData",
       [](void*, const Given& g, Scratch& s) {
         return EcatGetData(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 0, 0);
       }},
      {"EcatGetDataEx",
       [](void*, const Given& g, Scratch& s) {
         return EcatGetDataEx(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 0, 0);
       }},
      {"EcatSetData",
       [](void*, const Given& g, Scratch& s) {
         return EcatSetData(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 0, 0);
       }},
      {"EcatSetDataEx",
       [](void*, const Given& g, Scratch& s) {
         return EcatSetDataEx(maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(16)), 0, 0);
       }},
      {"EcatStartReadInputs",
       [](void* h, const Given& g, Scratch& s) {
         // The row checks the size pointer first and the buffer pointer second, so g[0] belongs to
         // the last parameter and g[1] to the one before it. The Dw variant below numbers them in
         // parameter order. When an entry is copied to a sibling function, the numbering has to be
         // taken from that function's own row.
         return EcatStartReadInputs(h, maybe(g[1], s.at<uint8_t*>(0)), maybe(g[0], s.at<uint16_t>(8)));
       }},
      {"EcatStartReadInputsDw",
       [](void* h, const Given& g, Scratch& s) {
         return EcatStartReadInputsDw(h, maybe(g[0], s.at<uint8_t*>(0)), maybe(g[1], s.at<uint32_t>(8)));
       }},
      {"EcatDoneReadInputs", [](void* h, const Given&, Scratch&) { return EcatDoneReadInputs(h); }},
      {"EcatStartWriteOutputs",
       [](void* h, const Given& g, Scratch& s) {
         return EcatStartWriteOutputs(h, maybe(g[1], s.at<uint8_t*>(0)), maybe(g[0], s.at<uint16_t>(8)));
       }},
      {"EcatStartWriteOutputsDw",
       [](void* h, const Given& g, Scratch& s) {
         return EcatStartWriteOutputsDw(h, maybe(g[0], s.at<uint8_t*>(0)), maybe(g[1], s.at<uint32_t>(8)));
       }},
      {"EcatDoneWriteOutputs", [](void* h, const Given&, Scratch&) { return EcatDoneWriteOutputs(h, nullptr, 0); }},
      {"EcatDoneWriteOutputsDw", [](void* h, const Given&, Scratch&) { return EcatDoneWriteOutputsDw(h, nullptr, 0); }},
      {"EcatStartReadInputsEx",
       [](void* h, const Given& g, Scratch& s) {
         // As with EcatStartReadInputs, the 16-bit call has its checks numbered against the order
         // of its parameters and the Dw call has them in order.
         return EcatStartReadInputsEx(h, maybe(g[1], s.at<uint8_t*>(0)), maybe(g[0], s.at<uint16_t>(8)));
       }},
      {"EcatStartReadInputsExDw",
       [](void* h, const Given& g, Scratch& s) {
         return EcatStartReadInputsExDw(h, maybe(g[0], s.at<uint8_t*>(0)), maybe(g[1], s.at<uint32_t>(8)));
       }},
      {"EcatDoneReadInputsEx", [](void* h, const Given&, Scratch&) { return EcatDoneReadInputsEx(h); }},
      {"EcatStartWriteOutputsEx",
       [](void* h, const Given&, Scratch& s) { return EcatStartWriteOutputsEx(h, nullptr, s.at<uint16_t>(8)); }},
      {"EcatStartWriteOutputsExDw",
       [](void* h, const Given&, Scratch& s) { return EcatStartWriteOutputsExDw(h, nullptr, s.at<uint32_t>(8)); }},
      {"EcatDoneWriteOutputsEx", [](void* h, const Given&, Scratch&) { return EcatDoneWriteOutputsEx(h, nullptr, 0); }},
      {"EcatDoneWriteOutputsExDw",
       [](void* h, const Given&, Scratch&) { return EcatDoneWriteOutputsExDw(h, nullptr, 0); }},
      {"EcatGetInputsShadow",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetInputsShadow(h, maybe(g[0], s.at<uint8_t*>(0)), s.at<uint16_t>(8));
       }},
      {"EcatGetInputsShadowDw",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetInputsShadowDw(h, maybe(g[0], s.at<uint8_t*>(0)), s.at<uint32_t>(8));
       }},
      {"EcatGetOutputsShadow",
       [](void* h, const Given&, Scratch& s) { return EcatGetOutputsShadow(h, s.at<uint8_t*>(0), s.at<uint16_t>(8)); }},
      {"EcatGetOutputsShadowDw",
       [](void* h, const Given&, Scratch& s) {
         return EcatGetOutputsShadowDw(h, s.at<uint8_t*>(0), s.at<uint32_t>(8));
       }},
      {"EcatGetOutputsMask",
       [](void* h, const Given&, Scratch& s) { return EcatGetOutputsMask(h, s.at<uint8_t>(0), s.at<uint16_t>(512)); }},
      {"EcatGetOutputsMaskEx",
       [](void* h, const Given&, Scratch& s) { return EcatGetOutputsMaskEx(h, s.at<uint8_t>(0), s.at<uint32_t>(512)); }},
      {"EcatGetInputsMask",
       [](void* h, const Given&, Scratch& s) { return EcatGetInputsMask(h, s.at<uint8_t>(0), s.at<uint16_t>(512)); }},
      {"EcatGetInputsMaskEx",
       [](void* h, const Given&, Scratch& s) { return EcatGetInputsMaskEx(h, s.at<uint8_t>(0), s.at<uint32_t>(512)); }},
      {"EcatForceOutputVariable",
       [](void* h, const Given&, Scratch& s) { return EcatForceOutputVariable(h, 0, s.at<uint8_t>(0), 8); }},
      {"EcatForceOutputVariableEx",
       [](void* h, const Given&, Scratch& s) { return EcatForceOutputVariableEx(h, 0, s.at<uint8_t>(0), 8); }},
      {"EcatUnforceOutputVariable", [](void* h, const Given&, Scratch&) { return EcatUnforceOutputVariable(h, 0, 8); }},
      {"EcatUnforceOutputVariableEx",
       [](void* h, const Given&, Scratch&) { return EcatUnforceOutputVariableEx(h, 0, 8); }},
      {"EcatForceInputVariable",
       [](void* h, const Given&, Scratch& s) { return EcatForceInputVariable(h, 0, s.at<uint8_t>(0), 8); }},
      {"EcatForceInputVariableEx",
       [](void* h, const Given&, Scratch& s) { return EcatForceInputVariableEx(h, 0, s.at<uint8_t>(0), 8); }},
      {"EcatUnforceInputVariable", [](void* h, const Given&, Scratch&) { return EcatUnforceInputVariable(h, 0, 8); }},
      {"EcatUnforceInputVariableEx", [](void* h, const Given&, Scratch&) { return EcatUnforceInputVariableEx(h, 0, 8); }},
      {"EcatGetPIInputsSnapshot",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetPIInputsSnapshot(h, 1, 0, 8, 0, 1, maybe(g[0], s.at<uint8_t>(0)));
       }},
      {"EcatGetProcessImageSnapshot",
       [](void* h, const Given&, Scratch& s) { return EcatGetProcessImageSnapshot(h, 1, 0, 8, 0, 1, s.at<uint64_t>(0)); }},
      {"EcatGetInputVariables",
       [](void* h, const Given&, Scratch& s) {
         // Three output arrays 16 bytes apart. The Ex calls below keep the same spacing with
         // 32-bit elements, where four elements take exactly 4 * 4 = 16 bytes and fill the gap
         // completely.
         return EcatGetInputVariables(h, 0, 4, s.at<uint16_t>(0), s.at<uint16_t>(16), s.at<uint16_t>(32));
       }},
      {"EcatGetOutputVariables",
       [](void* h, const Given&, Scratch& s) {
         return EcatGetOutputVariables(h, 0, 4, s.at<uint16_t>(0), s.at<uint16_t>(16), s.at<uint16_t>(32));
       }},
      {"EcatGetInputVariablesEx",
       [](void* h, const Given&, Scratch& s) {
         return EcatGetInputVariablesEx(h, 0, 4, s.at<uint32_t>(0), s.at<uint32_t>(16), s.at<uint32_t>(32));
       }},
      {"EcatGetOutputVariablesEx",
       [](void* h, const Given&, Scratch& s) {
         return EcatGetOutputVariablesEx(h, 0, 4, s.at<uint32_t>(0), s.at<uint32_t>(16), s.at<uint32_t>(32));
       }},
      {"EcatMasterPiGetVariablesCount",
       [](void* h, const Given& g, Scratch& s) { return EcatMasterPiGetVariablesCount(h, maybe(g[0], s.at<uint32_t>(0))); }},
      {"EcatMasterPiGetVariable",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterPiGetVariable(h, "a.b.c", maybe(g[0], s.at<tagEcatPiVarInfo>(0)));
       }},
      {"EcatMasterPiGetVariableEx",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterPiGetVariableEx(h, "a.b.c", maybe(g[0], s.at<tagEcatPiVarKey>(0)));
       }},
      {"EcatMasterPiGetVariableById",
       [](void* h, const Given& g, Scratch& s) {
         // The info structure starts at 0 and the name buffer at 64, with a length of 64 passed
         // for the name. The buffer therefore covers bytes 64 to 127 and stays well inside the
         // block.
         return EcatMasterPiGetVariableById(h, 0, maybe(g[0], s.at<tagEcatPiVarInfo>(0)), maybe(g[1], s.at<char>(64)), 64);
       }},
      {"EcatMasterPiGetVariableByIdEx",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterPiGetVariableByIdEx(h, 0, maybe(g[0], s.at<tagEcatPiVarKey>(0)), maybe(g[1], s.at<char>(64)),
                                              64);
       }},
      {"EcatMasterPiVariableFind",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterPiVariableFind(h, g[0] ? "a.b.c" : nullptr, maybe(g[1], s.at<void*>(0)));
       }},
      {"EcatMasterPiVariableGet",
       [](void* h, const Given&, Scratch& s) { return EcatMasterPiVariableGet(h, 0, s.at<void*>(0)); }},
      {"EcatMasterPiVariableGetInfo",
       [](void* h, const Given& g, Scratch& s) {
         // This function takes a variable handle, not a master handle, so the walk's handle is
         // converted on the way in. For a live master that gives a registered key; a bad handle
         // goes through as it is and must be refused by the function itself.
         return EcatMasterPiVariableGetInfo(variable_of(h), maybe(g[0], s.at<tagEcatPiVarInfo>(0)));
       }},
      {"EcatMasterPiVariableGetInfoEx",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterPiVariableGetInfoEx(variable_of(h), maybe(g[0], s.at<tagEcatPiVarKey>(0)));
       }},
      {"EcatMasterPiVariableGetName",
       [](void* h, const Given&, Scratch& s) {
         return EcatMasterPiVariableGetName(variable_of(h), s.at<char>(0), s.at<uint32_t>(512));
       }},
      {"EcatMasterPiVariableGetOwner",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterPiVariableGetOwner(variable_of(h), maybe(g[0], s.at<uint16_t>(0)));
       }},
      {"EcatMasterPiVariableGetEntryInfo",
       [](void* h, const Given& g, Scratch& s) {
         // The two outputs differ in width: a 16-bit index slot at 0 and an 8-bit slot at 8. As in
         // the entries around it, h is first turned into a variable handle.
         return EcatMasterPiVariableGetEntryInfo(variable_of(h), maybe(g[0], s.at<uint16_t>(0)),
                                                 maybe(g[1], s.at<uint8_t>(8)));
       }},
      {"EcatMasterPiVariableList",
       [](void* h, const Given& g, Scratch& s) {
         // The size is read as well as written, so it needs a real value: 4 when given, 0 as the
         // refused one. A slot in the scratch block would present the poison 0xA5A5A5A5 instead.
         // With g[0] false the pointer is null and the value of size no longer matters.
         uint32_t size = g[1] ? 4 : 0;
         return EcatMasterPiVariableList(h, s.at<uint8_t>(0), maybe(g[0], &size), 0);
       }},
      {"EcatMasterPiVariableListFilterSlave",
       [](void* h, const Given& g, Scratch& s) {
         uint32_t size = g[1] ? 4 : 0;
         return EcatMasterPiVariableListFilterSlave(h, s.at<uint8_t>(0), maybe(g[0], &size), 1001, 0);
       }},
      {"EcatMasterPiVariableListFilterEntry",
       [](void* h, const Given& g, Scratch& s) {
         uint32_t size = g[1] ? 4 : 0;
         return EcatMasterPiVariableListFilterEntry(h, s.at<uint8_t>(0), maybe(g[0], &size), 0x6000, 1, 0);
       }},

      // ---- trace store, logging, folders, users, slave-to-slave, raw datagrams
      {"EcatGetLastError",
       [](void* h, const Given& g, Scratch& s) {
         // The two 16-bit slots at 0 and 2 carry no flag; only the text buffer and its size
         // pointer do. The text starts at 8 and has a length of 64, so it ends at byte 71, before
         // the size slot at 128.
         return EcatGetLastError(h, s.at<uint16_t>(0), s.at<uint16_t>(2), maybe(g[0], s.at<char>(8)), 64,
                                 maybe(g[1], s.at<uint32_t>(128)));
       }},
      {"EcatSetTraceMode",
       [](void* h, const Given& g, Scratch& s) { return EcatSetTraceMode(h, 0, maybe(g[0], s.at<uint32_t>(0))); }},
      {"EcatGetTraceMode",
       [](void* h, const Given& g, Scratch& s) { return EcatGetTraceMode(h, maybe(g[0], s.at<uint16_t>(0))); }},
      {"EcatSetMaxTraceCount", [](void* h, const Given&, Scratch&) { return EcatSetMaxTraceCount(h, 0); }},
      {"EcatGetMaxTraceCount",
       [](void* h, const Given& g, Scratch& s) { return EcatGetMaxTraceCount(h, maybe(g[0], s.at<uint16_t>(0))); }},
      {"EcatSetTraceCategories",
       [](void* h, const Given&, Scratch&) {
         // Writes the store's words: the record changes, so only the handle
         // walk calls it with a real write.
         tagEcatMaster* m = nullptr;
         // A known master is given back the two masks it already holds, so the write goes through
         // the real path while the values in the record stay as they were. Fixed masks here could
         // make a later comparison of snapshots fail.
         if (EcatMasterCreatorFindMaster(nullptr, h, &m) == ECAT_S_OK && m != nullptr)
           return EcatSetTraceCategories(h, m->error.severityMask, m->error.locationMask);
         // Reached when the handle belongs to no master. There is no record to read masks from, so
         // zeros are passed and the handle alone decides the answer.
         return EcatSetTraceCategories(h, 0, 0);
       }},
      {"EcatGetTraceCategories",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetTraceCategories(h, maybe(g[0], s.at<uint16_t>(0)), maybe(g[1], s.at<uint16_t>(2)));
       }},
      {"EcatAddTraceMessage", [](void* h, const Given&, Scratch&) { return EcatAddTraceMessage(h, "x", 1); }},
      {"EcatEnableFrameLogger",
       [](void* h, const Given& g, Scratch& s) {
         return EcatEnableFrameLogger(h, 0, 0, 0, maybe(g[0], s.at<uint32_t>(0)));
       }},
      {"EcatFrameLoggerIsEnabled",
       [](void* h, const Given& g, Scratch& s) { return EcatFrameLoggerIsEnabled(h, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatGetLastFrames",
       [](void* h, const Given& g, Scratch& s) {
         // Check 0 is the frame buffer, the last parameter, and check 1 is the count pointer
         // before it. The count slot sits at 512 to leave room for the frame structure at the
         // start of the block.
         return EcatGetLastFrames(h, 1, maybe(g[1], s.at<uint32_t>(512)), maybe(g[0], s.at<_ECAT_FRAME_INFO>(0)));
       }},
      {"EcatStartDataLogging",
       [](void* h, const Given& g, Scratch& s) { return EcatStartDataLogging(h, maybe(g[0], s.at<uint8_t>(0)), 1, 0); }},
      {"EcatStopDataLogging", [](void* h, const Given&, Scratch&) { return EcatStopDataLogging(h); }},
      {"EcatIsDataLoggingStarted",
       [](void* h, const Given& g, Scratch& s) { return EcatIsDataLoggingStarted(h, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatDownloadLogFileAsByteArray",
       [](void* h, const Given& g, Scratch& s) {
         return EcatDownloadLogFileAsByteArray(h, maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint32_t>(512)),
                                               0x7FFFFFFF, s.at<uint8_t>(520));
       }},
      {"EcatGetMasterFolderName",
       [](void* h, const Given&, Scratch& s) { return EcatGetMasterFolderName(h, nullptr, s.at<uint16_t>(0)); }},
      {"EcatGetMasterFolderShareName",
       [](void* h, const Given&, Scratch& s) { return EcatGetMasterFolderShareName(h, nullptr, s.at<uint16_t>(0)); }},
      {"EcatGetMasterLoggedFileName",
       [](void* h, const Given&, Scratch& s) { return EcatGetMasterLoggedFileName(h, nullptr, s.at<uint16_t>(0)); }},
      {"EcatGetMasterTime",
       [](void* h, const Given&, Scratch& s) { return EcatGetMasterTime(h, s.at<uint64_t>(0), s.at<uint16_t>(8)); }},
      {"EcatLockMaster", [](void* h, const Given& g, Scratch&) { return EcatLockMaster(h, g[0] ? "u" : nullptr, 1); }},
      {"EcatLockMasterEx",
       [](void* h, const Given& g, Scratch&) { return EcatLockMasterEx(h, g[0] ? "u" : nullptr, 1, 0, 0); }},
      {"EcatUnLockMaster",
       [](void* h, const Given& g, Scratch&) { return EcatUnLockMaster(h, g[0] ? "u" : nullptr, 1, 0, 0); }},
      {"EcatGetCurrentUser",
       [](void* h, const Given&, Scratch& s) { return EcatGetCurrentUser(h, s.at<char>(0), s.at<uint16_t>(64)); }},
      {"EcatSetConnection", [](void* h, const Given&, Scratch&) { return EcatSetConnection(h, 0, 8, 8); }},
      {"EcatDeleteConnection", [](void* h, const Given&, Scratch&) { return EcatDeleteConnection(h, 0, 8, 8); }},
      {"EcatGetS2SConnectedInputs",
       [](void* h, const Given&, Scratch& s) {
         return EcatGetS2SConnectedInputs(h, s.at<uint16_t>(0), s.at<uint16_t>(64));
       }},
      {"EcatGetS2SConnectedOutputs",
       [](void* h, const Given&, Scratch& s) {
         // This function takes the address of its output array as an integer, hence the cast
         // through uintptr_t, which can hold an object pointer without losing bits. The count slot
         // at 64 is an ordinary pointer.
         return EcatGetS2SConnectedOutputs(h, 0, reinterpret_cast<uintptr_t>(s.at<uint16_t>(0)), s.at<uint16_t>(64));
       }},
      {"EcatGetS2SConnections",
       [](void* h, const Given&, Scratch& s) {
         return EcatGetS2SConnections(h, 0, s.at<uint32_t>(0), s.at<uint32_t>(16), s.at<uint32_t>(32),
                                      s.at<uint32_t>(48));
       }},
      {"EcatMasterCommandCreate",
       [](void* h, const Given&, Scratch&) {
         // The command pointer starts as null so that the code below can tell whether the call
         // produced one; a refused call is expected to leave it null.
         tagEcatRawCommand* c = nullptr;
         // The result is kept before the clean-up, because the walk judges the creation and not
         // the destruction that may follow it.
         const EcatResult r = EcatMasterCommandCreate(h, 0, 7, 1, 0, &c);
         // A command that was created is given back at once with the same master handle, so that
         // the entry leaves none behind for the rows that follow.
         if (c != nullptr) EcatMasterCommandDestroy(h, c);
         return r;
       }},
      {"EcatMasterCommandDestroy", [](void* h, const Given&, Scratch&) { return EcatMasterCommandDestroy(h, nullptr); }},
      {"EcatMasterCommandGetData",
       [](void* h, const Given&, Scratch& s) {
         return EcatMasterCommandGetData(h, nullptr, s.at<uint8_t>(0), s.at<uint32_t>(64), 8);
       }},
      {"EcatMasterCommandSetData",
       [](void* h, const Given&, Scratch& s) { return EcatMasterCommandSetData(h, nullptr, s.at<uint8_t>(0), 1, 8); }},
      {"EcatMasterCommandsSend", [](void* h, const Given&, Scratch&) { return EcatMasterCommandsSend(h, nullptr, 0); }},
      {"EcatGetMasterNetworkState",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetMasterNetworkState(h, maybe(g[0], s.at<uint16_t>(0)), maybe(g[1], s.at<uint16_t>(2)),
                                          maybe(g[2], s.at<uint16_t>(4)));
       }},
      {"EcatGetDiagnostics",
       [](void* h, const Given& g, Scratch& s) {
         // The master's structure at 0 is passed without a flag; the slave list and the slave
         // structures are the two checks. The count of 1 matches the single entry of kSlaveList,
         // and the slave structure starts at 256 to keep clear of the master's.
         return EcatGetDiagnostics(h, s.at<_ECAT_MASTER_DIAGNOSTIC_INFO>(0), 1, maybe(g[0], kSlaveList),
                                   maybe(g[1], s.at<_ECAT_SLAVE_DIAGNOSTIC_INFO>(256)));
       }},
      {"EcatGetSlaveDiagnosticStates",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetSlaveDiagnosticStates(h, s.at<uint32_t>(0), 1, maybe(g[0], kSlaveList),
                                             maybe(g[1], s.at<uint32_t>(8)),
                                             maybe(g[2], s.at<_ECAT_SII_CONST_CONTENT_SHORT>(16)));
       }},
      {"EcatEnableWatchdog", [](void* h, const Given&, Scratch&) { return EcatEnableWatchdog(h, 0, 100); }},
      {"EcatWatchdogIsEnabled",
       [](void* h, const Given& g, Scratch& s) { return EcatWatchdogIsEnabled(h, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatGetBusStatus",
       [](void* h, const Given& g, Scratch& s) { return EcatGetBusStatus(h, maybe(g[0], s.at<uint32_t>(0))); }},
      {"EcatGetLinkState",
       [](void* h, const Given&, Scratch&) {
         // 0 only for an unknown handle: a known master without a driver says 1.
         return EcatGetLinkState(h) != 0 ? ECAT_S_OK : ECAT_E_INVALIDARG;
       }},
      {"EcatGetFirstLinkDownPortStatus",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetFirstLinkDownPortStatus(h, maybe(g[0], s.at<uint32_t>(0)));
       }},
      {"EcatSSGetSlaveCount",
       [](void* h, const Given& g, Scratch& s) { return EcatSSGetSlaveCount(h, maybe(g[0], s.at<uint16_t>(0))); }},
      {"EcatGetActiveSlaveCount",
       [](void* h, const Given& g, Scratch& s) { return EcatGetActiveSlaveCount(h, maybe(g[0], s.at<uint16_t>(0))); }},
      {"EcatGetSlaveCount",
       [](void* h, const Given& g, Scratch& s) { return EcatGetSlaveCount(h, maybe(g[0], s.at<uint16_t>(0))); }},
      {"EcatRequestSlaveState", [](void* h, const Given&, Scratch&) { return EcatRequestSlaveState(h, 0, 2); }},
      {"EcatGetSlaveState",
       [](void* h, const Given& g, Scratch& s) { return EcatGetSlaveState(h, 0, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatGetSlaveReqState",
       [](void* h, const Given& g, Scratch& s) { return EcatGetSlaveReqState(h, 0, maybe(g[0], s.at<uint8_t>(0))); }},
      {"EcatClearSlaveStateError", [](void* h, const Given&, Scratch&) { return EcatClearSlaveStateError(h, 0); }},
      {"EcatGetSlaveStateByPosIndex",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetSlaveStateByPosIndex(h, 0, maybe(g[0], s.at<uint8_t>(0)), maybe(g[1], s.at<uint8_t>(1)));
       }},
      {"EcatGetSlaveActivePosIndex",
       [](void* h, const Given& g, Scratch& s) {
         // Here the count is a check of its own, number 0, ahead of the list and the output.
         // Leaving it out passes 0 together with a good list, so an empty request is told apart
         // from a missing list.
         return EcatGetSlaveActivePosIndex(h, g[0] ? 1 : 0, maybe(g[1], kSlaveList), maybe(g[2], s.at<uint16_t>(0)));
       }},
      {"EcatGetSlaveFixAddress",
       [](void* h, const Given& g, Scratch& s) { return EcatGetSlaveFixAddress(h, 0, maybe(g[0], s.at<uint16_t>(0))); }},
      {"EcatGetSlavePIInputsInfo",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetSlavePIInputsInfo(h, 0, maybe(g[0], s.at<uint16_t>(0)), maybe(g[1], s.at<uint16_t>(2)));
       }},
      {"EcatGetSlavePIInputsInfoEx",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetSlavePIInputsInfoEx(h, 0, maybe(g[0], s.at<uint32_t>(0)), maybe(g[1], s.at<uint32_t>(4)));
       }},
      {"EcatGetSlavePIOutputsInfo",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetSlavePIOutputsInfo(h, 0, maybe(g[0], s.at<uint16_t>(0)), maybe(g[1], s.at<uint16_t>(2)));
       }},
      {"EcatGetSlavePIOutputsInfoEx",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetSlavePIOutputsInfoEx(h, 0, maybe(g[0], s.at<uint32_t>(0)), maybe(g[1], s.at<uint32_t>(4)));
       }},
      {"EcatMasterGetSlaveName",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterGetSlaveName(h, 1001, s.at<char>(0), maybe(g[0], s.at<uint32_t>(512)));
       }},
      {"EcatMasterGetSlaveSIIContent",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterGetSlaveSIIContent(h, 1001, maybe(g[0], s.at<_ECAT_SII_CONST_CONTENT_SHORT>(0)));
       }},
      {"EcatGetDLStatus",
       [](void* h, const Given&, Scratch& s) {
         return EcatGetDLStatus(h, 1, kSlaveList, s.at<_ECAT_REG_DL_STATUS>(0));
       }},
      {"EcatGetDLStatusByFixAddress",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetDLStatusByFixAddress(h, 1, maybe(g[0], kSlaveList), maybe(g[1], s.at<_ECAT_REG_DL_STATUS>(0)));
       }},
      {"EcatGetDLInfo",
       [](void* h, const Given&, Scratch& s) { return EcatGetDLInfo(h, 1, kSlaveList, s.at<uint8_t>(0)); }},
      {"EcatGetDLInfoByFixAddress",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetDLInfoByFixAddress(h, 1, maybe(g[0], kSlaveList), maybe(g[1], s.at<uint8_t>(0)));
       }},
      {"EcatReadEEPROMByPosIndex",
       [](void* h, const Given& g, Scratch& s) {
         // The third check is the number of slaves, although it comes first among the parameters.
         // Leaving it out asks for zero slaves while the list and the data buffer are both
         // present.
         return EcatReadEEPROMByPosIndex(h, g[2] ? 1 : 0, maybe(g[0], kSlaveList), 16, 2, maybe(g[1], s.at<uint8_t>(0)));
       }},
      {"EcatReadEEPROMByFixAddress",
       [](void* h, const Given& g, Scratch& s) {
         return EcatReadEEPROMByFixAddress(h, g[2] ? 1 : 0, maybe(g[0], kSlaveList), 16, 2,
                                           maybe(g[1], s.at<uint8_t>(0)));
       }},
      {"EcatWriteEEPROMByPosIndex",
       [](void* h, const Given& g, Scratch& s) {
         return EcatWriteEEPROMByPosIndex(h, g[2] ? 1 : 0, maybe(g[0], kSlaveList), 32, 2,
                                          maybe(g[1], s.at<uint8_t>(0)));
       }},
      {"EcatWriteEEPROMByFixAddress",
       [](void* h, const Given& g, Scratch& s) {
         // Unlike the three EEPROM calls above, the third check of this one is on the length: the
         // number of slaves stays 1 and the length falls from 2 to 0. Using the count here, as its
         // siblings do, would exercise an argument this row's check 2 is not about.
         return EcatWriteEEPROMByFixAddress(h, 1, maybe(g[0], kSlaveList), 32, g[2] ? 2 : 0,
                                            maybe(g[1], s.at<uint8_t>(0)));
       }},
      {"EcatUpdateEEPROMChecksumByPosIndex",
       [](void* h, const Given&, Scratch& s) { return EcatUpdateEEPROMChecksumByPosIndex(h, 0, s.at<uint16_t>(0)); }},
      {"EcatSSGetSIIContentEnumByPosIndex",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSSGetSIIContentEnumByPosIndex(h, 0, maybe(g[0], s.at<uint16_t>(0)),
                                                  maybe(g[1], s.at<_ECAT_SII_CONTENT>(8)));
       }},
      {"EcatReadMemoryByPosIndex",
       [](void* h, const Given& g, Scratch& s) {
         return EcatReadMemoryByPosIndex(h, 1, maybe(g[0], kSlaveList), 0x130, 2, maybe(g[1], s.at<uint8_t>(0)));
       }},
      {"EcatWriteMemoryByPosIndex",
       [](void* h, const Given& g, Scratch& s) {
         return EcatWriteMemoryByPosIndex(h, 1, maybe(g[0], kSlaveList), 0x120, 2, maybe(g[1], s.at<uint8_t>(0)));
       }},
      {"EcatGetDCStatus", [](void* h, const Given&, Scratch& s) { return EcatGetDCStatus(h, s.at<uint32_t>(0)); }},
      {"EcatSetDCUserShiftTime", [](void* h, const Given&, Scratch&) { return EcatSetDCUserShiftTime(h, 0); }},
      {"EcatGetDCMasterShiftTime",
       [](void* h, const Given&, Scratch& s) { return EcatGetDCMasterShiftTime(h, s.at<uint64_t>(0)); }},
      {"EcatInitPortsDCReceiveTime", [](void* h, const Given&, Scratch&) { return EcatInitPortsDCReceiveTime(h); }},
      {"EcatGetSlaveEmgMessagesCount",
       [](void* h, const Given& g, Scratch& s) {
         return EcatGetSlaveEmgMessagesCount(h, 0, maybe(g[0], s.at<uint16_t>(0)));
       }},
      {"EcatGetSlaveNextEmgMessage",
       [](void* h, const Given& g, Scratch& s) {
         // Three outputs of different width at 0, 8 and 16: a 16-bit code, the data bytes and a
         // 64-bit time. The time needs an offset that is a multiple of 8, and the eight bytes from
         // 8 to 15 are the room left for the data.
         return EcatGetSlaveNextEmgMessage(h, 0, 1, maybe(g[0], s.at<uint16_t>(0)), maybe(g[1], s.at<uint8_t>(8)),
                                           maybe(g[2], s.at<uint64_t>(16)));
       }},
      {"EcatAddCoEObject",
       [](void* h, const Given& g, Scratch& s) { return EcatAddCoEObject(h, maybe(g[0], s.at<tagEcatCoEObject>(0))); }},
      {"EcatSlaveODCreateObject",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSlaveODCreateObject(h, 0, 0, maybe(g[0], s.at<tagEcatSlaveOD*>(0)));
       }},
      {"EcatSlaveODDestroyObject",
       [](void* h, const Given& g, Scratch& s) { return EcatSlaveODDestroyObject(h, maybe(g[0], s.at<tagEcatSlaveOD>(0))); }},
      {"EcatSlaveODGetObjectsIndexes",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSlaveODGetObjectsIndexes(h, 0, maybe(g[0], s.at<tagEcatSlaveODListRequest>(0)));
       }},
      {"EcatSlaveODGetDescription",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSlaveODGetDescription(h, 0, maybe(g[0], s.at<tagEcatSlaveOD>(0)),
                                          maybe(g[1], s.at<tagEcatSlaveODescRequest>(64)));
       }},
      {"EcatSlaveODGetEntryDescription",
       [](void* h, const Given& g, Scratch& s) {
         return EcatSlaveODGetEntryDescription(h, 0, maybe(g[0], s.at<tagEcatSlaveOD>(0)),
                                               maybe(g[1], s.at<tagEcatSlaveOEntryRequest>(64)));
       }},
      {"EcatMasterODPrepareObjectForCA",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterODPrepareObjectForCA(h, maybe(g[0], s.at<tagEcatSlaveOD>(0)), 0x1018,
                                               maybe(g[1], s.at<uint8_t>(64)));
       }},
      {"EcatMasterODObjectCAUploadRequest",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterODObjectCAUploadRequest(h, maybe(g[0], s.at<tagEcatSlaveOD>(0)), 0x1018);
       }},
      {"EcatMasterODObjectCADownloadRequest",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterODObjectCADownloadRequest(h, maybe(g[0], s.at<tagEcatSlaveOD>(0)), 0x1018);
       }},
      {"EcatMasterODObjectCAGetValue",
       [](void* h, const Given& g, Scratch& s) {
         // The numbering is object, size pointer, value buffer, so g[2] is passed before g[1]. The
         // value buffer starts at 64 and the size slot at 128.
         return EcatMasterODObjectCAGetValue(h, maybe(g[0], s.at<tagEcatSlaveOD>(0)), 0x1018, 1,
                                             maybe(g[2], s.at<uint8_t>(64)), maybe(g[1], s.at<uint16_t>(128)));
       }},
      {"EcatMasterODObjectCASetValue",
       [](void* h, const Given& g, Scratch& s) {
         // In the setter the value is check 0 and the object check 1, opposite to the getter
         // above. A flag taken over from the getter would leave out the wrong argument and the
         // walk would compare against the wrong code.
         return EcatMasterODObjectCASetValue(h, maybe(g[1], s.at<tagEcatSlaveOD>(0)), 0x1018, 1,
                                             maybe(g[0], s.at<uint8_t>(64)));
       }},
      // Kind 3 is refused by the unified access: a known master changes nothing.
      {"EcatODOpen", [](void* h, const Given&, Scratch& s) { return EcatODOpen(h, 3, 0, 0, 0, s.at<tagEcatODHandle*>(0)); }},
      {"EcatODGetListSize", [](void* h, const Given&, Scratch&) { return EcatODGetListSize(h, nullptr, 0, 1, 1, 1); }},
      {"EcatODGetList", [](void* h, const Given&, Scratch&) { return EcatODGetList(h, nullptr, 0, 1, 1, 1, 1); }},
      {"EcatODGetObjectDescription",
       [](void* h, const Given&, Scratch& s) {
         // One scratch byte serves all the output parameters of this call. Sharing it is enough
         // because the walks only look for a refusal that writes nothing; the outputs are never
         // read one by one. The dictionary handle itself is null.
         uint8_t* p = s.at<uint8_t>(0);
         return EcatODGetObjectDescription(h, nullptr, 0x1000, p, 1, p, 1, p, 1, p);
       }},
      {"EcatODGetEntryDescription",
       [](void* h, const Given&, Scratch& s) {
         uint8_t* p = s.at<uint8_t>(0);
         return EcatODGetEntryDescription(h, nullptr, 0x1000, 1, p, 1, p, 1, 1, 1, 1, p);
       }},
      {"EcatODDownload",
       [](void* h, const Given&, Scratch& s) { return EcatODDownload(h, nullptr, 0x1000, 1, 2, 1, 1, 1, s.at<uint8_t>(0)); }},
      {"EcatODUpload",
       [](void* h, const Given&, Scratch& s) {
         return EcatODUpload(h, nullptr, 0x1000, 1, 2, s.at<uint8_t>(0), 1, 1, s.at<uint8_t>(8));
       }},
      {"EcatODClose", [](void* h, const Given&, Scratch&) { return EcatODClose(h, nullptr); }},
      {"EcatRegisterMasterODInterface",
       [](void* h, const Given&, Scratch&) { return EcatRegisterMasterODInterface(h, nullptr, nullptr); }},
      {"EcatUnRegisterMasterODInterface",
       [](void* h, const Given&, Scratch&) { return EcatUnRegisterMasterODInterface(h); }},
      {"EcatFoEOpen",
       [](void* h, const Given& g, Scratch&) { return EcatFoEOpen(h, 0xFFF0, g[0] ? "wireshark" : nullptr, 0, 0); }},
      {"EcatFoEClose", [](void* h, const Given&, Scratch&) { return EcatFoEClose(h, 0xFFF0); }},
      {"EcatFoEWrite",
       [](void* h, const Given&, Scratch& s) { return EcatFoEWrite(h, 0xFFF0, s.at<uint8_t>(0), s.at<uint32_t>(8)); }},
      {"EcatFoERead",
       [](void* h, const Given&, Scratch& s) { return EcatFoERead(h, 0xFFF0, s.at<uint8_t>(0), s.at<uint32_t>(8)); }},
      {"EcatMailboxCoERequestCreate",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxCoERequestCreate(h, 1001, 0x1000, 0, 2, 0, maybe(g[0], s.at<tagEcatMailboxRequest*>(0)));
       }},
      {"EcatMailboxSoERequestCreate",
       [](void* h, const Given&, Scratch& s) {
         return EcatMailboxSoERequestCreate(h, 1001, 0, 0, 0x40, 1, 0, 4, 0, s.at<tagEcatMailboxRequest*>(0));
       }},
      {"EcatMailboxSoEGetElementFlags",
       [](void* h, const Given& g, Scratch& s) {
         // The request is a piece of poisoned scratch and not one obtained from a create call. The
         // entry therefore suits only paths that end before the request's fields are used, which
         // are the ones the walks take. The same holds for the other mailbox entries that pass a
         // request this way.
         return EcatMailboxSoEGetElementFlags(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)), s.at<uint8_t>(64));
       }},
      {"EcatMailboxSoEGetIDN",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxSoEGetIDN(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)), s.at<uint16_t>(64));
       }},
      {"EcatMailboxSoEGetErrorCode",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxSoEGetErrorCode(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)), s.at<uint16_t>(64));
       }},
      {"EcatMailboxSoEGetDriveNumber",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxSoEGetDriveNumber(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)), s.at<uint8_t>(64));
       }},
      {"EcatMailboxSetTimeout",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxSetTimeout(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)), 100);
       }},
      {"EcatMailboxWrite",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxWrite(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)), maybe(g[1], s.at<uint8_t>(64)), 4,
                                 s.at<uint32_t>(128));
       }},
      {"EcatMailboxRead",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxRead(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)), maybe(g[1], s.at<uint8_t>(64)), 4,
                                s.at<uint32_t>(128));
       }},
      {"EcatMailboxWait",
       [](void* h, const Given&, Scratch& s) {
         return EcatMailboxWait(h, s.at<tagEcatMailboxRequest*>(0), 0, s.at<EcatResult>(64));
       }},
      {"EcatMailboxDestroy",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMailboxDestroy(h, maybe(g[0], s.at<tagEcatMailboxRequest>(0)));
       }},
      {"EcatAoECommandAdd", [](void* h, const Given&, Scratch& s) { return EcatAoECommandAdd(h, 0, s.at<void>(0)); }},
      {"EcatSoECommandAdd",
       [](void* h, const Given&, Scratch& s) { return EcatSoECommandAdd(h, 0, s.at<tagEcatSoECommand>(0)); }},
      {"EcatMasterVoESetCallBackHandler",
       [](void* h, const Given& g, Scratch& s) {
         return EcatMasterVoESetCallBackHandler(h, 1001, maybe(g[0], s.at<void>(0)));
       }},
      {"EcatMasterVoEAddWriteData",
       [](void* h, const Given& g, Scratch& s) {
         // The second check is the length: 4 when given, 0 when left out, with the data pointer
         // still good. The data pointer is check 0 although it comes after the length in the call.
         return EcatMasterVoEAddWriteData(h, 1001, 0, 0, 0, g[1] ? 4 : 0, maybe(g[0], s.at<uint8_t>(0)), 100);
       }},
      {"ApiEcatCheckSlaveFeatureByFixAddr",
       [](void* h, const Given& g, Scratch& s) {
         return ApiEcatCheckSlaveFeatureByFixAddr(h, 0, 1, maybe(g[0], s.at<uint8_t>(0)));
       }},
      {"ApiEcatSetSlaveMailboxBridgeStateByFixAddr",
       [](void* h, const Given&, Scratch&) { return ApiEcatSetSlaveMailboxBridgeStateByFixAddr(h, 0, 1); }},
      {"ApiEcatGetSlaveMailboxBridgeStateByFixAddr",
       [](void* h, const Given& g, Scratch& s) {
         return ApiEcatGetSlaveMailboxBridgeStateByFixAddr(h, 0, maybe(g[0], s.at<uint8_t>(0)));
       }},
      {"ApiEcatInitSlaveMailBoxBridgeByFixAddr",
       [](void* h, const Given& g, Scratch& s) {
         return ApiEcatInitSlaveMailBoxBridgeByFixAddr(h, 0, maybe(g[0], s.at<uint8_t>(0)), 4, 0);
       }},
      {"ApiEcatGetSlaveMailBoxBridgeDataByFixAddr",
       [](void* h, const Given& g, Scratch& s) {
         return ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(h, 0, 4, maybe(g[0], s.at<uint8_t>(0)),
                                                          maybe(g[1], s.at<uint8_t>(8)));
       }},
      {"EcatGetFailedSlaveInitCmd",
       [](void* h, const Given& g, Scratch& s) {
         // Four 16-bit outputs packed at 0, 2, 4 and 6, each with a check of its own. The walk
         // runs this entry four times with a different one null, and the other three slots must
         // keep their poison each time.
         return EcatGetFailedSlaveInitCmd(h, 0, 0, maybe(g[0], s.at<uint16_t>(0)), maybe(g[1], s.at<uint16_t>(2)),
                                          maybe(g[2], s.at<uint16_t>(4)), maybe(g[3], s.at<uint16_t>(6)));
       }},
      {"EcatSlaveStateChangeCallbackAdd",
       [](void* h, const Given&, Scratch&) { return EcatSlaveStateChangeCallbackAdd(h, 0, state_hook, nullptr, 0); }},
      {"EcatSlaveStateChangeCallbackRemove",
       [](void* h, const Given&, Scratch&) { return EcatSlaveStateChangeCallbackRemove(h, 0, state_hook, nullptr); }},
  };
  return k;
}

// Flattens the families of rows into one list of pointers. The inner loop has to bind each row by
// reference: the addresses then point into the tables and stay good after the return, whereas a
// copy in the loop variable would leave them dangling. The spans may be copied, as they refer to
// the same rows.
std::vector<const Row*> all_rows() {
  std::vector<const Row*> rows;
  for (std::span<const Row> family : ravn::api::kFamilies)
    for (const Row& r : family) rows.push_back(&r);
  return rows;
}

// Decides which rows the bad-handle checks apply to. EcatFreeMaster is picked by name in addition
// to the kind, because it takes a handle as well. A new function that takes a handle under another
// kind would have to be named here, or the handle walk would pass over it.
bool takes_handle(const Row& r) { return r.kind == Kind::master || std::string(r.name) == "EcatFreeMaster"; }

// The starting point of every walk: all mandatory arguments present. The parentheses matter, since
// they mean checkCount elements of value true; braces would be read as a list of the elements
// themselves. A row without checks gives an empty list.
Given all_given(const Row& r) { return Given(r.checkCount, true); }

// The master's record, byte for byte.
std::vector<uint8_t> snapshot(void* h) {
  tagEcatMaster* m = nullptr;
  if (EcatMasterCreatorFindMaster(nullptr, h, &m) != ECAT_S_OK || m == nullptr) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(m);
  return std::vector<uint8_t>(p, p + sizeof *m);
}

class ApiGuards : public ApiTest {};

// Keeps the tables and the map in step in both directions. The other tests fetch entries with
// at(), which throws for a missing name; this test reports each mismatch by name instead.
TEST_F(ApiGuards, EveryRowHasACallAndEveryCallARow) {
  std::set<std::string> names;
  for (const Row* r : all_rows()) {
    // insert() reports false when the name was already there, so two rows with the same name fail
    // here. A lookup by name could not tell them apart.
    EXPECT_TRUE(names.insert(r->name).second) << r->name << " has two rows";
    EXPECT_EQ(invokers().count(r->name), 1u) << r->name << " has no call in this test";
    EXPECT_LE(r->checkCount, ravn::api::kMaxChecks);
  }
  for (const auto& [name, invoke] : invokers()) EXPECT_EQ(names.count(name), 1u) << name << " has no row";
}

// Null, never created, freed, and any handle once the library is gone.
TEST_F(ApiGuards, BadHandlesAnswer8002AndChangeNothing) {
  void* freed = create();
  ASSERT_EQ(EcatFreeMaster(freed), ECAT_S_OK);
  // Only the address is used: a valid object of the process that was never a master. It stands
  // beside null and the freed handle as the case of a pointer that looks plausible.
  static int never;
  void* kept = create();
  const std::vector<uint8_t> before = snapshot(kept);
  for (void* bad : {static_cast<void*>(nullptr), static_cast<void*>(&never), freed}) {
    for (const Row* r : all_rows()) {
      if (!takes_handle(*r)) continue;
      // A new block for each call, so a write is put down to the row that made it and does not
      // make every later row fail too.
      Scratch s;
      EXPECT_EQ(invokers().at(r->name)(bad, all_given(*r), s), ECAT_E_INVALIDARG) << r->name << " " << bad;
      EXPECT_TRUE(s.untouched()) << r->name;
    }
  }
  // This has to come before the teardown below, because afterwards the handle finds no master and
  // the snapshot would be empty.
  EXPECT_EQ(snapshot(kept), before);
  EXPECT_EQ(CountingDriver::calls.load(), 0) << "no driver operation ran";
  // From here on kept, a good handle until now, must be refused as well. The second walk needs no
  // snapshot, since there is no longer a record to compare.
  ASSERT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  for (const Row* r : all_rows()) {
    if (!takes_handle(*r)) continue;
    Scratch s;
    EXPECT_EQ(invokers().at(r->name)(kept, all_given(*r), s), ECAT_E_INVALIDARG) << r->name << " after teardown";
  }
}

// Each mandatory argument missing alone answers its code; with a bad handle
// too, an argument checked before the handle still answers its own code and
// one checked after answers 0x8002.
TEST_F(ApiGuards, EachMandatoryArgumentAloneAndWithABadHandle) {
  void* h = create();
  const std::vector<uint8_t> before = snapshot(h);
  const bool initialised = EcatMasterCreatorIsCreated(nullptr) != 0;
  // Without an initialised library the first call of each pair would fail on its handle instead of
  // on the missing argument, so the test stops here rather than report every row.
  ASSERT_TRUE(initialised);
  for (const Row* r : all_rows()) {
    for (uint8_t i = 0; i < r->checkCount; ++i) {
      Given g = all_given(*r);
      g[i] = false;
      Scratch s;
      // The master has no configuration and no connection, yet the argument's own code is
      // expected. For a row that also has guards this fixes the order: the arguments are checked
      // before the guards.
      EXPECT_EQ(invokers().at(r->name)(h, g, s), r->checks[i].code) << r->name << " argument " << int(i);
      EXPECT_TRUE(s.untouched()) << r->name << " argument " << int(i);
      if (!takes_handle(*r)) continue;
      Scratch t;
      // With two things wrong the earlier check wins. If the row marks the argument as checked
      // after the handle, the null handle is found first and the answer is ECAT_E_INVALIDARG;
      // otherwise the argument's code comes out just as it did with a good handle. Where both
      // codes are the same the two cases cannot be told apart.
      const EcatResult expected = r->checks[i].after ? ECAT_E_INVALIDARG : r->checks[i].code;
      EXPECT_EQ(invokers().at(r->name)(nullptr, g, t), expected) << r->name << " argument " << int(i) << " bad handle";
      EXPECT_TRUE(t.untouched()) << r->name;
    }
  }
  EXPECT_EQ(snapshot(h), before);
  EXPECT_EQ(CountingDriver::calls.load(), 0) << "no driver operation ran";
}

// The library rows check their arguments marked "before" ahead of the
// initialisation: a missing one leaves the library uninitialised.
TEST_F(ApiGuards, LibraryRowsCheckBeforeInitialising) {
  for (const Row* r : all_rows()) {
    if (r->kind != Kind::library) continue;
    for (uint8_t i = 0; i < r->checkCount; ++i) {
      // Arguments marked as checked after are skipped: their check comes once the library is
      // initialised, so calling with one of them missing would itself end the state this test
      // depends on.
      if (r->checks[i].after) continue;
      Given g = all_given(*r);
      g[i] = false;
      Scratch s;
      EXPECT_EQ(invokers().at(r->name)(nullptr, g, s), r->checks[i].code) << r->name << " argument " << int(i);
      // Checked after each call so that the message names the row. Once a row has initialised the
      // library, the rows after it fail here as well, so the first failure is the one to look at.
      EXPECT_FALSE(EcatMasterCreatorIsCreated(nullptr)) << r->name << " initialised the library";
    }
  }
}

// A master with no configuration fails every row guarded by it.
TEST_F(ApiGuards, TheConfiguredGuardAlone) {
  void* h = create();
  const std::vector<uint8_t> before = snapshot(h);
  // Counts the rows that were really tried. If the guard's bit were dropped from all the tables,
  // the loop would do nothing and pass; the check on this count after the loop prevents that.
  int guarded = 0;
  for (const Row* r : all_rows()) {
    // Tests one bit, so rows with further guards are included. The new master is not connected
    // either, but the configuration is checked first, so those rows must still answer
    // ECAT_E_NOT_CONFIGURED.
    if ((r->guards & ravn::api::kConfigured) == 0) continue;
    ++guarded;
    Scratch s;
    EXPECT_EQ(invokers().at(r->name)(h, all_given(*r), s), ECAT_E_NOT_CONFIGURED) << r->name;
    EXPECT_TRUE(s.untouched()) << r->name;
  }
  EXPECT_GT(guarded, 0);
  EXPECT_EQ(snapshot(h), before);
}

// The slave-OD rows that answer a missing configuration as a missing pointer.
TEST_F(ApiGuards, TheConfiguredGuardAnsweringAsAPointer) {
  void* h = create();
  const std::vector<uint8_t> before = snapshot(h);
  // Collects names rather than a count, because the expected rows are listed in full below. Giving
  // this guard to another row, or taking it away from one, means changing that list too.
  std::set<std::string> guarded;
  for (const Row* r : all_rows()) {
    if ((r->guards & ravn::api::kConfiguredOrPointer) == 0) continue;
    guarded.insert(r->name);
    Scratch s;
    // The arguments are all present, so the pointer code can only come from the guard. The same
    // missing configuration gives ECAT_E_NOT_CONFIGURED on rows that carry kConfigured.
    EXPECT_EQ(invokers().at(r->name)(h, all_given(*r), s), ECAT_E_INVALIDPOINTER) << r->name;
    EXPECT_TRUE(s.untouched()) << r->name;
  }
  EXPECT_EQ(guarded, (std::set<std::string>{"EcatSlaveODDestroyObject", "EcatSlaveODGetObjectsIndexes",
                                            "EcatSlaveODGetDescription"}));
  EXPECT_EQ(snapshot(h), before);
}

// The frame itself on rows of its own: each guard failing alone answers its
// code, they are checked in the order configured, connected, started, and
// the row's lock is held around the operation only.
class FrameGuards : public ApiMasterTest {
 protected:
  // Puts the record into a state by writing the fields the guards read, without loading a
  // configuration, connecting or starting a thread. All three are set on each call, so nothing
  // carries over from the case before.
  void set(bool configured, bool connected, bool started) {
    // Overwrites the whole flag word: the name flag alone makes the master count as configured,
    // and zero makes it count as not configured. Any other flag in the word is lost.
    m_->paramFlags = configured ? ECAT_MASTER_PARAM_NAME : 0;
    m_->driver = connected ? &driver_ : nullptr;
    m_->processThread.started = started ? 1 : 0;
  }
};

TEST_F(FrameGuards, EachGuardAloneAndTheirOrder) {
  // A row made for this test with all three guards, no argument checks and no lock, so whatever
  // run() answers other than success comes from a guard.
  static constexpr Row kAll = ravn::api::row("test", Kind::master, ravn::api::kConfigured | ravn::api::kConnected |
                                                                       ravn::api::kStarted);
  struct Case {
    bool configured, connected, started;
    EcatResult expected;
  };
  // The first row passes, the next three fail one guard each, and the last two fix the order. With
  // everything false the configuration is reported; with only the configuration present the
  // connection is reported, not the missing start. The last case also leaves the record without a
  // driver and not started when the fixture tears down.
  const Case cases[] = {
      {true, true, true, ECAT_S_OK},
      {false, true, true, ECAT_E_NOT_CONFIGURED},
      {true, false, true, ECAT_E_NOT_CONNECTED},
      {true, true, false, ECAT_E_NOT_STARTED},
      {false, false, false, ECAT_E_NOT_CONFIGURED},
      {true, false, false, ECAT_E_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    set(c.configured, c.connected, c.started);
    // Set by the operation itself. The result code alone would not show whether the operation was
    // entered before a guard refused the call.
    bool ran = false;
    const EcatResult r = ravn::api::run(kAll, h_, {}, [&](const ravn::api::Call& call) {
      ran = true;
      EXPECT_EQ(call.master, m_);
      return ECAT_S_OK;
    });
    // The three flags are streamed as digits in the order configured, connected, started: a
    // failure with 011 means the case without a configuration.
    EXPECT_EQ(r, c.expected) << c.configured << c.connected << c.started;
    // The operation must run exactly when success is expected; a failing guard has to stop the
    // call before it.
    EXPECT_EQ(ran, c.expected == ECAT_S_OK);
  }
}

TEST_F(FrameGuards, TheRowsLockIsHeldAroundTheOperationOnly) {
  // The row has no guards, so the master can be used as the fixture made it and set() is not
  // needed. Only the handle and the lock are involved.
  static constexpr Row kLocked = ravn::api::row("test", Kind::master, 0, ravn::api::Lock::masterEx);
  // The lock is fetched before the call because it is looked at both from inside the operation and
  // after the return.
  tagEcatCriticalSection* lock = m_->locks[ECAT_MASTER_LOCK_EX];
  const EcatResult r = ravn::api::run(kLocked, h_, {}, [&](const ravn::api::Call&) {
    // A count of exactly 1 shows that the frame took the lock once before entering the operation;
    // 0 would mean not taken and 2 taken twice.
    EXPECT_EQ(lock->held, 1u);
    // An arbitrary value that is not one of the codes the frame returns here. If it arrives
    // unchanged, the frame neither replaced the operation's result nor reduced it to success or
    // failure.
    return static_cast<EcatResult>(0x12345);
  });
  EXPECT_EQ(r, 0x12345u) << "the operation's result passes unchanged";
  // Back to 0 after the return, although the operation did not answer with ECAT_S_OK: the lock is
  // released whatever the result.
  EXPECT_EQ(lock->held, 0u);
  // The table's rows with a lock name it.
  EXPECT_EQ(ravn::api::find("EcatStartCyclicOperation").lock, ravn::api::Lock::masterEx);
  // Setting and resetting the handler are expected to name the same lock, the cyclic queue's, so
  // that the two operations exclude each other. Changing one row without the other fails here.
  EXPECT_EQ(ravn::api::find("EcatSetExtCtrlTaskHandler").lock, ravn::api::Lock::cyclicQueue);
  EXPECT_EQ(ravn::api::find("EcatResetExtCtrlTaskHandler").lock, ravn::api::Lock::cyclicQueue);
}

}  // namespace api_guard_test
}  // namespace
}  // namespace ravn::test
