#include "json_record.hpp"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace design_preview::json::mapping {

namespace {

// Whether a JSON number token's magnitude is at least 1, from its text alone
// (no conversion can overflow): the decimal order of its leading nonzero
// digit plus its exponent.
bool magnitude_at_least_one(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::int64_t order = 0;  // decimal order of the leading nonzero digit
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!found && text[i] != '0') found = true;
    if (found) ++integer_digits;
  }
  if (found) {
    order = integer_digits - 1;
  } else if (i < text.size() && text[i] == '.') {
    for (++i, order = -1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, --order) {
      if (text[i] != '0') {
        found = true;
        break;
      }
    }
  }
  if (!found) return false;
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  return order + exponent >= 0;
}

}  // namespace

// fast_float rather than std::from_chars, which the C++ libraries of older
// macOS releases (and LLVM's before 17) lack for floating point. The lexer
// has checked the JSON number syntax already.
Fault decimal_to_float(std::string_view text, float& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  float parsed = 0;
  const auto [end, ec] = fast_float::from_chars(first, last, parsed);
  if (end != last) return Error::wrong_type;
  if (ec == std::errc::result_out_of_range) {
    // Releases that report range: either overflow (refused) or underflow to
    // a zero of the text's sign (the nearest float).
    if (magnitude_at_least_one(text)) return Error::number_too_large;
    parsed = *first == '-' ? -0.0f : 0.0f;
  } else if (ec != std::errc()) {
    return Error::wrong_type;
  } else if (std::isinf(parsed)) {
    // Releases that do not report range give overflow as an infinity.
    return Error::number_too_large;
  }
  value = parsed;
  return {};
}

Handler::Handler(std::unique_ptr<Builder> root) {
  stack_.push_back(std::move(root));
}

bool Handler::key(std::string& name) {
  if (skip_depth_ > 0) return true;
  if (auto error = stack_.back()->key(name)) return fault(*error);
  return true;
}

bool Handler::scalar(const Token& token) {
  if (skip_depth_ > 0) return true;
  if (auto error = stack_.back()->scalar(token)) return fault(*error);
  return true;
}

bool Handler::start(bool object) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  std::unique_ptr<Builder> child;
  if (auto error = stack_.back()->open(object, child)) return fault(*error);
  if (child) {
    stack_.push_back(std::move(child));
  } else {
    skip_depth_ = 1;
  }
  return true;
}

bool Handler::end() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  if (auto error = stack_.back()->close()) return fault(*error);
  stack_.pop_back();
  return true;
}

std::optional<Error> parse(std::span<const std::uint8_t> bytes, std::unique_ptr<Builder> root) {
  // The lexer would skip a byte order mark silently; the format forbids one.
  static constexpr std::uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  if (bytes.size() >= 3 && std::equal(kBom, kBom + 3, bytes.begin())) return Error::byte_order_mark;
  // The lexer takes a NUL byte for the end of its input; JSON has no place
  // for a raw one.
  if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) return Error::syntax;
  Handler handler(std::move(root));
  const bool ok =
      Lexer::sax_parse(bytes.begin(), bytes.end(), &handler, Lexer::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return handler.error().value_or(Error::syntax);
  return handler.error();
}

}  // namespace design_preview::json::mapping
