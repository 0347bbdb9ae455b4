// The inspector's reasons for a preview that shows no model, as reason.cpp
// gives them for thumbnails, with the software GPU's side of the story.
#include <string>

#include "design_preview/inspect.hpp"
#include "host.hpp"
#include "standin/metal.hpp"

namespace host {
namespace {

std::string coded(const design_preview::Refusal& refusal) {
  return refusal.code + ": " + refusal.sentence;
}

// Why a usable model was not shown: the shading program's compile is the
// usual cause (no compiler, no cache folder); otherwise the device.
std::string view_problem() {
  std::string error = standin::metal::last_library_error();
  if (error.empty()) return "the 3D view could not be made";
  if (const std::size_t end = error.find('\n'); end != std::string::npos) error.resize(end);
  if (error.starts_with("error: ")) error.erase(0, 7);
  return "the 3D view could not be made: the shading program did not compile: " + error;
}

}  // namespace

std::string preview_refusal(const char* input) {
  const design_preview::Report report = design_preview::inspect(input);
  if (report.document) return coded(*report.document);
  std::string model = report.model.refusal ? coded(*report.model.refusal) : view_problem();
  std::string picture =
      report.picture.refusal ? coded(*report.picture.refusal) : "the picture did not decode";
  return "no 3D view (" + model + "); no picture (" + picture + ")";
}

std::optional<std::string> preview_fallback(const char* input) {
  const design_preview::Report report = design_preview::inspect(input);
  if (!report.model.usable()) return std::nullopt;
  return view_problem() + "; showing the picture";
}

}  // namespace host
