// Card API: the master's EtherCAT state and its statistics.
#include "api/frame.h"
#include "master/master_lifecycle.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/statistics.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatRequestMasterState(void* hMaster, uint8_t state) {
  return run(find("EcatRequestMasterState"), hMaster, {},
             [&](const Call& c) { return EcatMasterSetRequestState(c.master, state); });
}

RAVN_EXPORT EcatResult EcatGetMasterState(void* hMaster, uint8_t* state) {
  return run(find("EcatGetMasterState"), hMaster, {state != nullptr}, [&](const Call& c) {
    *state = ravn::master::load(c.master->masterState) & 0x0F;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatGetMasterReqState(void* hMaster, uint8_t* state) {
  return run(find("EcatGetMasterReqState"), hMaster, {state != nullptr}, [&](const Call& c) {
    *state = ravn::master::load(c.master->requestedState);
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatGetStatistics(void* hMaster, tagEcatStatistics* statistics) {
  return run(find("EcatGetStatistics"), hMaster, {statistics != nullptr},
             [&](const Call& c) { return EcatMasterGetStatistics(c.master, statistics); });
}

RAVN_EXPORT EcatResult EcatResetStatistics(void* hMaster) {
  return run(find("EcatResetStatistics"), hMaster, {},
             [&](const Call& c) { return EcatMasterResetStatistics(c.master); });
}

}  // extern "C"
