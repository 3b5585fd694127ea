// Internals of the SRB module that tests reach.
#pragma once

#include "srb/srb.h"

namespace ravn::srb {

// What a wrapper answers for a registry result: errors pass, the rest is 0.
constexpr EcatResult broker_result(EcatResult r) { return ECAT_FAILED(r) ? r : ECAT_S_OK; }

// The registry holder of the SRB module started on this creator object, or
// NULL before the module start and after its teardown.
EcatMasterSRB* module_holder(tagEcatObject* creator);

}  // namespace ravn::srb
