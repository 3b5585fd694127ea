/* The ENI loader: configures a master from an ENI document fed in pieces,
 * keeps every piece in a cache file of the master's folder, and serves that
 * file, a project text and the data log back in pieces. The master's load
 * operations are declared here too.
 *
 * Files in the master's DefaultFolder (used as a prefix, no separator
 * added): "cfgmqel.xml" (the configuration cache: equal to what was fed),
 * "prjmqel.xml" (a configuration tool's project text), "logmqel.emlog" (the
 * data log). The two written files are created owner-only (0600) because a
 * configuration may carry user passwords; the cache is served back by the
 * downloads, and whoever offers those to peers decides who may read them.
 *
 * Decisions:
 * - Load order: create, connect, load, start. A file load answers 0x8008 on
 *   a master that is not connected.
 * - More than 4096 slaves: the per-slave arrays hold 4096. The loader fails
 *   the load with 0x802B and "Configuration refused: more than 4096 slaves."
 *   instead of dropping the slaves beyond.
 * - A failed load (Expat, handler, an incomplete document or the master's
 *   preparation) clears the master: a half-loaded configuration is never
 *   taken for a configured one. The cache file keeps what was fed.
 * - No password is ever logged: warnings that quote a value never quote one
 *   of a User element. */
#ifndef RAVN_MASTER_LOADER_H
#define RAVN_MASTER_LOADER_H

#include <stdarg.h>
#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

#define ECAT_LOADER_CONFIG_FILE "cfgmqel.xml"
#define ECAT_LOADER_PROJECT_FILE "prjmqel.xml"
#define ECAT_LOADER_LOG_FILE "logmqel.emlog"
#define ECAT_LOADER_FILE_PIECE 8192u

/* Loader events (p1 line, p2 column, p3 0). */
#define ECAT_EVENT_LOADER_WARNING 0x2003000Au
#define ECAT_EVENT_LOADER_ERROR 0x1003000Au
#define ECAT_EVENT_LOADER_DONE 0x4003000Au /* 0, 0, 0 */

/* One piece of a document; length 0 with final ends it. 0; 0x8015 no data
 * with a length; 0x8050 folder too long; 0x8001; a handler's error; 0x8006
 * when Expat rejected the text or the document ended inside an element. */
RAVN_EXPORT EcatResult EcatLoaderLoadFromString(struct tagEcatMaster* master, const char* data, uint32_t length,
                                                uint8_t final);
/* 0x8005 when the file cannot be opened, 0x8052 when reading it fails. */
RAVN_EXPORT EcatResult EcatLoaderLoadFromFile(struct tagEcatMaster* master, const char* path);
/* Up to *length bytes from offset; *length = bytes read, *end = 1 when
 * nothing was left. 0x8015, 0x8050 (folder empty or too long), 0x8005,
 * 0x8052 (log: 0x8003). */
RAVN_EXPORT EcatResult EcatLoaderGetConfigAsString(struct tagEcatMaster* master, uint8_t* buffer, uint32_t* length,
                                                   uint32_t offset, uint8_t* end);
RAVN_EXPORT EcatResult EcatLoaderGetProjectAsString(struct tagEcatMaster* master, uint8_t* buffer, uint32_t* length,
                                                    uint32_t offset, uint8_t* end);
RAVN_EXPORT EcatResult EcatLoaderGetLogFileAsByteArray(struct tagEcatMaster* master, uint8_t* buffer,
                                                       uint32_t* length, uint32_t offset, uint8_t* end);
/* first truncates. 0; 0x8015; 0x8050; 0x8051 short write; 0x8005 open. */
RAVN_EXPORT EcatResult EcatLoaderLoadProjectAsString(struct tagEcatMaster* master, const uint8_t* data,
                                                     uint32_t length, uint8_t first);
/* One trace line at location Loader. */
RAVN_EXPORT uint32_t EcatLoaderSetError(struct tagEcatMaster* master, uint16_t severity, uint16_t level,
                                        const char* format, ...);

/* ---- the master's loading ------------------------------------------------------ */
/* 0x802A started, 0x8008 not connected, the loader's error, 0x802B without
 * master parameters, else the preparation's result. */
RAVN_EXPORT EcatResult EcatMasterInitFromFileA(struct tagEcatMaster* master, const char* path);
/* Chunked load; *id (optional) names the load: 0 starts a new one, the id
 * of the running load continues it, another id answers 0x802B. */
RAVN_EXPORT EcatResult EcatMasterLoadFromString(struct tagEcatMaster* master, const char* text, uint32_t length,
                                                uint8_t last, uint32_t* id);
RAVN_EXPORT EcatResult EcatMasterLoadProjectAsString(struct tagEcatMaster* master, const uint8_t* text,
                                                     uint32_t length, uint8_t first, uint8_t last);
RAVN_EXPORT EcatResult EcatMasterDownloadConfigAsString(struct tagEcatMaster* master, uint8_t* buffer,
                                                        uint32_t* length, uint32_t offset, uint8_t* last);
RAVN_EXPORT EcatResult EcatMasterDownloadProjectAsString(struct tagEcatMaster* master, uint8_t* buffer,
                                                         uint32_t* length, uint32_t offset, uint8_t* last);
RAVN_EXPORT EcatResult EcatMasterDownloadLogFileAsByteArray(struct tagEcatMaster* master, uint8_t* buffer,
                                                            uint32_t* length, uint32_t offset, uint8_t* last);
/* Active positions of the slaves numbered; 0xFFFF for an absent one. 0x8002
 * for a number not below the slave count (the outputs so far stay). */
RAVN_EXPORT EcatResult EcatMasterGetSlaveActiveIndexPos(struct tagEcatMaster* master, uint16_t count,
                                                        const uint16_t* slaves, uint16_t* positions);

RAVN_EXTERN_C_END

#endif
