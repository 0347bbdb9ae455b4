// Text from a document made safe for a terminal, and numbers as the
// inspector's sentences write them.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "design_preview/inspect.hpp"
#include "words.hpp"

namespace design_preview {

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// The code point of the UTF-8 sequence at the start of `bytes` and its
// length; length 0 when the sequence is not well-formed (overlong, a
// surrogate, past U+10FFFF, or cut short).
std::pair<char32_t, std::size_t> next_code_point(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || bytes.size() < length) return {0, 0};
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

// Characters that reorder or break the line around them without showing.
bool steers(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string terminal_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char escape[12];
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
      } else {
        if (c == '\\') out += '\\';
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto [cp, length] = next_code_point(bytes.substr(i));
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if (steers(cp)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
      i += length;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string quoted(std::string_view bytes, std::size_t most) {
  std::size_t cut = std::min(bytes.size(), most);
  // Back to the start of a character, unless the bytes are no UTF-8 anyway.
  for (std::size_t back = 0; back < 3 && cut < bytes.size() && cut > 0 &&
                             (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  std::string out = "\"";
  for (char c : terminal_text(bytes.substr(0, cut))) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  if (cut < bytes.size())
    out.insert(out.size() - 1, "...")
        .append(" (first " + grouped(cut) + " of " + grouped(bytes.size()) + " bytes)");
  return out;
}

namespace detail {

std::string amount(std::uint64_t value) {
  return value > (std::uint64_t{1} << 53) ? "more than the file could hold" : grouped(value);
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return amount(n) + " " + std::string(n == 1 ? one : many);
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string printable(std::string_view bytes, std::size_t most) {
  return quoted(bytes, most);
}

std::string printable(std::span<const std::uint8_t> bytes, std::size_t most) {
  return quoted({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, most);
}

}  // namespace detail
}  // namespace design_preview
