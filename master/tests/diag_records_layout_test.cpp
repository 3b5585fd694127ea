// The card's diagnostic records beside the host's API records: the back-end
// passes them through unchanged, so sizes and field offsets must agree.
#include <gtest/gtest.h>

#include <cstddef>

#include "ravn/api_services.h"
#include "ravn/master/diag_records.h"

namespace {
namespace diag_records_layout_test {

// Compares sizeof and offsetof values of two separately declared sets of records, so no record is
// built and nothing is read at run time. The member names differ between the two sides, which is
// why each pair is spelled out. One test takes the slave and port records, the other the master,
// identity and state records. A field moved or resized on one side alone shows up here as a failed
// expectation.
TEST(DiagRecordsLayout, SlaveRecordMatchesTheHost) {
  EXPECT_EQ(sizeof(_ECAT_SLAVE_DIAGNOSTIC_INFO), sizeof(ECAT_DIAG_SLAVE));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, flags), offsetof(ECAT_DIAG_SLAVE, State));
  // The identity begins where the host record has Reserved4, so its position is pinned through
  // that member.
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, vendorId), offsetof(ECAT_DIAG_SLAVE, Reserved4));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, port), offsetof(ECAT_DIAG_SLAVE, Port));
  // Ports are array elements, so equal size matters as much as equal offsets: a differing stride
  // would shift the later ports.
  EXPECT_EQ(sizeof(tagEcatPortErrorCounters), sizeof(ECAT_DIAG_PORT));
  EXPECT_EQ(offsetof(tagEcatPortErrorCounters, rxError), offsetof(ECAT_DIAG_PORT, RxErrors));
  EXPECT_EQ(offsetof(tagEcatPortErrorCounters, invalidFrame), offsetof(ECAT_DIAG_PORT, InvalidFrames));
  EXPECT_EQ(offsetof(tagEcatPortErrorCounters, lostLink), offsetof(ECAT_DIAG_PORT, LostLinks));
  // The per-port forwarded errors share their place with the host's Reserved32.
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, forwardedRxError), offsetof(ECAT_DIAG_SLAVE, Reserved32));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, processingUnitErrors), offsetof(ECAT_DIAG_SLAVE, ProcessingErrors));
}

TEST(DiagRecordsLayout, MasterAndIdentityRecordsMatchTheHost) {
  EXPECT_EQ(sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO), sizeof(ECAT_DIAG_BUS));
  EXPECT_EQ(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, diagnosticWord), offsetof(ECAT_DIAG_BUS, MasterDiag));
  EXPECT_EQ(sizeof(_ECAT_SII_CONST_CONTENT_SHORT), sizeof(ECAT_SLAVE_IDENTITY));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, vendorId), offsetof(ECAT_SLAVE_IDENTITY, VendorId));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, productCode), offsetof(ECAT_SLAVE_IDENTITY, ProductCode));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, revisionNumber), offsetof(ECAT_SLAVE_IDENTITY, RevisionNo));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, serialNumber), offsetof(ECAT_SLAVE_IDENTITY, SerialNo));
  // The state reader's record: flags then the identity.
  EXPECT_EQ(offsetof(ECAT_DIAG_SLAVE_STATE, Identity), 4u);
  // The slave record's identity words lie as the host's identity record.
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, productCode) - offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, vendorId),
            offsetof(ECAT_SLAVE_IDENTITY, ProductCode));
  // Distances from vendorId are compared with plain offsets because the identity sits inside the
  // slave record but forms a record of its own on the host side.
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, serialNumber) - offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, vendorId),
            offsetof(ECAT_SLAVE_IDENTITY, SerialNo));
}

}  // namespace diag_records_layout_test
}  // namespace
