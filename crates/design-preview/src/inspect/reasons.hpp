// The library's refusal reasons, one table per enum: each row gives the
// reason's family and name, which make its stable inspection code
// ("archive.crc_mismatch"), and its sentence, made from the evidence the
// reader left where it refused. Each table is checked at compile time to list
// every enumerator once, in order, so a reason added to an enum without a row
// does not build.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "design_preview/inspect.hpp"

#include "lib/json_record.hpp"
#include "lib/zip.hpp"
#include "model/preview.hpp"

namespace design_preview::detail {

// Where a refusal happened, for its sentence.
struct Scene {
  Evidence seen;            // the reader's
  std::string_view member;  // the member read; empty for the archive itself
  // The family of the member's JSON errors: "container" or "manifest".
  std::string_view family;
  std::string_view text;  // the text refused: a "format" as written
  std::string mesh;       // the mesh at fault, "mesh 3 (\"bracket\")"
};

using Sentence = std::string (*)(const Scene&);

template <class R>
struct ReasonRow {
  R reason;
  // file, archive, container, manifest, mesh or picture; empty for JSON
  // errors, which take the family of the member they were found in.
  std::string_view family;
  std::string_view name;
  Sentence sentence;
};

std::string_view name_of(Reason reason) noexcept;
std::string_view name_of(json::Error error) noexcept;
std::string_view name_of(PreviewReason reason) noexcept;
std::string_view name_of(RecordReason reason) noexcept;

// The reason's code and its sentence in `scene`.
Refusal describe(Reason reason, const Scene& scene);
Refusal describe(json::Error error, const Scene& scene);
Refusal describe(PreviewReason reason, const Scene& scene);
Refusal describe(RecordReason reason, const Scene& scene);

// --- counting enumerators at compile time --------------------------------------

// Whether V is one of its enum's named values: the compiler spells a named
// value by its name and any other as a cast, "(Reason)27" (GCC and Clang
// alike).
template <auto V>
constexpr bool names_an_enumerator() noexcept {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::size_t at = signature.rfind("V = ");
  static_assert(at != std::string_view::npos, "the compiler spells template values unexpectedly");
  return signature[at + 4] != '(';
}

// How many enumerators E has, numbered from 0 without gaps.
template <class E, int N = 0>
constexpr std::size_t enumerator_count() noexcept {
  if constexpr (names_an_enumerator<static_cast<E>(N)>())
    return enumerator_count<E, N + 1>();
  else
    return N;
}

// Row i describes enumerator i, for every enumerator.
template <class R>
constexpr bool lists_every_reason_in_order(std::span<const ReasonRow<R>> rows) noexcept {
  if (rows.size() != enumerator_count<R>()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].reason != static_cast<R>(i) || rows[i].name.empty() || rows[i].sentence == nullptr)
      return false;
  return true;
}

}  // namespace design_preview::detail
