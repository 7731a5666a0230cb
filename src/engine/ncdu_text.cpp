// The text of an ncdu export: numbers, and names escaped as ncdu escapes them.
#include "engine/ncdu_text.hpp"

#include <charconv>

void appendNumber(std::string &text, uint64_t value) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars always has room; it
  // writes no NUL, hence the length taken from `end`.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, static_cast<size_t>(end - digits));
}

void appendName(std::string &text, const char *name, size_t length) {
  static const char hex[] = "0123456789abcdef";
  text.push_back('"');
  // Start of the run of plain bytes not yet appended; a run is copied whole at the next escape or
  // the end.
  size_t from = 0;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, or bytes from 0x80 up could compare below 0x20 and be escaped.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
    text.append(name + from, i - from);
    from = i + 1;
    const char *shortForm = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                            : c == '\n' ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                                        : nullptr;
    if (shortForm != nullptr) {
      text.append(shortForm, 2);
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      text.append(unicode, sizeof unicode);
    }
  }
  text.append(name + from, length - from);
  text.push_back('"');
}
