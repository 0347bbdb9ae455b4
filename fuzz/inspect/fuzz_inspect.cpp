// Untrusted bytes through the inspector: whatever it finds, its verdict must
// be the one `model` and `picture` give, every refused part must carry a code
// of a known family and a one-line sentence, and no descriptor stays open.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "design_preview/archive.hpp"
#include "design_preview/inspect.hpp"
#include "design_preview/model.hpp"
#include "fuzz_input.hpp"
#include "scratch_file.hpp"

namespace {

using fuzz_support::create_scratch_file;
using fuzz_support::lowest_free_descriptor;
using fuzz_support::scratch_path;
using fuzz_support::write_scratch_file;

void check(const std::optional<design_preview::Refusal>& refusal) {
  if (!refusal) return;
  const std::string& code = refusal->code;
  bool known = false;
  for (const char* family : {"file.", "archive.", "container.", "manifest.", "mesh.", "picture."})
    known |= code.starts_with(family) && code.size() > std::string_view(family).size();
  if (!known || refusal->sentence.empty() || refusal->sentence.find('\n') != std::string::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  create_scratch_file("fuzz-inspect");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_scratch_file(fuzz_inspect::document_of({data, size}));
  const int lowest = lowest_free_descriptor();

  const design_preview::Report report = design_preview::inspect(scratch_path());
  if (report.model.usable() != design_preview::model(scratch_path()).has_value()) std::abort();
  if (report.picture.usable() != design_preview::picture(scratch_path()).has_value()) std::abort();
  if (report.model.usable() == report.model.refusal.has_value()) std::abort();
  if (report.picture.usable() == report.picture.refusal.has_value()) std::abort();
  check(report.document);
  check(report.model.refusal);
  check(report.picture.refusal);

  if (lowest_free_descriptor() != lowest) std::abort();
  return 0;
}
