// Attach function of a module that the library does not contain yet: the module
// list skips it while it is missing. Each declaration moves to object.h
// when its module arrives, so that no caller links against a name the library
// does not export.
#pragma once

#include "ravn/master/object.h"

extern "C" {

RAVN_EXPORT EcatResult EcatExtDriverModuleAttach(void* argument, tagEcatObject* creator);

}  // extern "C"
