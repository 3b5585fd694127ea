// The master server's exported functions. A handle is the executor part of
// a server object made here; only handles in the live set are taken, so a
// stale or foreign pointer is refused instead of being cast.
#include <map>
#include <mutex>
#include <new>

#include "ravn/rpc/master_server.h"
#include "simple_master.h"

namespace {

// Maps each handle given out to its server object. The lock covers the map, not the use of an
// object found in it, so a server must not be deleted while another call on it is still running.
class LiveServers {
public:
    void* add(CEcatMasterServerObject* server) {
        // The executor is not the first base class, so this address can differ from the object's
        // own. Lookups compare exactly this pointer, and nothing here casts it back.
        void* const handle = static_cast<CRPCExecutor*>(server);
        std::lock_guard<std::mutex> guard(m_lock);
        m_servers.emplace(handle, server);
        return handle;
    }
    CEcatMasterServerObject* find(void* handle) {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_servers.find(handle);
        return it != m_servers.end() ? it->second : nullptr;
    }
    // The object, no longer live; null when it was not.
    CEcatMasterServerObject* take(void* handle) {
        // Lookup and removal share one lock, so of two deletes with the same handle one gets the
        // object and the other gets null.
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_servers.find(handle);
        if (it == m_servers.end()) return nullptr;
        CEcatMasterServerObject* const server = it->second;
        m_servers.erase(it);
        return server;
    }

private:
    std::mutex m_lock;
    std::map<void*, CEcatMasterServerObject*> m_servers;
};

LiveServers& live_servers() {
    // Made on the first call, which C++ guards against concurrent callers, so the order of static
    // initialisation does not matter.
    static LiveServers servers;
    return servers;
}

EcatResult create_server(void** handle, _EcatMasterServerType type, uint8_t startNow, uint32_t port, uint8_t flag,
                         void* master, tagEcatDriver* driver) {
    if (type != 0 || handle == nullptr) return ECAT_E_INVALIDARG;
    CEcatMasterServerObject* server = nullptr;
    try {
        server = new CEcatMasterServerObject(port, master, driver);
    } catch (const std::bad_alloc&) {
        return ECAT_E_OUTOFMEMORY;
    }
    // Only the value 1 starts the server; any other leaves it with the port, master and driver
    // from the constructor, for EcatMasterServerStart to use later.
    if (startNow == 1) {
        const EcatResult r = server->StartServer(port, flag, master, driver);
        if (ECAT_FAILED(r)) {
            // The object is not in the live set yet, so deleting it is enough, and the caller's
            // handle stays unwritten.
            delete server;
            return r;
        }
    }
    *handle = live_servers().add(server);
    return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_RPC_EXPORT EcatResult EcatMasterServerCreate(void** server, _EcatMasterServerType type, uint8_t startNow,
                                                  uint32_t port, uint8_t flag, void* hMaster,
                                                  struct tagEcatDriver* driver) {
    return create_server(server, type, startNow, port, flag, hMaster, driver);
}

RAVN_RPC_EXPORT EcatResult EcatMasterServerCreateEx(void** server, _EcatMasterServerType type, uint8_t startNow,
                                                    uint32_t port, uint8_t flag, void* hMaster,
                                                    struct tagEcatDriver* driver) {
    return create_server(server, type, startNow, port, flag, hMaster, driver);
}

RAVN_RPC_EXPORT EcatResult EcatMasterServerStart(void* server) {
    CEcatMasterServerObject* const object = live_servers().find(server);
    if (object == nullptr) return ECAT_E_INVALIDARG;
    // A server that is already started answers ECAT_E_ABORTED.
    return object->StartServer();
}

// The handle stays live after a stop, so the server can be started again until it is deleted.
RAVN_RPC_EXPORT EcatResult EcatMasterServerStop(void* server) {
    CEcatMasterServerObject* const object = live_servers().find(server);
    if (object == nullptr) return ECAT_E_INVALIDARG;
    return object->StopServer();
}

// The object leaves the live set before it is destroyed: no new call finds it while the destructor
// stops the server and joins its thread.
RAVN_RPC_EXPORT EcatResult EcatMasterServerDelete(void* server) {
    CEcatMasterServerObject* const object = live_servers().take(server);
    if (object == nullptr) return ECAT_E_INVALIDARG;
    delete object;
    return ECAT_S_OK;
}

// Unlike EcatMasterServerStop, this ends the handle too.
RAVN_RPC_EXPORT EcatResult EcatStopMasterServer(void* server) { return EcatMasterServerDelete(server); }

RAVN_RPC_EXPORT EcatResult EcatMasterServerStartTask(void* server, uint8_t start, const char* taskName) {
    CEcatMasterServerObject* const object = live_servers().find(server);
    if (object == nullptr) return ECAT_E_INVALIDARG;
    return object->StartTask(start, taskName);
}

RAVN_RPC_EXPORT EcatResult EcatMasterServerSetCmdCallback(void* server, EcatMasterServerCmdFilter filter) {
    CEcatMasterServerObject* const object = live_servers().find(server);
    if (object == nullptr) return ECAT_E_INVALIDARG;
    return object->SetCommandCallback(filter);
}

}  // extern "C"

// The 1 starts the server at once; when hMaster is null, that start creates a master of its own.
RAVN_RPC_EXPORT EcatResult EcatStartMasterServer(void** server, unsigned short type, unsigned int port,
                                                 unsigned char flag, void* hMaster) {
    return create_server(server, type, 1, port, flag, hMaster, nullptr);
}
