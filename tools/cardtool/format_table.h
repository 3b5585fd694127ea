// Text layout helpers of the report commands: a box table whose columns fit
// their widest cell, an indentation prefix for heading lines, and a stack of
// indentation pieces that writes one indented line per call.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

// Cells are appended left to right, N to a row; getString renders them.
template <int N>
class FormatTable {
  static_assert(N > 0);

 public:
  FormatTable() { clear(); }

  // A cell formatted by printf rules, at most 255 characters. The form
  // without arguments uses the label as its format: pass card or user text
  // as ("%s", text).
  template <class... Args>
  void appendData(const char *format, Args... args) {
    char cell[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(cell, sizeof cell, format, args...);
#pragma GCC diagnostic pop
    append(cell);
  }

  std::string getString() {
    text.str("");
    text.clear();
    border();
    int index = 0;
    for (const row *r = first.get(); r && index < count; r = r->next.get()) {
      int c = 0;
      for (; c < N && index < count; ++c, ++index) {
        const std::string &cell = r->cells[c];
        const int blanks = widths[c] - static_cast<int>(cell.size());
        const int left = blanks / 2;
        text << '|' << std::string(left, ' ') << cell << std::string(blanks - left, ' ');
      }
      // An incomplete last row shows its missing cells blank.
      for (; c < N; ++c)
        text << '|' << std::string(widths[c], ' ');
      text << "|\n";
    }
    border();
    return text.str();
  }

  void clear() {
    count = 0;
    for (int &w : widths)
      w = 0;
    first = std::make_unique<row>();
    current = first.get();
    text.str("");
    text.clear();
  }

  int count = 0;
  int widths[N] = {};

 private:
  struct row {
    std::string cells[N];
    std::unique_ptr<row> next;
  };

  void append(const std::string &cell) {
    const int column = count % N;
    if (static_cast<int>(cell.size()) > widths[column])
      widths[column] = static_cast<int>(cell.size());
    current->cells[column] = cell;
    ++count;
    if (count % N == 0) {
      current->next = std::make_unique<row>();
      current = current->next.get();
    }
  }

  void border() {
    text << '|';
    for (int w : widths)
      text << std::string(w, '-') << '|';
    text << '\n';
  }

  std::unique_ptr<row> first;
  row *current = nullptr;
  std::ostringstream text;
};

// The prefix written before every heading line of a report.
template <int SIZE>
class FormatPrint {
 public:
  void appendPrefix(const std::string &piece) { prefix = piece + prefix; }
  void deletePrefix(unsigned n) { prefix.erase(0, n < prefix.size() ? n : prefix.size()); }

  // prefix, the formatted text (at most SIZE - 1 characters), "\r\n".
  __attribute__((format(printf, 2, 3))) void printLine(const char *format, ...) {
    char line[SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fputs(prefix.c_str(), stdout);
    std::fputs(line, stdout);
    std::fputs("\r\n", stdout);
  }

  std::string prefix;
};

namespace pcie_tools {

class IndentControl {
 public:
  // Writes every piece, the text and "\n" to standard output; returns the line.
  std::string operator()(const std::string &text) const;

  std::deque<std::string> pieces;
};

}  // namespace pcie_tools
