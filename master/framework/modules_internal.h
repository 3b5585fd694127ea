// Attach functions of modules that the library does not contain yet: the module
// list skips them while they are missing. Each declaration moves to object.h
// when its module arrives, so that no caller links against a name the library
// does not export.
#pragma once

#include "ravn/master/object.h"

extern "C" {

RAVN_EXPORT EcatResult EcatMasterSRBModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatEHModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatExtDriverModuleAttach(void* argument, tagEcatObject* creator);

}  // extern "C"
