// The pieces the inspector's sentences are made of: counts, numbers and
// bytes from a document written the one way every sentence writes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace design_preview::detail {

// A count as a sentence says it: past 2^53 no file could hold that many of
// anything, and the digits would only hide it.
std::string amount(std::uint64_t value);

// "1 byte", "2 bytes".
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many);

// A double with every digit it needs to be told apart.
std::string number_text(double value);

// Bytes from the document, quoted and escaped for a sentence.
std::string printable(std::string_view bytes, std::size_t most = 64);
std::string printable(std::span<const std::uint8_t> bytes, std::size_t most = 64);

}  // namespace design_preview::detail
