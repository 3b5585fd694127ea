// Plain critical sections for the library's own locks that no thread ever
// takes twice: a non-recursive mutex without the held count, entered, left
// and deleted through the usual functions.
#pragma once

#include "ravn/master/osal.h"

namespace ravn::osal {

void initialize_plain_section(tagEcatCriticalSection** section, const char* name);

}  // namespace ravn::osal
