// The back-end's dictionary rows over the library's own cache and CoE
// engine, the slave answered from a thread of the test: a cache destroyed
// while a row waits ends the row with 0x8015 (nothing is written into it or
// read from it afterwards: the sanitizers judge), and rows that read beside
// a list the slave keeps replacing see one whole list or the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backend.h"
#include "ravn/master/slave.h"
#include "tests/coe_support.h"

namespace {
namespace backend_od_itest {

using namespace ravn::test;
using namespace std::chrono_literals;

constexpr uint16_t kFirst = 0x2000;

template <typename T>
T v(T x) {
    return x;
}

CoERig* g_rig = nullptr;

// The rows' public functions, straight onto the rig's slave.
EcatResult list(void*, uint16_t, tagEcatSlaveODListRequest* request) {
    return EcatSlaveODGetIndexArr(g_rig->slave, request);
}
EcatResult describe(void*, uint16_t, tagEcatSlaveOD* od, tagEcatSlaveODescRequest* request) {
    return EcatSlaveODGetObjectDescription(g_rig->slave, od, request);
}
EcatResult entry(void*, uint16_t, tagEcatSlaveOD* od, tagEcatSlaveOEntryRequest* request) {
    return EcatSlaveODGetObjectEntryDescription(g_rig->slave, od, request);
}

// The slave: each request the master writes is answered, lists of 2 and 10
// indexes in turn, every object with maximum subindex 3.
class Slave {
public:
    explicit Slave(CoERig& rig) : m_rig(rig) {}
    // Written, or false when the master wrote nothing.
    bool written() {
        ravn::mailbox::SlavesLock lock(m_rig.master());
        m_seen = m_rig.pass().written;
        return m_seen.size() >= 14;
    }
    void answer() {
        const uint8_t opcode = m_seen[8] & 0x7F;
        const auto index = static_cast<uint16_t>(m_seen[12] | m_seen[13] << 8);
        ravn::mailbox::SlavesLock lock(m_rig.master());
        if (opcode == 1) m_rig.pass(od_list_answer(od_indexes(kFirst, m_lists++ % 2 == 0 ? 2 : 10)));
        if (opcode == 3) m_rig.pass(od_object_answer(index, 3));
        if (opcode == 5) m_rig.pass(od_entry_answer(index, m_seen[14]));
    }
    bool serve() {
        if (!written()) return false;
        answer();
        return true;
    }

private:
    CoERig& m_rig;
    std::vector<uint8_t> m_seen;
    int m_lists = 0;
};

// True once a request waits on the engine's ring.
bool queued_on(CoERig& rig) {
    ravn::mailbox::SlavesLock lock(rig.master());
    return rig.coe->appRead != rig.coe->appWrite;
}

class BackendOD : public ::testing::Test {
protected:
    BackendOD() {
        g_rig = &rig;
        std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(1);
        table.EcatSlaveODGetObjectsIndexes = list;
        table.EcatSlaveODGetDescription = describe;
        table.EcatSlaveODGetEntryDescription = entry;
    }
    ~BackendOD() override {
        std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(0);
        g_rig = nullptr;
    }
    CoERig rig;
    Slave slave{rig};
    tagBackendEntryPoints table;
};

TEST_F(BackendOD, ACacheDestroyedUnderAWaitingRowEndsItWithAnError) {
    enum class Row { List, Description, Entry };
    enum class Gone { LastUser, SlaveList };
    struct Case {
        const char* name;
        Row row;
        Gone gone;
    } const cases[] = {
        {"a list, its last user gone", Row::List, Gone::LastUser},
        {"a description, its last user gone", Row::Description, Gone::LastUser},
        {"an entry, its last user gone", Row::Entry, Gone::LastUser},
        {"a list, the slave list rebuilt", Row::List, Gone::SlaveList},
        {"an entry, the slave list rebuilt", Row::Entry, Gone::SlaveList},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoERig own;
        g_rig = &own;
        std::atomic_ref<uint8_t>(own.master()->mailboxThread.started).store(1);
        Slave answering(own);
        tagEcatSlaveOD* od = nullptr;
        ASSERT_EQ(EcatSlaveCreateSlaveOD(own.slave, 0, 1, &od), ECAT_S_OK);
        CRPCExecutorUserToUser backend(&table);
        if (c.row != Row::List) {
            // The list first, and for an entry the object's description.
            std::thread loading([&] {
                for (int i = 0; i < 4000 && !answering.serve(); ++i) std::this_thread::sleep_for(1ms);
            });
            uint16_t* indexes = nullptr;
            uint16_t count = 0;
            EXPECT_EQ(backend.SlaveODGetObjectIndexes(nullptr, od, &indexes, &count), ECAT_S_OK);
            loading.join();
            EcatRPCFree(indexes);
            if (c.row == Row::Entry) {
                std::thread describing([&] {
                    for (int i = 0; i < 4000 && !answering.serve(); ++i) std::this_thread::sleep_for(1ms);
                });
                uint8_t maxSub = 0, code = 0;
                EXPECT_EQ(backend.SlaveODGetDescription(nullptr, od, kFirst, &maxSub, &code, 0, nullptr), ECAT_S_OK);
                describing.join();
            }
        }
        std::atomic<EcatResult> result{7};
        std::thread waiting([&] {
            uint16_t* indexes = nullptr;
            uint16_t count = 0;
            uint8_t maxSub = 0, code = 0, info = 0;
            uint16_t type = 0, bits = 0, access = 0;
            uint32_t unit = 0;
            uint8_t *v1 = nullptr, *v2 = nullptr, *v3 = nullptr;
            switch (c.row) {
                case Row::List: result = backend.SlaveODGetObjectIndexes(nullptr, od, &indexes, &count); break;
                case Row::Description:
                    result = backend.SlaveODGetDescription(nullptr, od, kFirst + 1, &maxSub, &code, 0, nullptr);
                    break;
                case Row::Entry:
                    result = backend.SlaveODGetEntryDescription(nullptr, od, kFirst, 2, &info, &type, &bits, &access,
                                                                &unit, &v1, &v2, &v3, 0, nullptr);
                    break;
            }
            EXPECT_EQ(indexes, nullptr);
            EXPECT_EQ(v1, nullptr);
        });
        for (int i = 0; i < 2000 && !queued_on(own); ++i) std::this_thread::sleep_for(1ms);
        // The slave has the request, and answers once the cache is gone.
        const bool sent = answering.written();
        EXPECT_TRUE(sent);
        if (c.gone == Gone::LastUser) {
            EXPECT_EQ(EcatSlaveDestroySlaveOD(own.slave, od), ECAT_S_OK);
        } else {
            EcatMasterDelSlaves(own.master());
        }
        waiting.join();
        EXPECT_EQ(result.load(), ECAT_E_INVALIDPOINTER);
        if (sent && c.gone == Gone::LastUser) answering.answer();
        std::atomic_ref<uint8_t>(own.master()->mailboxThread.started).store(0);
    }
    g_rig = &rig;
}

// The rows read the cache while the slave's list answers replace its
// indexes and descriptions: each row sees a whole list, or is told its
// description went.
TEST_F(BackendOD, RowsBesideAListThatKeepsBeingReplacedSeeOneWholeList) {
    tagEcatSlaveOD* od = nullptr;
    ASSERT_EQ(EcatSlaveCreateSlaveOD(rig.slave, 0, 1, &od), ECAT_S_OK);
    CRPCExecutorUserToUser backend(&table);
    std::atomic<bool> done{false};
    std::thread slaveSide([&] {
        // Lists queued past the cache, so that each answer replaces the last.
        tagEcatSlaveODListRequest again{};
        again.od = od;
        again.status = ECAT_COE_REQUEST_DONE;
        while (!done) {
            {
                ravn::mailbox::SlavesLock lock(rig.master());
                if (v(again.status) == ECAT_COE_REQUEST_DONE && od->indexes != nullptr) {
                    again.status = 0;
                    EcatMailBoxCoEAddSdoODLoadObject(rig.coe, &again);
                }
            }
            if (!slave.serve()) std::this_thread::sleep_for(100us);
        }
        // The last list request answered before the record goes.
        while (v(again.status) != ECAT_COE_REQUEST_DONE && slave.serve()) {
        }
        ravn::mailbox::SlavesLock lock(rig.master());
        ravn::coe::withdraw(rig.coe, &again);
    });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    int lists = 0, described = 0;
    while (std::chrono::steady_clock::now() < deadline && (lists < 200 || described < 20)) {
        uint16_t* indexes = nullptr;
        uint16_t count = 0;
        const EcatResult r = backend.SlaveODGetObjectIndexes(nullptr, od, &indexes, &count);
        if (r == ECAT_S_OK && count != 0) {
            ASSERT_TRUE(count == 2 || count == 10) << count;
            EXPECT_EQ(std::vector<uint16_t>(indexes, indexes + count), od_indexes(kFirst, count));
            ++lists;
        }
        EcatRPCFree(indexes);
        uint8_t maxSub = 0, code = 0;
        char name[8] = "x";
        const EcatResult d = backend.SlaveODGetDescription(nullptr, od, kFirst + 1, &maxSub, &code, sizeof name, name);
        EXPECT_TRUE(d == ECAT_S_OK || d == ECAT_E_INVALIDPOINTER || d == ECAT_E_INVALIDARG || d == ECAT_E_TIMEOUT)
            << std::hex << d;
        if (d == ECAT_S_OK) {
            EXPECT_EQ(maxSub, 3);
            ++described;
        }
    }
    done = true;
    slaveSide.join();
    EXPECT_GT(lists, 0);
    EXPECT_EQ(EcatSlaveDestroySlaveOD(rig.slave, od), ECAT_S_OK);
}

}  // namespace backend_od_itest
}  // namespace
