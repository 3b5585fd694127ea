// A scripted model of the master's mailbox requests behind a FakeBackend:
// create, write, wait, read and destroy answer as the master's request layer
// does, and the test says when each request completes, with what result and
// which bytes. Time is manual: every time stamp read moves it on by step_ns.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fake_backend.h"

namespace rpctest {

// Installs bodies in a fake back-end that take a mailbox request through create, write, wait, read
// and destroy. An accepted write puts the request on the pending list; complete then stores the
// outcome and marks it signalled, but its result and bytes become readable only when a wait
// collects it through complete_now. A map keyed by each request's own address owns the requests,
// so a handle is looked up before it is dereferenced.
class MailboxModel {
public:
    struct Request {
        uint16_t address = 0, index = 0;
        uint8_t subindex = 0, flags = 0;
        bool event = false;        // a write created the completion event
        bool signalled = false;    // the engine completed it
        bool finished = true;      // no write outstanding
        bool destroy_requested = false;
        EcatResult result = 0;      // of the last write, after completion
        EcatResult outcome = 0;     // what the engine will report
        std::vector<uint8_t> data;  // the request's buffer
        std::vector<uint8_t> answer;
        size_t read = 0;
    };

    // Every body captures this, so the model must outlive the back-end's last call into it.
    explicit MailboxModel(FakeBackend& backend) {
        auto& b = backend.body;
        b.EcatMailboxCoERequestCreate = [this](void* m, uint16_t address, uint16_t index, uint8_t sub, uint8_t flags,
                                               void*, void** out) -> EcatResult {
            if (m == nullptr || addresses.count(address) == 0) return ECAT_E_INVALIDARG;
            // The address is checked first, so an unknown one gives ECAT_E_INVALIDARG even while
            // configured is false.
            if (!configured) return 0x8007u;
            auto r = std::make_unique<Request>();
            r->address = address, r->index = index, r->subindex = sub, r->flags = flags;
            *out = r.get();
            created.push_back(r.get());
            requests[r.get()] = std::move(r);
            return ECAT_S_OK;
        };
        b.EcatMailboxWrite = [this](void*, void* h, uint8_t* data, uint32_t size, uint32_t* written) -> EcatResult {
            Request* r = find(h);
            if (r == nullptr) return ECAT_E_INVALIDARG;
            // No code here clears event again, so a request takes one write: a second is refused
            // as busy even after the first completed.
            if (r->event) return ECAT_E_BUSY;
            if (data != nullptr) {
                if (!r->data.empty() && r->data.size() != size) return ECAT_E_INVALIDARG;
                r->data.assign(data, data + size);
            }
            // Set before the upload checks, so an upload they refuse is not pending but still
            // answers later writes with busy.
            r->event = true;
            if ((r->flags & 2) != 0) {  // an upload comes without data
                if (data != nullptr) return 0x8015u;
                if (size != 0) return ECAT_E_INVALIDARG;
            }
            pending.push_back(r);
            r->finished = false;
            *written = size;
            return 7;
        };
        // Never blocks, whatever the time-out: 0x8015 says that nothing suitable is pending,
        // 0x8018 that it is pending but not yet signalled.
        b.EcatMailboxWait = [this](void*, void** h, uint32_t, int* status) -> EcatResult {
            ++waits;
            if (*h == nullptr) ++null_waits;
            if (pending.empty()) return 0x8015u;
            Request* r = nullptr;
            if (*h != nullptr) {
                r = find(*h);
                // An unknown handle makes r null, which is never in pending, so it is turned away
                // here before r is read.
                if (std::find(pending.begin(), pending.end(), r) == pending.end()) return 0x8015u;
                if (!r->signalled) return 0x8018u;
            } else {
                // A null handle waits for any request, and the first signalled one in write order
                // wins. With A and B pending and only B signalled, B goes out through *h and A
                // stays pending.
                for (Request* q : pending)
                    if (q->signalled) {
                        r = q;
                        break;
                    }
                if (r == nullptr) return 0x8018u;
                *h = r;
            }
            // Must come before the status is read, since it copies the outcome into result.
            complete_now(r);
            *status = static_cast<int>(r->result);
            return ECAT_S_OK;
        };
        b.EcatMailboxRead = [this](void*, void* h, uint8_t* out, uint32_t size, uint32_t* count) -> EcatResult {
            Request* r = find(h);
            if (r == nullptr || size == 0 || !r->event) return ECAT_E_INVALIDARG;
            if (!r->finished) return ECAT_E_BUSY;
            // A result with bit 15 set counts as an error and is returned in place of data.
            if ((r->result & 0x8000u) != 0) return r->result;
            // Reading goes on where the last call stopped. With 10 bytes and size 4, three reads
            // bring 4, 4 and 2 bytes; the first two return 9 for more to come, the last ECAT_S_OK.
            const size_t n = std::min<size_t>(size, r->data.size() - r->read);
            if (n != 0) std::memcpy(out, r->data.data() + r->read, n);
            r->read += n;
            *count = static_cast<uint32_t>(n);
            return r->read < r->data.size() ? 9 : ECAT_S_OK;
        };
        b.EcatMailboxDestroy = [this](void*, void* h) -> EcatResult {
            Request* r = find(h);
            if (r == nullptr) return ECAT_S_OK;
            ++destroyed;
            // A request whose write no wait has collected is only marked: it stays in the map and
            // in pending, so its handle can still be found.
            if (!r->finished && r->event) {
                r->destroy_requested = true;
            } else {
                // The raw pointer leaves pending before the erase below frees the request.
                pending.erase(std::remove(pending.begin(), pending.end(), r), pending.end());
                requests.erase(r);
            }
            return ECAT_S_OK;
        };
        b.EcatTimerNsGetCurTimeStamp = [this](uint64_t* ns) -> EcatResult {
            *ns = now_ns;
            // Moves on after the value is handed out: with the defaults the first read gives 1000
            // and the second 1001000.
            now_ns += step_ns;
            return ECAT_S_OK;
        };
    }

    // The engine finishes the request: result and the bytes it brings.
    void complete(void* h, EcatResult outcome, std::vector<uint8_t> answer = {}) {
        Request* r = find(h);
        if (r == nullptr) return;
        r->outcome = outcome;
        r->answer = std::move(answer);
        r->signalled = true;
    }
    Request* find(void* h) {
        const auto it = requests.find(static_cast<Request*>(h));
        return it == requests.end() ? nullptr : it->second.get();
    }
    bool is_pending(void* h) {
        Request* r = find(h);
        return r != nullptr && std::find(pending.begin(), pending.end(), r) != pending.end();
    }

    std::set<uint16_t> addresses{0x1001, 0x1002, 0x1003};
    bool configured = true;
    uint64_t now_ns = 1000;
    uint64_t step_ns = 1000000;
    // In order of creation and not shortened by destroy, so check an entry with find before
    // dereferencing it.
    std::vector<Request*> created;
    std::map<Request*, std::unique_ptr<Request>> requests;
    std::vector<Request*> pending;
    int waits = 0, null_waits = 0, destroyed = 0;

private:
    void complete_now(Request* r) {
        pending.erase(std::remove(pending.begin(), pending.end(), r), pending.end());
        r->finished = true;
        r->result = r->outcome;
        r->read = 0;
        // The answer replaces the bytes that were written, and read is back at 0 so that the next
        // read starts at its beginning.
        r->data = r->answer;
    }
};

}  // namespace rpctest
