// Slave-to-slave copy on the wire: the coupler fixture with a mapped input
// bit and a copy-info item reaches OP, and the segment's inputs show up in
// other slaves' outputs without the application writing any; connections
// added and removed at run time do the same.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ravn/master/master_pi.h"
#include "ravn/master/s2s.h"
#include "sim/worker_on_wire.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace s2s_segment_stest {

constexpr size_t kEl2004 = 1;
constexpr size_t kEl1004 = 2;
constexpr size_t kIo16 = 3;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void insert_after(std::string& text, const std::string& anchor, const std::string& addition) {
  const size_t at = text.find(anchor);
  ASSERT_NE(at, std::string::npos) << anchor;
  text.insert(at + anchor.size(), addition);
}

// The coupler fixture with the EL1004's first input bit (image bit 4) mapped
// onto the EL2004's first output bit, and a copy-info item from the IO16's
// input word (bit 24) to its output word (bit 8).
class CopyEni {
 protected:
  CopyEni() {
    std::string text = slurp(kCouplerEni);
    insert_after(text, "<Name>Term 3 (EL1004).Channel 1.Input</Name>",
                 "\n          <MappingOutputs><Variable BitSize=\"1\" BitOffs=\"0\"/></MappingOutputs>");
    insert_after(text, "<Comment>process data</Comment>",
                 "\n          <CopyInfos><CopyInfo><SrcBitOffs>24</SrcBitOffs><DstBitOffs>8</DstBitOffs>"
                 "<BitSize>16</BitSize></CopyInfo></CopyInfos>");
    eniDir_.write("coupler_copy.xml", text);
  }
  std::string path() const { return eniDir_.file("coupler_copy.xml"); }
  TempDir eniDir_;
};

class CopyOnWire : private CopyEni, public WorkerOnWire {
 public:
  CopyOnWire() : WorkerOnWire(path()) {}

 protected:
  bool output_bit(size_t slave, unsigned bit) {
    const std::vector<uint8_t> out = segment_->outputs(slave);
    return !out.empty() && (out[0] >> bit & 1) != 0;
  }
  std::vector<uint8_t> io16_outputs() {
    std::vector<uint8_t> out = segment_->outputs(kIo16);
    out.resize(2);
    return out;
  }
};

TEST_F(CopyOnWire, InputsReachOtherSlavesOutputsWithoutTheApplication) {
  uint32_t pairs = 0;
  ASSERT_EQ(EcatMasterGetS2SConnections(master_, 0, nullptr, nullptr, nullptr, &pairs), ECAT_S_OK);
  ASSERT_EQ(pairs, 2u) << "the mapped bit and the copy-info item";
  start_and_request_op();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return all_in_op(); }));

  segment_->set_inputs(kIo16, {0x34, 0x12});
  segment_->set_inputs(kEl1004, {0x01});
  EXPECT_TRUE(wait_until([&] { return output_bit(kEl2004, 0); }));
  EXPECT_TRUE(wait_until([&] { return io16_outputs() == std::vector<uint8_t>{0x34, 0x12}; }));
  segment_->set_inputs(kEl1004, {0x00});
  EXPECT_TRUE(wait_until([&] { return !output_bit(kEl2004, 0); }));

  // A further bit at run time: the EL1004's second input onto the EL2004's third output.
  ASSERT_EQ(EcatMasterSetConnection(master_, 5, 2, 1), ECAT_S_OK);
  segment_->set_inputs(kEl1004, {0x02});
  EXPECT_TRUE(wait_until([&] { return output_bit(kEl2004, 2); }));

  uint32_t sources[4] = {}, destinations[4] = {}, sizes[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(EcatMasterGetS2SConnections(master_, 0, sources, destinations, sizes, &count), ECAT_S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ((std::vector<uint32_t>(sources, sources + 3)), (std::vector<uint32_t>{4, 24, 5}));
  EXPECT_EQ((std::vector<uint32_t>(destinations, destinations + 3)), (std::vector<uint32_t>{0, 8, 2}));
  EXPECT_EQ((std::vector<uint32_t>(sizes, sizes + 3)), (std::vector<uint32_t>{1, 16, 1}));

  ASSERT_EQ(EcatMasterDeleteConnection(master_, 5, 2, 1), ECAT_S_OK);
  count = 0;
  ASSERT_EQ(EcatMasterGetS2SConnections(master_, 0, nullptr, nullptr, nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2u);
  // Nothing copies the bit any more: what the application leaves (nothing) stays.
  segment_->set_inputs(kEl1004, {0x00});
  const uint32_t start = cycles_;
  ASSERT_TRUE(wait_until([&] { return cycles_ - start > 50; }));
  EXPECT_TRUE(output_bit(kEl2004, 2)) << "the last copied value stays in the output image";
  EXPECT_FALSE(output_bit(kEl2004, 0));
  EXPECT_TRUE(all_in_op());
}

}  // namespace s2s_segment_stest
}  // namespace
}  // namespace ravn::test
