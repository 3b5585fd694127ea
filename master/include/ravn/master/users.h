/* User accounts of an ENI. The master keeps them in its user list; nothing
 * consults them, and locking a master by user is not offered.
 *
 * The name is kept scrambled in memory. The password is checked for
 * presence and never kept: nothing reads it, and a scrambled copy would be
 * obfuscation, not protection. */
#ifndef RAVN_MASTER_USERS_H
#define RAVN_MASTER_USERS_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatDescUser;

/* Names and passwords pass through a work buffer of this size, so they have
 * at most 255 characters; longer ones are refused. */
#define ECAT_USER_WORK_BUFFER 256u

#define ECAT_USER_HAS_NAME 0x1u
#define ECAT_USER_HAS_ROLES 0x2u

typedef struct tagEcatUser {
  char* name;     /* scrambled, owned; its terminator is not scrambled */
  char* password; /* always NULL: the password is not kept */
  uint32_t roles;
  uint32_t presence; /* ECAT_USER_HAS_*; a stored password sets both */
} tagEcatUser;

/* NULL when the descriptor, its name or its password is missing, a text has
 * 256 characters or more, or memory runs out. */
RAVN_EXPORT tagEcatUser* EcatUserCreate(const struct tagEcatDescUser* desc);
/* NULL accepted. */
RAVN_EXPORT void EcatUserDestroy(tagEcatUser* user);
/* Not offered: always 0x8004. */
RAVN_EXPORT EcatResult EcatUserLock(void);
RAVN_EXPORT EcatResult EcatUserUnLock(void);
RAVN_EXPORT EcatResult EcatUserGetCurrentUser(void);
/* Always 0x8004; *locked is not written. */
RAVN_EXPORT EcatResult EcatUserIsMasterLocked(struct tagEcatMaster* master, uint8_t* locked);

RAVN_EXTERN_C_END

#endif
