// The master library's handle on the SRB registry: one allocated word holding
// it. Registry errors pass through; informational results are dropped.
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "srb/srb.h"
#include "srb/srb_internal.h"

namespace {

using ravn::srb::broker_result;

// A NULL handle becomes a NULL registry, which the registry functions called below refuse with
// ECAT_E_INVALIDPOINTER, so the wrappers need no check of their own.
SRBManagerInfo* registry_of(EcatMasterSRB* srb) { return srb != nullptr ? *srb : nullptr; }

}  // namespace

extern "C" {

EcatResult EcatMasterSRBCreate(EcatMasterSRB** srb) {
  if (srb == nullptr) return ECAT_E_INVALIDPOINTER;
  *srb = nullptr;
  auto* word = static_cast<EcatMasterSRB*>(EcatMallocEx(sizeof(EcatMasterSRB)));
  if (word == nullptr) return ECAT_E_OUTOFMEMORY;
  *word = nullptr;
  // The registry pointer is written straight into the word, so the word has to exist first. A
  // failed creation frees it again and the caller keeps the NULL stored at the start.
  const EcatResult r = SRBManagerInfoCreate(word);
  if (ECAT_FAILED(r)) {
    EcatFreeEx(word);
    return r;
  }
  *srb = word;
  return ECAT_S_OK;
}

EcatResult EcatMasterSRBDestroy(EcatMasterSRB* srb) {
  if (srb == nullptr) return ECAT_S_OK;
  // The registry pointer lives in the word, so the registry goes first and the word after it.
  SRBManagerInfoDestroy(*srb);
  EcatFreeEx(srb);
  return ECAT_S_OK;
}

EcatResult EcatMasterSRBRegister(EcatMasterSRB* srb, tagEcatObject* master) {
  // Channel id 0 marks a master of the library itself. The request processor counts and removes
  // only masters with a nonzero id.
  return broker_result(SRBManagerInfoRegMaster(registry_of(srb), master, 0));
}

EcatResult EcatMasterSRBUnregister(EcatMasterSRB* srb, tagEcatObject* master) {
  return broker_result(SRBManagerInfoUnregMaster(registry_of(srb), master));
}

EcatResult EcatMasterSRBSetProperty(EcatMasterSRB* srb, tagEcatObject* master, const char* name, const char* value) {
  return broker_result(SRBManagerInfoSetProperty(registry_of(srb), master, name, value));
}

EcatResult EcatMasterSRBGetProperty(EcatMasterSRB* srb, tagEcatObject* master, const char* name, char* buffer,
                                    uint32_t size) {
  return broker_result(SRBManagerInfoGetProperty(registry_of(srb), master, name, buffer, size));
}

EcatResult EcatMasterSRBDeleteProperty(EcatMasterSRB* srb, tagEcatObject* master, const char* name) {
  return broker_result(SRBManagerInfoDeleteProperty(registry_of(srb), master, name));
}

EcatResult EcatMasterSRBBind(EcatMasterSRB* srb, tagEcatObject* master, const char* resource) {
  // No owner is asked for: the caller learns that the resource is held, but not by which master.
  return broker_result(SRBManagerInfoBindResource(registry_of(srb), master, resource, nullptr));
}

EcatResult EcatMasterSRBUnBind(EcatMasterSRB* srb, tagEcatObject* master, const char* resource) {
  return broker_result(SRBManagerInfoUnbindResource(registry_of(srb), master, resource));
}

}  // extern "C"
