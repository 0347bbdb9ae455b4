// Untrusted bytes through the inspector: whatever it finds, its verdict must
// be the one `model` and `picture` give, every refused part must carry a code
// of a known family and a one-line sentence, and no descriptor stays open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "design_preview/archive.hpp"
#include "design_preview/inspect.hpp"
#include "design_preview/model.hpp"
#include "fuzz_input.hpp"

namespace {

std::string g_path;

int lowest_free_descriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

void write_file(const design_writer::Bytes& bytes) {
  int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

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
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/fuzz-inspect-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  g_path = pattern;
  std::atexit([] { ::unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_file(fuzz_inspect::document_of({data, size}));
  const int lowest = lowest_free_descriptor();

  const design_preview::Report report = design_preview::inspect(g_path);
  if (report.model.usable() != design_preview::model(g_path).has_value()) std::abort();
  if (report.picture.usable() != design_preview::picture(g_path).has_value()) std::abort();
  if (report.model.usable() == report.model.refusal.has_value()) std::abort();
  if (report.picture.usable() == report.picture.refusal.has_value()) std::abort();
  check(report.document);
  check(report.model.refusal);
  check(report.picture.refusal);

  if (lowest_free_descriptor() != lowest) std::abort();
  return 0;
}
