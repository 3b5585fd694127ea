/* What the card library is: the about record of a master (an XML text
 * without declaration or line breaks: product and platform, a notice, the
 * version and edition class, the master's configuration name, the build
 * stamp), the product name, and the card's calendar date. */
#ifndef RAVN_MASTER_ABOUT_H
#define RAVN_MASTER_ABOUT_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

/* *size: in the buffer's size, out the record's length without its
 * terminator. 0x8015 for a null size; a size of 0 sets *size to 1024 and
 * answers 0 without writing (a configuration name with many characters to
 * escape may need more); 0x8015 for a null buffer or master; 0x8003 when
 * the record and its terminator do not fit (*size then unchanged). The
 * configuration name has '<', '>', '&' and '"' escaped. */
RAVN_EXPORT EcatResult EcatOSALMasterAbout(struct tagEcatMaster* master, char* buffer, uint32_t* size);

/* The 20-character product name and its terminator (21 bytes). 0x8015 for a
 * null size; a size below 21 sets *size to 21 and answers 0x8027; a null
 * buffer answers 0 and copies nothing. */
RAVN_EXPORT EcatResult EcatMasterGetProductName(char* buffer, uint32_t* size);

/* The card's local date: the year (e.g. 2024), the month counted from 0
 * (January 0 ... December 11), the day of the month (1-31); 0 when the local
 * time cannot be read. */
RAVN_EXPORT uint16_t EcatGetCurrentYear(void);
RAVN_EXPORT uint16_t EcatGetCurrentMonth(void);
RAVN_EXPORT uint16_t EcatGetCurrentDay(void);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_ABOUT_H */
