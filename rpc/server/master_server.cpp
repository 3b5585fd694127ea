// The library's one master server object: the simple master, its base class
// with the thread, and the server over the card back-end.
#include "simple_master.h"

template class CEcatSimpleMaster<CEcatServer, CRPCExecutorUserToUser>;
template class CEcatSimpleMasterServerBaseClass<CEcatServer, CRPCExecutorUserToUser>;
template class CEcatSimpleMasterServer<CEcatServer, CRPCExecutorUserToUser>;
