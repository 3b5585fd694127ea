// Helpers of a sample master server program: its usage and console texts, a
// statistics print, state and boolean texts, and the master's start, stop
// and reconfiguration sequences with their progress lines on stdout. Nothing
// in the library calls them; the program's own main (options, console) is
// the program's.
//
// These are C++ functions of the card library (libravn). Several share a
// name with a C function of the convenience layer (ravn/master/qel.h) and
// differ from it by their parameters (a server type, or the parameters
// record); those C functions stay as they are. QELCreateMaster,
// QELFreeMaster and QELGetErrorDescription would have the same parameters
// here, so they are the convenience layer's own C functions, declared in
// ravn/master/qel.h and ravn/master/qel_samples.h: QELFreeMaster(null)
// answers what EcatFreeMaster answers (0x8002).
#ifndef RAVN_RPC_SAMPLE_SERVER_H
#define RAVN_RPC_SAMPLE_SERVER_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"
#include "ravn/rpc/export.h"
#include "ravn/rpc/master_server.h"
#include "ravn/master/records.h"

// The sample's settings, one record per program.
struct CEcatMasterServerParameters {
    uint32_t mode = 0;  // a server type; only 0 (user mode) is served
    std::string configfile;
    std::string processtask;  // emptied when starting the task fails
    uint32_t cycletime = 0;   // µs
    uint32_t subcycletime = 0;  // µs
    uint32_t autorecoverytimeout = 0;  // ms
    uint8_t masterStarted = 0;  // set and cleared by QELStartMaster and QELStopMaster
    std::u16string netadapter;
    // Empty, or a first character NUL: no redundancy.
    std::u16string redundnetadapter;
};

// Write their text and flush the stream.
RAVN_RPC_EXPORT void PrintUsage(FILE* stream, const char* program);
RAVN_RPC_EXPORT void PrintCommands(FILE* stream);
RAVN_RPC_EXPORT void print_statistics(FILE* stream, const tagEcatStatistics& statistics);

// A command filter for EcatMasterServerSetCmdCallback that lets every command pass.
RAVN_RPC_EXPORT unsigned char RPCCommandCallback(unsigned short command);
// The local time as ctime writes it, without the line end (24 characters).
RAVN_RPC_EXPORT std::string GetCurrentTimeStr();
// "Undefined", "Init", "Pre-Operational", "Bootstrap", "Safe-Operational",
// "Operational" for 0, 1, 2, 3, 4, 8; "Invalid state" for any other.
RAVN_RPC_EXPORT const char* QELGetStateString(uint8_t state);
RAVN_RPC_EXPORT const char* QELGetBoolString(bool value);

// The sequences below write their progress lines to stdout. A null master
// or record, a mode or type other than 0: 0x8002.
// Starts the master up to OP from the record's settings, then the record's
// process task through the server; a started master is left as it is.
RAVN_RPC_EXPORT EcatResult QELStartMaster(void* server, void* hMaster, CEcatMasterServerParameters* params);
// INIT, half a second, cyclic operation stopped, disconnected.
RAVN_RPC_EXPORT EcatResult QELStopMaster(void* hMaster, CEcatMasterServerParameters* params);
// Loads the record's configfile; a started master is stopped around the load
// and given back the state it was asked for before.
RAVN_RPC_EXPORT EcatResult QELUpdateConfiguration(void* hMaster, CEcatMasterServerParameters* params);

RAVN_RPC_EXPORT EcatResult QELIsMasterStarted(void* hMaster, _EcatMasterServerType type, bool* started);
RAVN_RPC_EXPORT EcatResult QELConnectMaster(void* hMaster, CEcatMasterServerParameters* params);
RAVN_RPC_EXPORT EcatResult QELDisconnectMaster(void* hMaster, CEcatMasterServerParameters* params);
// These answer 0 for any result of the master API without the error bit.
RAVN_RPC_EXPORT EcatResult QELGetMasterVersion(void* server, _EcatMasterServerType type, uint32_t* version,
                                                 uint32_t* build);
RAVN_RPC_EXPORT EcatResult QELGetStatistics(void* hMaster, _EcatMasterServerType type,
                                              tagEcatStatistics* statistics);
RAVN_RPC_EXPORT EcatResult QELResetStatistics(void* hMaster, _EcatMasterServerType type);
RAVN_RPC_EXPORT EcatResult QELSSGetSlaveCount(void* hMaster, _EcatMasterServerType type, uint16_t* count);
// Through the master server, which answers 0x8003 to both.
RAVN_RPC_EXPORT EcatResult QELStartProcessTask(void* server, void* hMaster, _EcatMasterServerType type,
                                                 const char* taskName);
RAVN_RPC_EXPORT EcatResult QELStopProcessTask(void* server, void* hMaster, _EcatMasterServerType type,
                                                const char* taskName);

// Does nothing: a daemon's exit is the program's own.
RAVN_RPC_EXPORT void RequestServerDaemonExit(int code);

#endif  // RAVN_RPC_SAMPLE_SERVER_H
