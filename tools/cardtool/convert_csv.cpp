/*
 * Turns the rows of a CSV variable list into packed C structures on standard output. The
 * AnalyseCsvFile constructor splits each usable row into direction, group and member and passes it
 * to appendData, which writes whole-byte members at once and queues bit fields. A queue is packed
 * into one integer container when the group changes, a whole-byte row arrives or the container is
 * full. Because of that, row order decides which fields share a container. Output starts only
 * after the whole file has been read and the last queues have been flushed.
 */
#include "convert_csv.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "format_table.h"
#include "help.h"
#include "strict_args.h"

namespace cardtool::csv {

int32_t width_bits(const std::string &cell) {
  // Only a plain decimal number counts: no sign, blanks, exponent or hex.
  size_t end = 0;
  while (end < cell.size() && cell[end] >= '0' && cell[end] <= '9')
    ++end;
  if (end == 0)
    return 0;
  if (end < cell.size() && cell[end] == '.') {
    ++end;
    while (end < cell.size() && cell[end] >= '0' && cell[end] <= '9')
      ++end;
  }
  const double f = std::strtod(cell.substr(0, end).c_str(), nullptr);
  // Beyond any process image; keeps the arithmetic inside 32 bits.
  if (f >= 0x1000000)
    return 0;
  // The first decimal digit is a count of bits, the integer part a count of bytes. For 1.3, (1.3 +
  // 0.01) * 10 is 13.1, cut to 13, and its last digit 3 plus 1 * 8 gives 11. The added 0.01 keeps
  // a value stored slightly below its decimal form from being cut to the digit beneath.
  const auto tenths = static_cast<int64_t>((f + 0.01) * 10) % 10;
  return static_cast<int32_t>(tenths + static_cast<int64_t>(f) * 8);
}

std::string identifier(const std::string &text) {
  std::string out;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9')
    out = "_";
  // Works byte by byte, so a character of several UTF-8 bytes becomes as many underscores.
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_';
    out += keep ? c : '_';
  }
  return out;
}

// Empty cells inside the line are kept, so column numbers stay right: "a,,b," gives "a", "" and
// "b".
std::vector<std::string> cells(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');)
    out.push_back(cell);
  return out;
}

}  // namespace cardtool::csv

namespace {

using namespace cardtool::csv;

constexpr size_t DATA_CELLS = 7;

// Expects a multiple of 8, since the array length is a plain division: 24 bits become uint8_t
// member[3].
std::string member_line(int32_t bits, const std::string &member) {
  // Widths without an integer type of their own become byte arrays.
  if (bits == 8 || bits == 16 || bits == 32 || bits == 64)
    return "uint" + std::to_string(bits) + "_t " + member + ";";
  return "uint8_t " + member + "[" + std::to_string(bits / 8) + "];";
}

std::string field_line(const std::string &type, const std::string &name, int32_t bits) {
  return type + " " + name + " : " + std::to_string(bits) + ";";
}

constexpr const char *FILLER = "reserveBit";

// Matches the plain filler and the numbered form that pack makes, so both count when the next
// number is chosen.
bool is_filler(const std::string &line) {
  const std::string name = std::string(" ") + FILLER;
  return line.find(name + " : ") != std::string::npos || line.find(name + "_") != std::string::npos;
}

// Packs the queue into group's lines; a group enters the map with its first line.
void pack(AnalyseCsvFile::queue_type &queue, const std::string &group,
          AnalyseCsvFile::group_map &result) {
  std::vector<std::string> lines;
  AnalyseCsvFile::convertCacheQueue(queue, lines);
  if (lines.empty())
    return;
  std::vector<std::string> &to = result[group];
  // A second filler in one structure needs a name of its own to compile.
  size_t fillers = 0;
  for (const std::string &l : to)
    fillers += is_filler(l) ? 1 : 0;
  // convertCacheQueue puts a filler last, so only the last new line can be one. The count covers
  // everything the group already holds, so its second filler becomes reserveBit_1 and its third
  // reserveBit_2.
  if (fillers > 0 && is_filler(lines.back())) {
    const size_t at = lines.back().find(FILLER) + std::string(FILLER).size();
    lines.back().insert(at, "_" + std::to_string(fillers));
  }
  to.insert(to.end(), lines.begin(), lines.end());
}

}  // namespace

pcie_convert_csvfile::pcie_convert_csvfile(int argc, char **argv) {
  char program[] = "./program";
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    cardtool::print_help_block(stdout, *cardtool::help_block_of("convert_csvfile"), program);
    status_ = 0;
    return;
  }
  // A wrong count throws after the help is printed, so no object exists to be asked for a status.
  if (argc != 2) {
    cardtool::print_help_block(stderr, *cardtool::help_block_of("convert_csvfile"), program);
    throw tool_args::usage_error("convert_csvfile needs one file.csv");
  }
  AnalyseCsvFile analyse(argv[1]);
  status_ = analyse.written() ? 0 : 1;
}

AnalyseCsvFile::AnalyseCsvFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s open failed.(%s)\n", path.c_str(), std::strerror(errno));
    return;
  }
  std::string line;
  // The header line is read only to step over it; its column names are not checked.
  if (!std::getline(in, line)) {
    std::fprintf(stderr, "%s: empty, no header line\n", path.c_str());
    return;
  }
  size_t fields = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> c = cells(line);
    // Short lines (blank ones too) carry no variable.
    if (c.size() < DATA_CELLS)
      continue;
    PDO_TYPE type;
    if (c[0] == "output")
      type = PDO_OUTPUT;
    else if (c[0] == "input")
      type = PDO_INPUT;
    else
      continue;
    // Splits at the first blank: "Box1 Speed rpm" gives group Box1 and member Speed_rpm. Without a
    // blank the whole cell serves as both.
    const size_t space = c[1].find(' ');
    const std::string group = space == std::string::npos ? c[1] : c[1].substr(0, space);
    const std::string member = space == std::string::npos ? c[1] : c[1].substr(space + 1);
    operateData(identifier(group), identifier(member), c[4], c[6], type);
    ++fields;
  }
  // The loop also ends at a normal end of file; bad() picks out a real read error, so half a list
  // is not printed.
  if (in.bad()) {
    std::fprintf(stderr, "%s: read failed.(%s)\n", path.c_str(), std::strerror(errno));
    return;
  }
  if (fields == 0) {
    std::fprintf(stderr, "%s: no input or output variable read\n", path.c_str());
    return;
  }
  written_ = true;
  // The fields are fixed-width types: the header must stand alone.
  std::fputs("#include <stdint.h>\n\n", stdout);
  // A closing call with width 0 packs what is still queued and adds no member. Without it, bit
  // fields at the end of the list would be lost.
  for (direction *d : {&output_, &input_})
    appendData("", "", "0", "", d->group, d->pending, d->queue, d->result);
  outputStruct("OutputTable", output_.result);
  std::fputs("\n", stdout);
  outputStruct("InputTable", input_.result);
}

void AnalyseCsvFile::operateData(const std::string &group, const std::string &member,
                                 const std::string &width, const std::string &cell7,
                                 PDO_TYPE type) {
  // Each direction has its own run, so alternating input and output rows do not break up each
  // other's containers.
  direction &d = type == PDO_OUTPUT ? output_ : input_;
  appendData(group, member, width, cell7, d.group, d.pending, d.queue, d.result);
}

void AnalyseCsvFile::appendData(const std::string &group, const std::string &member,
                                const std::string &width, const std::string &,
                                std::string &current, int32_t &pending, queue_type &queue,
                                group_map &result) {
  const int32_t bits = width_bits(width);
  // The queue must be packed under the old group name before current is replaced, or its fields
  // would land in the next group.
  if (group != current) {
    pack(queue, current, result);
    pending = 0;
    current = group;
  }
  // Width 0 comes here as well: it ends the run of bit fields but declares nothing.
  if (bits % 8 == 0) {
    pack(queue, current, result);
    pending = 0;
    if (bits != 0)
      result[current].push_back(member_line(bits, member));
    return;
  }
  // A field that would carry the run past 64 bits starts a container of its own.
  if (pending + bits > 64) {
    pack(queue, current, result);
    pending = 0;
  }
  int32_t field = bits;
  // With 75 bits, member becomes uint8_t[9] and a 3-bit field member_bits is queued. The test
  // above has already packed the earlier fields, so the order is kept.
  if (bits > 64) {
    // No bit field is that wide: its whole bytes first, the rest bits after.
    result[current].push_back(member_line(bits / 8 * 8, member));
    field = bits % 8;
  }
  pending += field;
  queue.push({bits > 64 ? member + "_bits" : member, field});
  if (pending == 64) {
    pack(queue, current, result);
    pending = 0;
  }
}

// Picks the smallest container that holds the sum and fills it up: 3 + 8 bits are 11, so uint16_t
// is used with a 5-bit filler. The filler makes the next member start after the whole container.
// appendData keeps a run within 64 bits, so its calls do not meet the -1.
int32_t AnalyseCsvFile::convertCacheQueue(queue_type &queue, std::vector<std::string> &lines) {
  if (queue.empty())
    return 0;
  int64_t total = 0;
  // std::queue has no iteration, so the sum is taken from a copy and the original stays intact if
  // -1 is returned.
  for (queue_type copy = queue; !copy.empty(); copy.pop())
    total += copy.front().bits;
  int container;
  if (total <= 8)
    container = 8;
  else if (total <= 16)
    container = 16;
  else if (total <= 32)
    container = 32;
  else if (total <= 64)
    container = 64;
  else
    return -1;
  const std::string type = "uint" + std::to_string(container) + "_t";
  for (; !queue.empty(); queue.pop())
    lines.push_back(field_line(type, queue.front().name, queue.front().bits));
  if (const int32_t filler = container - static_cast<int32_t>(total); filler != 0)
    lines.push_back(field_line(type, FILLER, filler));
  return 0;
}

void AnalyseCsvFile::outputStruct(const std::string &name, const group_map &groups) {
  if (groups.empty())
    return;
  pcie_tools::IndentControl indent;
  // Packed, so that no member is padded away from its process-image byte.
  indent("#pragma pack(push, 1)");
  indent("typedef struct{");
  // The entries of pieces act as a stack, so every push_back here needs its pop_back before the
  // matching closing brace is printed.
  indent.pieces.push_back("    ");
  for (const auto &[group, lines] : groups) {
    indent("struct {");
    indent.pieces.push_back("    ");
    for (const std::string &l : lines)
      indent(l);
    indent.pieces.pop_back();
    indent("}" + group + ";");
  }
  indent.pieces.pop_back();
  indent("}" + name + ";");
  indent("#pragma pack(pop)");
}
