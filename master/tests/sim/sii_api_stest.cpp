// The main road's slaves, made from its ENI, read through the card API's
// EEPROM access alone: their identity, and SII categories that give each
// slave's name, mailbox protocols and process-data bits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api_on_segment.h"
#include "ravn/master/api.h"
#include "ravnsim/segment/sii.h"

namespace ravn::test {
namespace {
namespace sii_api_stest {

using namespace std::chrono_literals;

// Brings a master up on the simulated main road through the card API, reads the start of four
// EEPROMs in one call and compares them with the description loaded from the same ENI. The
// positions, the station addresses and bus->slaves are walked with one index, so their orders must
// agree. The identity comes from a separate call by station address, the rest from decoding the
// bytes read by position.
const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/main_road.xml";
constexpr uint16_t kPositions[] = {0, 1, 2, 3};
constexpr uint16_t kAddresses[] = {1001, 1002, 1003, 1004};
constexpr uint16_t kBytes = 640;  // the fixed words and the categories after them

class SiiApi : public ApiOnSegment {
 protected:
  SiiApi() : ApiOnSegment(kEni) {}
};

TEST_F(SiiApi, TheEepromReadFindsNamesProtocolsAndProcessData) {
  ASSERT_FALSE(HasFatalFailure());
  std::string error;
  const auto bus = ravnsim::slaves::from_eni(kEni, &error);
  ASSERT_TRUE(bus) << error;
  ASSERT_EQ(bus->slaves.size(), 4u);

  ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
  ASSERT_EQ(EcatConnectMaster(hMaster_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr), ECAT_S_OK);
  ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, kEni.c_str()), ECAT_S_OK);
  ASSERT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 10000, 0), ECAT_S_OK);
  // Cyclic operation is started first and the slave count polled for up to 20 s; the read by
  // position needs all four slaves there.
  ASSERT_TRUE(eventually(
      [&] {
        uint16_t n = 0;
        return EcatGetActiveSlaveCount(hMaster_, &n) == ECAT_S_OK && n == 4;
      },
      20s));

  // One block of 640 bytes per slave, in the order of kPositions: slave 2 fills bytes 1280 to 1919
  // of the 2560.
  std::vector<uint8_t> data(4 * kBytes);
  ASSERT_EQ(EcatReadEEPROMByPosIndex(hMaster_, 4, kPositions, 0, kBytes, data.data()), ECAT_S_OK);
  for (size_t s = 0; s < 4; ++s) {
    const ravnsim::slaves::slave& d = bus->slaves[s];
    SCOPED_TRACE(d.name);
    _ECAT_SII_CONST_CONTENT_SHORT identity{};
    ASSERT_EQ(EcatMasterGetSlaveSIIContent(hMaster_, kAddresses[s], &identity), ECAT_S_OK);
    EXPECT_EQ(identity.vendorId, d.vendor_id);
    EXPECT_EQ(identity.productCode, d.product_code);

    const std::vector<uint8_t> image(data.begin() + s * kBytes, data.begin() + (s + 1) * kBytes);
    // Word 0x1C lies at bytes 56 and 57, low byte first; the shift binds tighter than the or.
    EXPECT_EQ(image[0x1C * 2] | image[0x1C * 2 + 1] << 8, d.mailbox.protocols);
    ravnsim::segment::sii_contents c;
    ASSERT_TRUE(ravnsim::segment::sii_decode(image, &c, &error)) << error;
    EXPECT_EQ(c.text(c.info.name), d.name);
    // Bit 0x04 of the mailbox protocols stands for CoE, and the general category must say the
    // same.
    EXPECT_EQ(c.info.coe != 0, (d.mailbox.protocols & 0x04) != 0);
    // Selector 2 is held against the outputs and 3 against the inputs; a direction the slave lacks
    // must add up to 0 bits.
    EXPECT_EQ(c.pdo_bits(2), d.outputs.present ? d.outputs.bit_size : 0);
    EXPECT_EQ(c.pdo_bits(3), d.inputs.present ? d.inputs.bit_size : 0);
    std::printf("slave %zu (%u): %s\n", s, kAddresses[s], c.summary().c_str());
  }
}

}  // namespace sii_api_stest
}  // namespace
}  // namespace ravn::test
