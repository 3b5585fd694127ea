/* A C program that includes the RPC header beside the master's result header
 * and links the shared card library by the exported names alone. */
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "ravn/master/result.h"
#include "ravn/rpc/ecatrpc.h"
#include "ravn/rpc/rpc_types.h"

int main(void) {
    struct sockaddr_in addr;
    char text[32];
    void* buffer = EcatRPCMalloc(16);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EcatRPCFree(EcatRPCRealloc(buffer, 32));
    EcatRpcSetThreadPriority(10);
    FCSAddrToString((const struct sockaddr*)&addr, (int)sizeof addr, text, sizeof text);
    printf("%s %d %u %s %u\n", text, EcatRpcGetThreadPriority(), (unsigned)socketerror, szError,
           (unsigned)ECAT_E_INVALIDARG);
    /* A client id nobody holds: the call fails without touching the state. */
    uint8_t state = 0x77;
    if (EcatRPCGetMasterState(77, NULL, &state) != ECAT_E_FAIL || state != 0x77) return 1;
    return strcmp(text, "127.0.0.1:5000") == 0 && EcatRpcGetThreadPriority() == 10 ? 0 : 1;
}
