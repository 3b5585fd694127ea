// Logical address map, range searches, slave-ready test and bit copy.
//
// The PI info block is shared between processes and rewritten by every bus
// run, so every count and index read from it is clamped before use; the JSON
// block comes from a user's ENI file and is validated before it reaches the
// block.
#include "ravn/pi_map.h"

#include "ravn/api_status.h"

#include <cJSON.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "bitmaps and the bit copy assume a little-endian host");

namespace {

// Logical addresses are 16-bit bit addresses, and a map must end inside the
// 8192-byte host image: both limits are 65536 bits.
constexpr uint32_t kLogicalBits = 8192 * 8;

constexpr long kEniMinBytes = 100;
constexpr long kEniMaxBytes = 0x500000 - 1;

constexpr std::string_view kMarkerPdoList = "<!-- @@##ENI_PDO_LIST##@@";
constexpr std::string_view kMarkerEniInfo = "<!-- @@##ENI_INFO##@@";

const PI_DIRECTION *direction_of(const PI_INFO *info, int direction) {
    if (!info) return nullptr;
    if (direction == PI_DIR_OUTPUT) return &info->output;
    if (direction == PI_DIR_INPUT) return &info->input;
    return nullptr;
}

uint32_t clamped_slaves(uint32_t n) { return std::min(n, PI_INFO_MAX_SLAVES); }

uint32_t slave_bits(const PI_DIRECTION *dir, uint32_t slave) {
    return slave < PI_INFO_MAX_SLAVES ? dir->slave[slave].bit_size : 0;
}

uint32_t bitmap_word(const uint8_t *bitmap, uint32_t word) {
    uint32_t w;
    std::memcpy(&w, bitmap + 4 * word, sizeof w);
    return w;
}

// The ready bitmap is written by the card while we read it.
uint32_t ready_word(const uint32_t *ready, uint32_t word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(ready[word]))
        .load(std::memory_order_acquire);
}

bool meets(uint32_t start, uint32_t size, uint32_t a, uint32_t b_end) {
    return size != 0 && start < b_end && a < start + size;
}

// Generic searches over entries sorted by start. Acc provides start(it) and
// length(it); only the search shape is shared, the entries differ.
template <class It, class Acc>
It iterator_lower_bound(It first, It last, uint32_t value, const Acc &acc) {
    return std::partition_point(first, last, [&](const auto &e) { return acc.start(e) < value; });
}

// [lo, hi) of entries meeting [start, end): lo steps back to the nearest
// predecessor with a non-empty range when that one reaches past the start
// (entries without bits in between cannot cover it).
template <class It, class Acc>
bool iterator_find_range(It first, It last, uint32_t start, uint32_t end, const Acc &acc,
                         It *lo_out, It *hi_out) {
    if (first == last || start >= end) return false;
    It lo = std::partition_point(first, last, [&](const auto &e) { return acc.start(e) <= start; });
    It prev = lo;
    while (prev != first && acc.length(*(prev - 1)) == 0) --prev;
    if (prev != first) {
        const auto &p = *(prev - 1);
        if (acc.start(p) + acc.length(p) > start) lo = prev - 1;
    }
    if (lo == last) return false;
    It hi = iterator_lower_bound(lo, last, end, acc);
    *lo_out = lo;
    *hi_out = hi;
    return lo != hi;
}

// List elements by address, for insertion.
struct PI_LOGIC_NODE_vt {
    static uint32_t start(const PI_LOGIC_NODE &n) { return n.addr; }
};

// List elements as logical ranges, for lookups.
struct PI_LOGIC_INDEX_vt {
    const PI_DIRECTION *dir;
    uint32_t start(const PI_LOGIC_NODE &n) const { return n.addr; }
    uint32_t length(const PI_LOGIC_NODE &n) const { return slave_bits(dir, n.slave); }
};

// A number, or a text in C integer syntax with automatic base. Anything that
// is not an address in 0..65535 is refused rather than wrapped.
bool read_logic_addr(const cJSON *v, uint16_t *out) {
    if (cJSON_IsNumber(v)) {
        const double d = v->valuedouble;
        if (!(d >= 0 && d < kLogicalBits) || d != std::floor(d)) return false;
        *out = static_cast<uint16_t>(d);
        return true;
    }
    if (cJSON_IsString(v) && v->valuestring) {
        const char *text = v->valuestring;
        char *end = nullptr;
        errno = 0;
        const long val = std::strtol(text, &end, 0);
        if (end == text || errno == ERANGE || val < 0 || val >= static_cast<long>(kLogicalBits))
            return false;
        *out = static_cast<uint16_t>(val);
        return true;
    }
    return false;
}

// Checks an active map against the slaves' bit sizes and sets the logical
// byte size: every slave must end inside the image, and no two slaves with
// bits may share one. The size is the furthest end over all elements, not
// the end of the element with the highest address.
bool finish_direction(PI_DIRECTION *dir, bool mapping) {
    PI_LADDR &l = dir->laddr;
    l.mapping = mapping ? 1 : 0;
    const uint32_t count = clamped_slaves(l.count);
    if (!mapping || count == 0) {
        l.byte_size = dir->byte_size;
        return true;
    }
    uint32_t max_end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t addr = l.list[i].addr;
        const uint32_t size = slave_bits(dir, l.list[i].slave);
        if (addr + size > kLogicalBits) return false;
        if (size != 0 && addr < max_end) return false;  // list is sorted by address
        max_end = std::max(max_end, addr + size);
    }
    l.byte_size = (max_end + 7) / 8;
    return true;
}

struct CjsonDelete {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
struct FileClose {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// Parses the map block of an already loaded ENI text.
int read_map(std::string_view text, uint32_t slave_count, PI_DIRECTION *input,
             PI_DIRECTION *output) {
    std::size_t pos = text.find(kMarkerPdoList);
    std::size_t skip = kMarkerPdoList.size();
    if (pos == std::string_view::npos) {
        pos = text.find(kMarkerEniInfo);
        skip = kMarkerEniInfo.size();
    }
    if (pos == std::string_view::npos) return 0;
    const std::string_view json = text.substr(pos + skip);

    std::unique_ptr<cJSON, CjsonDelete> root(
        cJSON_ParseWithLengthOpts(json.data(), json.size(), nullptr, false));
    if (!cJSON_IsObject(root.get())) return PCI_ERR_LOGIC_MAP_JSON;

    const cJSON *master = cJSON_GetObjectItemCaseSensitive(root.get(), "master");
    const cJSON *mapping = cJSON_GetObjectItemCaseSensitive(master, "slave_logic_addr_mapping");
    const cJSON *infos = cJSON_GetObjectItemCaseSensitive(master, "slave_infos");
    if (!cJSON_IsObject(master) || !cJSON_IsObject(mapping) || !cJSON_IsArray(infos)) return 0;

    const int n = cJSON_GetArraySize(infos);
    if (n < 0 || static_cast<uint32_t>(n) > PI_INFO_MAX_SLAVES) return PCI_ERR_LOGIC_MAP_JSON;
    int index = 0;
    for (const cJSON *item = infos->child; item; item = item->next, ++index) {
        if (!__init_laddr(&input->laddr, item, index, 0) ||
            !__init_laddr(&output->laddr, item, index, 1))
            return PCI_ERR_LOGIC_MAP_JSON;
    }

    const cJSON *in_on = cJSON_GetObjectItemCaseSensitive(mapping, "input");
    const cJSON *out_on = cJSON_GetObjectItemCaseSensitive(mapping, "output");
    if (!cJSON_IsBool(in_on) || !cJSON_IsBool(out_on) || static_cast<uint32_t>(n) != slave_count)
        return PCI_ERR_LOGIC_MAP_JSON;

    if (!finish_direction(input, cJSON_IsTrue(in_on)) ||
        !finish_direction(output, cJSON_IsTrue(out_on)))
        return PCI_ERR_LOGIC_MAP_JSON;
    return 0;
}

}  // namespace

extern "C" int __init_laddr(PI_LADDR *laddr, const cJSON *item, int index, int is_output) {
    if (!laddr || !cJSON_IsObject(item) || index < 0 ||
        static_cast<uint32_t>(index) >= PI_INFO_MAX_SLAVES)
        return 0;
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(
        item, is_output ? "output_logic_addr" : "input_logic_addr");
    uint16_t addr;
    if (!read_logic_addr(v, &addr)) return 0;
    const uint32_t count = laddr->count;
    if (count >= PI_INFO_MAX_SLAVES) return 0;

    laddr->slave_addr[index] = addr;
    // Before the first element not below addr: among equal addresses the
    // later slave comes first.
    PI_LOGIC_NODE *list = laddr->list;
    PI_LOGIC_NODE *at = iterator_lower_bound(list, list + count, addr, PI_LOGIC_NODE_vt{});
    std::memmove(at + 1, at, static_cast<std::size_t>(list + count - at) * sizeof *at);
    *at = PI_LOGIC_NODE{addr, static_cast<uint16_t>(index)};
    laddr->count = count + 1;
    return 1;
}

extern "C" int ecat_pi_logic_addr_map_init(const char *eni_path, uint32_t slave_count,
                                           PI_DIRECTION *input, PI_DIRECTION *output) {
    if (!input || !output) return PCI_ECAT_INVALID_ARGUMENT;
    std::memset(&input->laddr, 0, sizeof input->laddr);
    std::memset(&output->laddr, 0, sizeof output->laddr);
    if (!eni_path) return 0;

    std::unique_ptr<std::FILE, FileClose> f(std::fopen(eni_path, "rb"));
    if (!f) return 0;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return 0;
    const long size = std::ftell(f.get());
    if (size < kEniMinBytes || size > kEniMaxBytes) return 0;
    std::rewind(f.get());

    // The whole file is read: the map may sit anywhere before its end.
    const std::size_t cap = static_cast<std::size_t>(size) + 1;
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char *>(std::malloc(cap)),
                                                    &std::free);
    if (!buf) {
        std::printf("malloc error.(%d)[%s:%d]\r\n", static_cast<int>(cap),
                    "ecat_pi_logic_addr_map_init", __LINE__);
        return PCI_ECAT_MBX_NO_RESOURCES;
    }
    const std::size_t got = std::fread(buf.get(), 1, cap - 1, f.get());
    buf.get()[got] = '\0';

    const int status = read_map(std::string_view(buf.get(), got), slave_count, input, output);
    if (status != 0) {
        // Nothing half-read stays behind.
        std::memset(&input->laddr, 0, sizeof input->laddr);
        std::memset(&output->laddr, 0, sizeof output->laddr);
    }
    return status;
}

extern "C" bool ecat_pi_logic_addr_get_range(const PI_DIRECTION *dir, uint32_t start_bit,
                                             uint32_t length_bits, const PI_LOGIC_NODE **first,
                                             const PI_LOGIC_NODE **last) {
    if (!dir || !first || !last || length_bits == 0) return false;
    const uint64_t end64 = uint64_t{start_bit} + length_bits;
    const uint32_t end = end64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end64);
    const PI_LOGIC_NODE *b = dir->laddr.list;
    const PI_LOGIC_NODE *e = b + clamped_slaves(dir->laddr.count);
    return iterator_find_range(b, e, start_bit, end, PI_LOGIC_INDEX_vt{dir}, first, last);
}

// Linear: the card's physical offsets need not rise with the slave index.
extern "C" bool getPiInfo_offset2slave(const PI_INFO *info, int direction, uint32_t start_bit,
                                       uint32_t length_bits, uint32_t *first_index,
                                       uint32_t *count, const uint8_t **has_data) {
    const PI_DIRECTION *dir = direction_of(info, direction);
    if (!dir || length_bits == 0) return false;
    if (has_data) *has_data = dir->has_data;
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{start_bit} + length_bits, UINT32_MAX));
    const uint32_t n = clamped_slaves(info->slave_count);
    uint32_t lo = UINT32_MAX, hi = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (meets(dir->slave[i].bit_offset, dir->slave[i].bit_size, start_bit, end)) {
            lo = std::min(lo, i);
            hi = i;
        }
    }
    if (lo == UINT32_MAX) return false;
    if (first_index) *first_index = lo;
    if (count) *count = hi - lo + 1;
    return true;
}

extern "C" void ecat_slave_active_cache_init(ecat_slave_active_cache *cache,
                                             const uint32_t *ready_bitmap, const uint8_t *has_data,
                                             uint32_t slave_count) {
    cache->ready = ready_bitmap;
    cache->has_data = has_data;
    cache->slave_count = clamped_slaves(slave_count);
    for (int k = 0; k < 4; ++k) {
        cache->tag[k] = UINT32_MAX;
        cache->word[k] = 0;
    }
}

extern "C" bool ecat_slave_active_cache_get(ecat_slave_active_cache *cache, uint32_t slave) {
    if (slave >= cache->slave_count) return true;
    const uint32_t w = slave / 32;
    const uint32_t slot = w & 3;
    if (cache->tag[slot] != w) {
        cache->word[slot] = ~bitmap_word(cache->has_data, w) | ready_word(cache->ready, w);
        cache->tag[slot] = w;
    }
    return (cache->word[slot] >> (slave % 32)) & 1;
}

extern "C" bool ecat_check_all_slave_is_active(const PI_INFO *info, const uint32_t *ready_bitmap,
                                               int direction, uint32_t start_bit,
                                               uint32_t length_bits) {
    const PI_DIRECTION *dir = direction_of(info, direction);
    if (!dir || !ready_bitmap || length_bits == 0) return true;
    const uint32_t n = clamped_slaves(info->slave_count);

    if (dir->laddr.mapping) {
        const PI_LOGIC_NODE *first, *last;
        if (!ecat_pi_logic_addr_get_range(dir, start_bit, length_bits, &first, &last))
            return true;
        ecat_slave_active_cache cache;
        ecat_slave_active_cache_init(&cache, ready_bitmap, dir->has_data, n);
        for (const PI_LOGIC_NODE *p = first; p != last; ++p)
            if (!ecat_slave_active_cache_get(&cache, p->slave)) return false;
        return true;
    }

    // Only slaves with data that are not ready can fail the test; in a
    // running bus that is usually none, so whole words of 32 slaves pass at
    // once whatever order the card laid the slaves out in.
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{start_bit} + length_bits, UINT32_MAX));
    for (uint32_t w = 0; w * 32 < n; ++w) {
        uint32_t pending = bitmap_word(dir->has_data, w) & ~ready_word(ready_bitmap, w);
        const uint32_t in_count = n - w * 32;
        if (in_count < 32) pending &= (uint32_t{1} << in_count) - 1;
        while (pending) {
            const uint32_t i = w * 32 + static_cast<uint32_t>(std::countr_zero(pending));
            pending &= pending - 1;
            if (meets(dir->slave[i].bit_offset, dir->slave[i].bit_size, start_bit, end))
                return false;
        }
    }
    return true;
}

extern "C" bool ecat_calc_phy_logic_mixed(const PI_RANGE *phys, const PI_LOGIC_NODE *node,
                                          uint32_t start_bit, uint32_t length_bits,
                                          uint32_t *offset_in_access, uint32_t *physical_bit,
                                          uint32_t *overlap_bits) {
    const uint64_t L = node->addr, S = phys->bit_size, P = phys->bit_offset;
    const uint64_t a = start_bit, b = length_bits;
    uint64_t at = 0, offset = 0, len = 0;
    if (a < L && L < a + b) {
        at = L;
        offset = L - a;
        len = std::min(S, a + b - L);
    } else if (L <= a && a < L + S) {
        at = a;
        offset = 0;
        len = std::min(b, L + S - a);
    }
    *offset_in_access = static_cast<uint32_t>(len ? offset : 0);
    *physical_bit = static_cast<uint32_t>(len ? at - L + P : 0);
    *overlap_bits = static_cast<uint32_t>(len);
    return len != 0;
}

// ---------------------------------------------------------------------------
// Bit copy
// ---------------------------------------------------------------------------

namespace {

inline void merge_bits(uint8_t *d, unsigned shift, unsigned n, unsigned v) {
    const unsigned mask = ((1u << n) - 1) << shift;
    *d = static_cast<uint8_t>((*d & ~mask) | ((v << shift) & mask));
}

// n <= 8 bits from s at bit p (p < 8); touches s[1] only when the bits reach it.
inline unsigned read_bits(const uint8_t *s, unsigned p, unsigned n) {
    unsigned v = s[0] >> p;
    if (p + n > 8) v |= unsigned{s[1]} << (8 - p);
    return v & ((1u << n) - 1);
}

}  // namespace

extern "C" void *ecat_bitmemcpy(void *dst, size_t dst_bit, const void *src, size_t src_bit,
                                size_t bits) {
    if (bits == 0) return dst;
    uint8_t *d = static_cast<uint8_t *>(dst) + dst_bit / 8;
    const uint8_t *s = static_cast<const uint8_t *>(src) + src_bit / 8;
    unsigned p = src_bit % 8;
    size_t rem = bits;

    // Partial first destination byte, up to its byte boundary.
    if (const unsigned db = dst_bit % 8; db != 0) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(8 - db, rem));
        merge_bits(d, db, n, read_bits(s, p, n));
        ++d;
        p += n;
        s += p / 8;
        p %= 8;
        rem -= n;
    }

    // The destination is byte-aligned from here on.
    if (p == 0) {
        const size_t whole = rem / 8;
        std::memcpy(d, s, whole);
        d += whole;
        s += whole;
        rem %= 8;
        if (rem) merge_bits(d, 0, static_cast<unsigned>(rem), s[0]);
        return dst;
    }

    // Shifted middle, 64 bits at a time. Each step reads s[0..8]; with p >= 1
    // and at least 64 bits left, s[8] still holds bits of the run.
    while (rem >= 64) {
        uint64_t lo;
        std::memcpy(&lo, s, 8);
        const uint64_t v = (lo >> p) | (uint64_t{s[8]} << (64 - p));
        std::memcpy(d, &v, 8);
        s += 8;
        d += 8;
        rem -= 64;
    }
    while (rem >= 8) {
        *d++ = static_cast<uint8_t>((s[0] >> p) | (s[1] << (8 - p)));
        ++s;
        rem -= 8;
    }
    if (rem) merge_bits(d, 0, static_cast<unsigned>(rem), read_bits(s, p, static_cast<unsigned>(rem)));
    return dst;
}
