#include "json_record.hpp"

#include <algorithm>

namespace design_preview::json::mapping {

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
