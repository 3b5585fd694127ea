// The card's diagnostic records beside the host's API records: the back-end
// passes them through unchanged, so sizes and field offsets must agree.
#include <gtest/gtest.h>

#include <cstddef>

#include "ravn/api_services.h"
#include "ravn/master/diag_records.h"

namespace {

TEST(DiagRecordsLayout, SlaveRecordMatchesTheHost) {
  EXPECT_EQ(sizeof(_ECAT_SLAVE_DIAGNOSTIC_INFO), sizeof(ECAT_DIAG_SLAVE));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, Flags), offsetof(ECAT_DIAG_SLAVE, State));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, Identity), offsetof(ECAT_DIAG_SLAVE, Reserved4));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, Port), offsetof(ECAT_DIAG_SLAVE, Port));
  EXPECT_EQ(sizeof(_ECAT_SLAVE_DIAGNOSTIC_PORT), sizeof(ECAT_DIAG_PORT));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_PORT, RxErrors), offsetof(ECAT_DIAG_PORT, RxErrors));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_PORT, InvalidFrames), offsetof(ECAT_DIAG_PORT, InvalidFrames));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_PORT, LostLinks), offsetof(ECAT_DIAG_PORT, LostLinks));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, ForwardedRxErrors), offsetof(ECAT_DIAG_SLAVE, Reserved32));
  EXPECT_EQ(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, ProcessingUnitErrors), offsetof(ECAT_DIAG_SLAVE, ProcessingErrors));
}

TEST(DiagRecordsLayout, MasterAndIdentityRecordsMatchTheHost) {
  EXPECT_EQ(sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO), sizeof(ECAT_DIAG_BUS));
  EXPECT_EQ(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, Diagnostic), offsetof(ECAT_DIAG_BUS, MasterDiag));
  EXPECT_EQ(sizeof(_ECAT_SII_CONST_CONTENT_SHORT), sizeof(ECAT_SLAVE_IDENTITY));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, VendorId), offsetof(ECAT_SLAVE_IDENTITY, VendorId));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, ProductCode), offsetof(ECAT_SLAVE_IDENTITY, ProductCode));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, RevisionNo), offsetof(ECAT_SLAVE_IDENTITY, RevisionNo));
  EXPECT_EQ(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, SerialNo), offsetof(ECAT_SLAVE_IDENTITY, SerialNo));
  // The state reader's record: flags then the identity.
  EXPECT_EQ(offsetof(ECAT_DIAG_SLAVE_STATE, Identity), 4u);
}

}  // namespace
