// The CSV converter: a process-image variable list exported as CSV becomes
// structure declarations ("OutputTable", "InputTable") that lie over the
// process image byte for byte. No card is involved.
#pragma once

#include <cstdint>
#include <map>
#include <queue>
#include <string>
#include <vector>

class pcie_convert_csvfile {
 public:
  // args: the word and the file path; any other count shows the help.
  pcie_convert_csvfile(int argc, char **argv);
  // 0 when declarations were written, 1 otherwise.
  int status() const { return status_; }

 private:
  int status_ = 1;
};

class AnalyseCsvFile {
 public:
  enum PDO_TYPE { PDO_OUTPUT, PDO_INPUT };
  struct SlaveItemMsg_Bit {
    std::string name;
    int32_t bits;
  };
  using queue_type = std::queue<SlaveItemMsg_Bit>;
  using group_map = std::map<std::string, std::vector<std::string>>;

  // Reads the file and writes the declarations to standard output.
  // Nothing goes to standard output when the file cannot be read or holds no
  // variable; the reason goes to standard error.
  explicit AnalyseCsvFile(const std::string &path);
  bool written() const { return written_; }

  void operateData(const std::string &group, const std::string &member, const std::string &width,
                   const std::string &cell7, PDO_TYPE type);
  // Adds one member to a direction's state (current group, pending bits,
  // queue of bit fields, group -> member lines).
  static void appendData(const std::string &group, const std::string &member,
                         const std::string &width, const std::string &cell7,
                         std::string &current, int32_t &pending, queue_type &queue,
                         group_map &result);
  // Packs the queued bit fields into one container; -1 (nothing packed) when
  // they do not fit 64 bits.
  static int32_t convertCacheQueue(queue_type &queue, std::vector<std::string> &lines);
  static void outputStruct(const std::string &name, const group_map &groups);

 private:
  struct direction {
    std::string group;
    int32_t pending = 0;
    queue_type queue;
    group_map result;
  };
  direction output_, input_;
  bool written_ = false;
};

namespace cardtool::csv {

// Width in bits of a "bytes.bits" cell: 1.3 -> 11, 0.1 -> 1, 2.0 -> 16.
int32_t width_bits(const std::string &cell);
// A C identifier: every character outside [A-Za-z0-9_] becomes '_', and a
// leading digit gets '_' in front.
std::string identifier(const std::string &text);
// Cells of a line split at every ','; a trailing comma adds no cell.
std::vector<std::string> cells(const std::string &line);

}  // namespace cardtool::csv
