/* User accounts of an ENI. The user work completes the record; until then
 * it is a marked placeholder and the operations are stand-ins
 * (master/stubs/slaves_users.cpp). */
#ifndef RAVN_MASTER_USERS_H
#define RAVN_MASTER_USERS_H

#include <stdint.h>

#include "ravn/master/export.h"

RAVN_EXTERN_C_BEGIN

/* Placeholder body: the user work replaces it. */
typedef struct tagEcatUser {
  uint32_t presence;
} tagEcatUser;

RAVN_EXPORT tagEcatUser* EcatUserCreate(void);
RAVN_EXPORT void EcatUserDestroy(tagEcatUser* user);

RAVN_EXTERN_C_END

#endif
