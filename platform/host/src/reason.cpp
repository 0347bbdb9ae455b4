// Quick Look shows its own message for error 259 and the extensions log
// nothing; on Linux the host's line is all a thumbnailer's log keeps, so the
// host adds the inspector's reason to it.
#include <string>

#include "design_preview/inspect.hpp"
#include "host.hpp"

namespace host {

std::string thumbnail_refusal(const char* input) {
  const design_preview::Report report = design_preview::inspect(input);
  if (report.picture.refusal)
    return report.picture.refusal->code + ": " + report.picture.refusal->sentence;
  return "the document's picture is usable; the request itself was refused";
}

}  // namespace host
