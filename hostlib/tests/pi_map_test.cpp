/*
 * Tests how a logic address map is read from an ENI file, and the range searches and slave-ready
 * checks that work on the result. Most tests build a PI_INFO with physical slave ranges, write a
 * JSON map behind a marker into a temporary file and load it into the laddr part of each
 * direction. The ranges and the slave count must be set before loading, because sizes and overlaps
 * are worked out from them. A result of 0 with cleared records means no map was found, while
 * PCI_ERR_LOGIC_MAP_JSON means a map was found but is malformed. The later groups reuse a loaded
 * map or hand-made ranges and compare the searches with expected slaves and bits.
 */
#include "ravn/pi_map.h"

#include "ravn/api_status.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
namespace pi_map_test {

// Derived from the path of this source file, so the source tree must still be in place when the
// test runs.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "../../tests/fixtures/pimap";

// Both values are in bits, like the ranges in PI_INFO.
struct Slave {
    uint16_t off, size;
};

// The two directions may list different numbers of slaves. The count is the larger one, and slaves
// absent from the shorter list keep a zero range and no has-data bit.
std::unique_ptr<PI_INFO> make_info(const std::vector<Slave> &out, const std::vector<Slave> &in) {
    auto info = std::make_unique<PI_INFO>();
    info->slave_count = static_cast<uint16_t>(std::max(out.size(), in.size()));
    auto fill = [](PI_DIRECTION &d, const std::vector<Slave> &s) {
        uint32_t end = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            d.slave[i] = PI_RANGE{s[i].off, s[i].size};
            // One bit per slave, lowest first: slave 9 is bit 1 of byte 1. Slaves of size 0 stay
            // unmarked, which is how the ready check knows to pass them.
            if (s[i].size) d.has_data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            // Takes the furthest end and not that of the last slave, because some tests place
            // slaves out of order.
            end = std::max<uint32_t>(end, s[i].off + s[i].size);
        }
        // Rounds up to whole bytes: ranges ending at bit 25 give (25 + 7) / 8 = 4.
        d.byte_size = (end + 7) / 8;
    };
    fill(info->output, out);
    fill(info->input, in);
    return info;
}

// Lays slaves of one size end to end: same(3, 8) starts them at 0, 8 and 16. With size 0 they all
// sit at 0. Offsets are 16 bits wide; the largest use, 4096 slaves of 16 bits, starts its last one
// at 65520 and still fits.
std::vector<Slave> same(size_t n, uint16_t size) {
    std::vector<Slave> v;
    for (size_t i = 0; i < n; ++i) v.push_back({static_cast<uint16_t>(i * size), size});
    return v;
}

// Owns a file for the length of a scope: the constructor writes it and the destructor removes it,
// so path() is only useful while the object lives.
class TempEni {
public:
    explicit TempEni(const std::string &text) {
        // The process id keeps test programs running at the same time apart, and the counter does
        // so for files within one process.
        path_ = fs::temp_directory_path() /
                ("pimap_" + std::to_string(getpid()) + "_" + std::to_string(counter_++) + ".xml");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to the loader. Binary mode keeps the byte count exact, which
        // the size limit test depends on.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempEni() { fs::remove(path_); }
    const char *path() const { return path_.c_str(); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// The map sits inside an XML comment, directly after the marker. The surrounding XML alone is
// longer than 100 bytes, so even a tiny map is not passed over because of the file size.
std::string eni_with(const std::string &json,
                     const std::string &marker = "<!-- @@##ENI_PDO_LIST##@@") {
    return "<?xml version=\"1.0\"?>\n<EtherCATConfig>\n" + marker + json +
           " -->\n<Config><Master><Info><Name>test channel</Name></Info></Master></Config>\n"
           "</EtherCATConfig>\n";
}

// The two flags switch mapping on per direction. The position of an element in slave_infos is the
// slave index.
std::string infos_json(bool in_on, bool out_on, const std::string &elements) {
    return std::string("{\"master\":{\"slave_logic_addr_mapping\":{\"input\":") +
           (in_on ? "true" : "false") + ",\"output\":" + (out_on ? "true" : "false") +
           "},\"slave_infos\":[" + elements + "]}}";
}

// The arguments are pasted in as raw JSON, so a caller can pass a number, quoted text with its own
// quotes, or a wrong type such as true.
std::string elem(const std::string &in, const std::string &out) {
    return "{\"input_logic_addr\":" + in + ",\"output_logic_addr\":" + out + "}";
}

// The file is removed when this returns, so the checks afterwards see only what was loaded into
// info.
int map_text(PI_INFO &info, const std::string &eni) {
    TempEni f(eni);
    return ecat_pi_logic_addr_map_init(f.path(), info.slave_count, &info.input, &info.output);
}

// Returns pairs of logical address and slave index in list order, so a comparison checks the
// sorting too.
std::vector<std::pair<uint16_t, uint16_t>> list_of(const PI_LADDR &l) {
    std::vector<std::pair<uint16_t, uint16_t>> v;
    for (uint32_t i = 0; i < l.count; ++i) v.emplace_back(l.list[i].addr, l.list[i].slave);
    return v;
}

bool laddr_clear(const PI_LADDR &l) {
    static const PI_LADDR zero{};
    // Compares the whole record, so a leftover count, flag, list entry or address from a map that
    // was given up would show.
    return std::memcmp(&l, &zero, sizeof l) == 0;
}

// ---------------------------------------------------------------------------
// Reading the map
// ---------------------------------------------------------------------------

// Slaves of 8, 16 and 1 input bits at logical 0, 8 and 40 (octal "050"):
// the logical input image is (40 + 1 + 7) / 8 = 6 bytes.
TEST(LogicMap, FixtureEniMapsInputsOnly) {
    auto info = make_info({{0, 8}, {8, 8}, {16, 0}}, {{0, 8}, {8, 16}, {24, 1}});
    // Stale content from an earlier run must go.
    info->input.laddr.count = 77;
    const std::string path = (kFixtures / "logic_map_eni.xml").string();
    ASSERT_EQ(ecat_pi_logic_addr_map_init(path.c_str(), 3, &info->input, &info->output), 0);

    const PI_LADDR &in = info->input.laddr;
    EXPECT_EQ(in.mapping, 1u);
    EXPECT_EQ(in.byte_size, 6u);
    EXPECT_EQ(list_of(in), (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {8, 1}, {40, 2}}));
    // slave_addr is indexed by slave, whereas list is ordered by address. Here both orders happen
    // to agree; for the outputs below they do not.
    EXPECT_EQ(in.slave_addr[2], 40);

    const PI_LADDR &out = info->output.laddr;
    EXPECT_EQ(out.mapping, 0u);
    EXPECT_EQ(out.byte_size, info->output.byte_size);  // physical size without a map
    // The list is filled and sorted even with mapping off: slave 1 at 0, slave 2 at 8 and slave 0
    // at 16.
    EXPECT_EQ(list_of(out), (std::vector<std::pair<uint16_t, uint16_t>>{{0, 1}, {8, 2}, {16, 0}}));
}

// Text follows the usual C prefixes, so "0x10" is 16 and "010" is octal 8, and a leading blank is
// accepted. Both flags are off and the slave has no data, so 65535 is tested purely as a number
// and not against the image size.
TEST(LogicMap, AddressSyntaxes) {
    struct Case {
        const char *json;
        uint16_t addr;
    } cases[] = {{"16", 16}, {"\"0x10\"", 16}, {"\"16\"", 16}, {"\"010\"", 8}, {"0", 0},
                 {"\"65535\"", 65535}, {"65535", 65535}, {"\" 12\"", 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        auto info = make_info({{0, 0}}, {{0, 0}});
        ASSERT_EQ(map_text(*info, eni_with(infos_json(false, false, elem(c.json, "0")))), 0);
        EXPECT_EQ(info->input.laddr.slave_addr[0], c.addr);
    }
}

// Two slaves on one address: the later slave comes first in the list.
TEST(LogicMap, EqualAddressesPutLaterSlaveFirst) {
    // Slaves 0 and 2 have no input bits, so sharing address 8 is not an overlap. The outputs are
    // all empty and all at 0, which gives the full reverse order 2, 1, 0.
    auto info = make_info(same(3, 0), {{0, 0}, {0, 8}, {8, 0}});
    const std::string els = elem("8", "0") + "," + elem("0", "0") + "," + elem("8", "0");
    ASSERT_EQ(map_text(*info, eni_with(infos_json(true, false, els))), 0);
    EXPECT_EQ(list_of(info->input.laddr),
              (std::vector<std::pair<uint16_t, uint16_t>>{{0, 1}, {8, 2}, {8, 0}}));
    EXPECT_EQ(list_of(info->output.laddr),
              (std::vector<std::pair<uint16_t, uint16_t>>{{0, 2}, {0, 1}, {0, 0}}));
}

TEST(LogicMap, InfoMarkerIsTheFallback) {
    auto info = make_info(same(1, 8), same(1, 8));
    const std::string json = infos_json(true, true, elem("24", "32"));
    ASSERT_EQ(map_text(*info, eni_with(json, "<!-- @@##ENI_INFO##@@")), 0);
    EXPECT_EQ(info->input.laddr.slave_addr[0], 24);

    // With both markers present the PDO list wins.
    const std::string both = eni_with(infos_json(true, true, elem("48", "48")),
                                      "<!-- @@##ENI_INFO##@@" + json + " -->\n<!-- @@##ENI_PDO_LIST##@@");
    ASSERT_EQ(map_text(*info, both), 0);
    EXPECT_EQ(info->input.laddr.slave_addr[0], 48);
}

TEST(LogicMap, FilesWithoutMapGiveNoMapAndNoError) {
    auto info = make_info(same(1, 8), same(1, 8));
    const std::string ok = infos_json(true, true, elem("0", "0"));
    // In these files the parts that make up a map are absent or have the wrong container type,
    // which counts as having no map. That differs from the malformed cases further down, where the
    // map is there but its contents are wrong.
    const std::string cases[] = {
        eni_with(ok, "<!-- @@##ENI_PDX_LIST##@@"),  // no marker
        eni_with("{\"slave_logic_addr_mapping\":{\"input\":true,\"output\":true},"
                 "\"slave_infos\":[" + elem("0", "0") + "]}"),  // not inside "master"
        eni_with("{\"master\":{\"slave_infos\":[" + elem("0", "0") + "]}}"),
        eni_with("{\"master\":{\"slave_logic_addr_mapping\":true,\"slave_infos\":[]}}"),
        eni_with("{\"master\":{\"slave_logic_addr_mapping\":{},\"slave_infos\":{}}}"),
        eni_with("{\"master\":[1,2]}"),
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(map_text(*info, text), 0);
        EXPECT_TRUE(laddr_clear(info->input.laddr));
        EXPECT_TRUE(laddr_clear(info->output.laddr));
    }
    // A file that cannot be opened, or a path that is a directory, is likewise treated as having
    // no map, so a caller cannot tell it from a file without one by the result.
    EXPECT_EQ(ecat_pi_logic_addr_map_init("/nonexistent/eni.xml", 1, &info->input, &info->output), 0);
    EXPECT_EQ(ecat_pi_logic_addr_map_init(fs::temp_directory_path().c_str(), 1, &info->input,
                                          &info->output),
              0);
}

// Files under 100 bytes or over 5242879 bytes are not searched. The content
// here would be a malformed map if it were read.
TEST(LogicMap, FileSizeLimits) {
    auto info = make_info(same(1, 8), same(1, 8));
    auto padded = [](size_t n) {
        // The content is an array where an object is required. An error therefore proves the file
        // was searched, and 0 proves it was skipped. Blanks fill it up to the exact size.
        std::string t = "<!-- @@##ENI_PDO_LIST##@@[1] -->";
        t.resize(n, ' ');
        return t;
    };
    EXPECT_EQ(map_text(*info, padded(99)), 0);
    EXPECT_EQ(map_text(*info, padded(100)), PCI_ERR_LOGIC_MAP_JSON);
    EXPECT_EQ(map_text(*info, padded(5242879)), PCI_ERR_LOGIC_MAP_JSON);
    EXPECT_EQ(map_text(*info, padded(5242880)), 0);
}

// Malformed maps fail the bus run and leave nothing half-read behind.
TEST(LogicMap, MalformedMapsAre80016) {
    // Two elements that form a valid map for the two 8-bit slaves, so cases using them fail only
    // for the fault they add.
    const std::string two = elem("0", "0") + "," + elem("8", "8");
    struct Case {
        const char *what;
        // Most cases put a correct first element before the wrong one. The loader has then already
        // accepted a slave when it fails, which is what makes the check for cleared records
        // useful. In the case past the image, 65530 + 8 is 65538, two bits beyond the 65536 bits
        // of 8192 bytes. In the overlap cases slave 0 covers bits 0 to 7 and slave 1 starts at 4
        // or 7.
        std::string json;
    } cases[] = {
        {"not json", "this is not json"},
        {"not an object", "[1,2,3]"},
        {"address not a number or text", infos_json(true, true, elem("0", "0") + "," + elem("true", "8"))},
        {"address missing", infos_json(true, true, elem("0", "0") + ",{\"input_logic_addr\":8}")},
        {"element not an object", infos_json(true, true, elem("0", "0") + ",8")},
        {"mapping flag not boolean",
         "{\"master\":{\"slave_logic_addr_mapping\":{\"input\":1,\"output\":true},\"slave_infos\":[" + two + "]}}"},
        {"mapping flag missing",
         "{\"master\":{\"slave_logic_addr_mapping\":{\"input\":true},\"slave_infos\":[" + two + "]}}"},
        {"fewer elements than slaves", infos_json(true, true, elem("0", "0"))},
        {"more elements than slaves", infos_json(true, true, two + "," + elem("16", "16"))},
        // A 16-bit address must not wrap to another one.
        {"address 65536", infos_json(true, true, elem("0", "0") + "," + elem("65536", "8"))},
        {"address text 0x10000", infos_json(true, true, elem("0", "0") + "," + elem("\"0x10000\"", "8"))},
        {"negative address", infos_json(true, true, elem("0", "0") + "," + elem("-8", "8"))},
        {"fractional address", infos_json(true, true, elem("0", "0") + "," + elem("8.5", "8"))},
        {"text without digits", infos_json(true, true, elem("0", "0") + "," + elem("\"abc\"", "8"))},
        // The slave's bits must end inside the 8192-byte image.
        {"slave past the image", infos_json(true, true, elem("0", "0") + "," + elem("65530", "8"))},
        // Two slaves with data on the same bits.
        {"overlapping inputs", infos_json(true, false, elem("0", "0") + "," + elem("4", "8"))},
        {"overlapping outputs", infos_json(false, true, elem("0", "0") + "," + elem("16", "7"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for each case, so nothing carries over from the one before.
        auto info = make_info(same(2, 8), same(2, 8));
        EXPECT_EQ(map_text(*info, eni_with(c.json)), PCI_ERR_LOGIC_MAP_JSON);
        EXPECT_TRUE(laddr_clear(info->input.laddr));
        EXPECT_TRUE(laddr_clear(info->output.laddr));
    }
}

TEST(LogicMap, MoreThan4096ElementsIs80016) {
    std::string els;
    for (int i = 0; i < 4097; ++i) els += (i ? "," : "") + elem("0", "0");
    auto info = make_info({}, {});
    // Set by hand to the largest slave count PI_INFO has room for, with no ranges, so no size or
    // overlap can be the reason for the failure.
    info->slave_count = 4096;
    EXPECT_EQ(map_text(*info, eni_with(infos_json(true, true, els))), PCI_ERR_LOGIC_MAP_JSON);
}

TEST(LogicMap, Full4096SlavesAndLastBitOfImage) {
    std::string els;
    // Input slaves of 16 bits end to end: the last starts at 4095 * 16 = 65520 and ends at bit
    // 65536, exactly the end of the 8192-byte image. The outputs carry no data, so they can all
    // share address 0.
    for (int i = 0; i < 4096; ++i) els += (i ? "," : "") + elem(std::to_string(i * 16), "0");
    auto info = make_info(same(4096, 0), same(4096, 16));
    ASSERT_EQ(map_text(*info, eni_with(infos_json(true, false, els))), 0);
    EXPECT_EQ(info->input.laddr.count, 4096u);
    EXPECT_EQ(info->input.laddr.byte_size, 8192u);
}

// Only active directions are checked: with the map off, the addresses are
// not used and may well collide.
TEST(LogicMap, InactiveDirectionIsNotValidated) {
    // Both inputs sit at address 0 and would overlap if checked, while the outputs at 0 and 8 are
    // valid. The load must succeed for the outputs in spite of the inputs.
    auto info = make_info(same(2, 8), same(2, 8));
    ASSERT_EQ(map_text(*info, eni_with(infos_json(false, true, elem("0", "0") + "," + elem("0", "8")))), 0);
    EXPECT_EQ(info->input.laddr.mapping, 0u);
    EXPECT_EQ(info->output.laddr.mapping, 1u);
}

// The logical size is the furthest end of any slave, not the end of the slave
// with the highest address: here a slave without data sits inside a long one.
TEST(LogicMap, LogicalSizeIsFurthestEnd) {
    // Slave 0 covers bits 0 to 15 and slave 1 is empty at 8. Going by the highest address would
    // give 8 bits, or 1 byte; the furthest end is 16 bits, or 2 bytes.
    auto info = make_info(same(2, 0), {{0, 16}, {16, 0}});
    ASSERT_EQ(map_text(*info, eni_with(infos_json(true, false, elem("0", "0") + "," + elem("8", "0")))), 0);
    EXPECT_EQ(info->input.laddr.byte_size, 2u);
}

TEST(LogicMap, InitLaddrDirectly) {
    PI_LADDR l{};
    // The deleter frees the parsed tree even when a check fails.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> item(
        cJSON_Parse("{\"input_logic_addr\":\"0x20\",\"output_logic_addr\":[1]}"), &cJSON_Delete);
    // Returns 1 when the address was taken and 0 otherwise. The last argument picks the direction:
    // 0 reads the input address and 1 the output address, which here is an array and so is
    // refused.
    EXPECT_EQ(__init_laddr(&l, item.get(), 3, 0), 1);
    EXPECT_EQ(l.slave_addr[3], 0x20);
    EXPECT_EQ(__init_laddr(&l, item.get(), 3, 1), 0);
    // Slave indexes run from 0 to 4095. Both ends are tested because the index selects the place
    // in slave_addr that is written.
    EXPECT_EQ(__init_laddr(&l, item.get(), 4096, 0), 0);
    EXPECT_EQ(__init_laddr(&l, item.get(), -1, 0), 0);
    // With the list full there is no room to append, so even a valid slave and address must be
    // refused; writing on would run past the record.
    l.count = 4096;  // full record from another process
    EXPECT_EQ(__init_laddr(&l, item.get(), 0, 0), 0);
}

// ---------------------------------------------------------------------------
// Range searches
// ---------------------------------------------------------------------------

// Logical list: A [0,8) slave 0, B [8,24) slave 1 adjacent, C zero-size at 12
// inside B (slave 2), D [40,41) slave 3, E zero-size at 50 (slave 4).
std::unique_ptr<PI_INFO> logical_fixture() {
    auto info = make_info(same(5, 0), {{0, 8}, {8, 16}, {24, 0}, {24, 1}, {25, 0}});
    const std::string els = elem("0", "0") + "," + elem("8", "0") + "," + elem("12", "0") + "," +
                            elem("40", "0") + "," + elem("50", "0");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result.
    EXPECT_EQ(map_text(*info, eni_with(infos_json(true, false, els))), 0);
    return info;
}

std::vector<uint16_t> logical_hits(const PI_DIRECTION &d, uint32_t start, uint32_t len) {
    const PI_LOGIC_NODE *first = nullptr, *last = nullptr;
    std::vector<uint16_t> v;
    // first and last are meaningful only after a hit, so a miss gives an empty list.
    if (!ecat_pi_logic_addr_get_range(&d, start, len, &first, &last)) return v;
    // The run is half open: last points one past the final element.
    for (const PI_LOGIC_NODE *p = first; p != last; ++p) v.push_back(p->slave);
    return v;
}

TEST(RangeSearch, LogicalRuns) {
    auto info = logical_fixture();
    struct Case {
        uint32_t start, len;
        std::vector<uint16_t> slaves;
    } cases[] = {
        {0, 1, {0}},
        {7, 1, {0}},
        {7, 2, {0, 1}},         // across adjacent ranges
        {8, 1, {1}},
        {14, 2, {1, 2}},        // inside B behind zero-size C: B still found
        {13, 20, {1, 2}},       // C starts before the access, no bits
        {24, 16, {}},           // the gap
        {24, 17, {3}},
        {41, 100, {4}},         // only a zero-size element: found, no bits
        {60, 8, {}},
        {0, 0, {}},
        {0, 1000, {0, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.len);
        EXPECT_EQ(logical_hits(info->input, c.start, c.len), c.slaves);
        const PI_LOGIC_NODE *first, *last;
        // The return value is checked on its own, because logical_hits cannot tell a miss from a
        // hit with an empty run.
        EXPECT_EQ(ecat_pi_logic_addr_get_range(&info->input, c.start, c.len, &first, &last),
                  !c.slaves.empty());
    }
}

TEST(RangeSearch, LogicalListCountFromBlockIsBounded) {
    auto info = logical_fixture();
    // The block is shared, so its count cannot be relied on. The search may find something or not;
    // what matters is that both pointers stay within the 4096 entries.
    info->input.laddr.count = 0xFFFFFFFF;  // corrupt block
    info->input.laddr.list[4095] = PI_LOGIC_NODE{0xFFFF, 0xFFFF};
    for (uint32_t start : {0u, 100u, 65535u}) {
        const PI_LOGIC_NODE *first = nullptr, *last = nullptr;
        if (ecat_pi_logic_addr_get_range(&info->input, start, 1, &first, &last)) {
            EXPECT_GE(first, info->input.laddr.list);
            EXPECT_LE(last, info->input.laddr.list + PI_INFO_MAX_SLAVES);
        }
    }
}

TEST(RangeSearch, PhysicalRuns) {
    // Slave 2 has no data and sits at the running end.
    auto info = make_info({}, {{0, 8}, {8, 16}, {24, 0}, {24, 4}});
    struct Case {
        uint32_t start, len;
        bool found;
        uint32_t first, count;
    } cases[] = {
        {0, 8, true, 0, 1},  {7, 2, true, 0, 2}, {8, 16, true, 1, 1}, {20, 8, true, 1, 3},
        {24, 1, true, 3, 1}, {28, 4, false, 0, 0}, {0, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.len);
        // Values that match no expected result, so an output left unwritten on a hit is noticed.
        uint32_t first = 99, count = 99;
        const uint8_t *has = nullptr;
        EXPECT_EQ(getPiInfo_offset2slave(info.get(), PI_DIR_INPUT, c.start, c.len, &first, &count, &has),
                  c.found);
        if (c.found) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(has, info->input.has_data);
        }
    }
    // An unknown direction must be refused before it is used as an index. The result pointers may
    // be null here, as nothing is found.
    EXPECT_FALSE(getPiInfo_offset2slave(info.get(), 7, 0, 8, nullptr, nullptr, nullptr));
    auto empty = make_info({}, {});
    EXPECT_FALSE(getPiInfo_offset2slave(empty.get(), PI_DIR_INPUT, 0, 8, nullptr, nullptr, nullptr));
}

// The card's offsets need not rise with the slave index.
TEST(RangeSearch, PhysicalLayoutOutOfSlaveOrder) {
    auto info = make_info({{16, 8}, {0, 8}, {8, 8}}, {});
    uint32_t first = 0, count = 0;
    // Bits 0 to 3 belong to slave 1 and bits 20 to 23 to slave 0. A search that assumed rising
    // offsets could stop at slave 0, which starts at 16, and miss slave 1.
    ASSERT_TRUE(getPiInfo_offset2slave(info.get(), PI_DIR_OUTPUT, 0, 4, &first, &count, nullptr));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 1u);
    ASSERT_TRUE(getPiInfo_offset2slave(info.get(), PI_DIR_OUTPUT, 20, 4, &first, &count, nullptr));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 1u);
}

TEST(RangeSearch, OverlapOfLogicalAccessWithSlave) {
    const PI_RANGE phys{100, 16};          // physical bits [100,116)
    const PI_LOGIC_NODE node{40, 0};       // logical bits [40,56)
    struct Case {
        uint32_t a, b;
        bool hit;
        // offset is where the common bits begin, counted from the start of the access; physical is
        // where they begin in the physical image; len is how many there are. For an access of 20
        // bits at 50, the slave covers 40 to 55, so 6 bits are shared, starting 10 into the slave
        // at physical 110.
        uint32_t offset, physical, len;
    } cases[] = {
        {32, 16, true, 8, 100, 8},   // access begins before the slave
        {32, 40, true, 8, 100, 16},  // access covers the slave
        {44, 4, true, 0, 104, 4},    // inside
        {50, 20, true, 0, 110, 6},   // runs past the slave's end
        {40, 16, true, 0, 100, 16},
        {56, 8, false, 0, 0, 0},     // adjacent after
        {32, 8, false, 0, 0, 0},     // adjacent before
        {44, 0, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "+" << c.b);
        // None of the expected values is 9. The length has to be written as 0 even on a miss,
        // while the other two are checked only on a hit.
        uint32_t off = 9, phy = 9, len = 9;
        EXPECT_EQ(ecat_calc_phy_logic_mixed(&phys, &node, c.a, c.b, &off, &phy, &len), c.hit);
        EXPECT_EQ(len, c.len);
        if (c.hit) {
            EXPECT_EQ(off, c.offset);
            EXPECT_EQ(phy, c.physical);
        }
    }
}

// ---------------------------------------------------------------------------
// Slave-ready test
// ---------------------------------------------------------------------------

struct Ready {
    // One bit per slave in 32-bit words, enough for 4096 slaves. Slave 37 is bit 5 of word 1.
    alignas(4) uint32_t words[128] = {};
    void set(uint32_t i) { words[i / 32] |= 1u << (i % 32); }
};

TEST(ReadyTest, PhysicalAccess) {
    // 40 slaves of 8 bits; slave 5 and 37 have no data.
    std::vector<Slave> s = same(40, 8);
    s[5].size = 0;
    s[37].size = 0;
    // Closes the gap left by slave 5, so slave 6 moves to bit 40 and slave 36 to bit 280. From
    // here on, offset divided by 8 no longer gives the slave index.
    for (size_t i = 6; i < 40; ++i) s[i].off = static_cast<uint16_t>(s[i].off - 8);
    auto info = make_info(s, {});
    Ready r;
    // The slaves without data are set as ready here; the next test covers them with an empty
    // bitmap.
    for (uint32_t i = 0; i < 40; ++i)
        if (i != 3 && i != 36) r.set(i);  // 3 and 36 not ready

    struct Case {
        uint32_t start, len;
        bool ok;
    } cases[] = {
        {0, 24, true},        // slaves 0-2
        {0, 25, false},       // touches slave 3
        {24, 8, false},
        {32, 8, true},        // slave 4
        {40, 8, true},        // slave 6: slave 5 without data sits at 40
        {35 * 8 - 8, 8, true},
        {35 * 8, 8, false},   // slave 36 (index shifted by the empty slave 5)
        {320, 64, true},      // past the image
        {0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.len);
        EXPECT_EQ(ecat_check_all_slave_is_active(info.get(), r.words, PI_DIR_OUTPUT, c.start, c.len), c.ok);
    }
}

// An access that meets only slaves without data passes whatever the bitmap says.
TEST(ReadyTest, SlavesWithoutDataAlwaysPass) {
    auto info = make_info({{0, 8}, {8, 0}, {8, 0}}, {});
    Ready none;
    EXPECT_TRUE(ecat_check_all_slave_is_active(info.get(), none.words, PI_DIR_OUTPUT, 8, 8));
    // Bit 7 belongs to slave 0, which has data and is not ready, so the empty slaves at 8 do not
    // rescue the access.
    EXPECT_FALSE(ecat_check_all_slave_is_active(info.get(), none.words, PI_DIR_OUTPUT, 7, 2));
    // A has-data bit beyond the slave count is ignored.
    info->output.has_data[0] |= 0x80;
    // Slave 7 would cover the whole access and is not ready, but only three slaves are configured.
    // If the count were not respected, this check would fail.
    info->output.slave[7] = PI_RANGE{0, 64};
    Ready r;
    r.set(0);
    r.set(2);
    EXPECT_TRUE(ecat_check_all_slave_is_active(info.get(), r.words, PI_DIR_OUTPUT, 0, 16));
}

// Out of slave order, every touched slave is still checked.
TEST(ReadyTest, PhysicalLayoutOutOfSlaveOrder) {
    auto info = make_info({{16, 8}, {0, 8}, {8, 8}}, {});
    Ready r;
    r.set(0);
    r.set(1);  // slave 2 at [8,16) is not ready
    EXPECT_TRUE(ecat_check_all_slave_is_active(info.get(), r.words, PI_DIR_OUTPUT, 0, 8));
    EXPECT_TRUE(ecat_check_all_slave_is_active(info.get(), r.words, PI_DIR_OUTPUT, 16, 8));
    // Bits 4 to 19 touch all three slaves. In index order the unready slave 2 comes last, although
    // it lies in the middle of the range, so checking only the slaves at the two ends would pass
    // wrongly.
    EXPECT_FALSE(ecat_check_all_slave_is_active(info.get(), r.words, PI_DIR_OUTPUT, 4, 16));
}

TEST(ReadyTest, LogicalAccess) {
    auto info = logical_fixture();  // inputs: A 0, B 1, C 2 (no data), D 3, E 4 (no data)
    Ready r;
    r.set(0);
    r.set(3);  // B not ready
    struct Case {
        uint32_t start, len;
        bool ok;
    } cases[] = {{0, 8, true}, {0, 9, false}, {12, 1, false}, {24, 16, true},
                 {24, 17, true}, {41, 100, true}, {0, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.len);
        EXPECT_EQ(ecat_check_all_slave_is_active(info.get(), r.words, PI_DIR_INPUT, c.start, c.len), c.ok);
    }
}

TEST(ReadyTest, ActiveCacheAcrossWords) {
    std::vector<uint8_t> has(512, 0xFF);
    has[2] = 0x00;  // slaves 16-23 without data
    Ready r;
    // One ready slave in each of the first six bitmap words, so the cache has to move from word to
    // word.
    for (uint32_t i : {1u, 40u, 70u, 100u, 130u, 160u}) r.set(i);
    ecat_slave_active_cache cache;
    // The count of 170 ends partway through the sixth word. Slave 169 is the last one checked; 170
    // and 5000 are beyond the count and pass without being ready.
    ecat_slave_active_cache_init(&cache, r.words, has.data(), 170);
    struct Case {
        uint32_t slave;
        bool ok;
    } cases[] = {{1, true}, {0, false}, {16, true}, {23, true}, {40, true}, {41, false},
                 {70, true}, {100, true}, {130, true}, {131, false}, {160, true}, {169, false},
                 {170, true}, {5000, true}, {0, false}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slave);
        EXPECT_EQ(ecat_slave_active_cache_get(&cache, c.slave), c.ok);
    }
}

}  // namespace pi_map_test
}  // namespace
