// Untrusted bytes as a design document, through every entry point that reads
// one: the ZIP reader directly (so that inputs without a valid container
// still reach member reads), then open/part/picture as the extensions call
// them. The document is a file because the library reads paths, not buffers.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "design_preview/archive.hpp"
#include "lib/container.hpp"
#include "scratch_file.hpp"

namespace {

using design_preview::detail::UniqueFd;
using design_preview::detail::ZipArchive;
using fuzz_support::create_scratch_file;
using fuzz_support::lowest_free_descriptor;
using fuzz_support::scratch_path;
using fuzz_support::write_scratch_file;

// Members the extensions read, each with the limit they read it under.
struct Wanted {
  std::string_view name;
  std::uint64_t limit;
};
constexpr Wanted kWanted[] = {
    {"container.json", 4'096},
    {"cache/preview.json", 65'536},
    {"cache/preview.bin", 8'388'608},
    {"cache/thumbnail.png", 8'388'608},
};

std::uint64_t same_hash_for_every_name(std::string_view) noexcept {
  return 0;
}

// The direct read takes the directory in small pieces, whose size follows
// the input's, so that records straddle pieces in ever new places; every
// other input also makes all names collide, so that names are told apart
// by reading them back.
void read_members_directly(std::size_t size) {
  UniqueFd file(::open(scratch_path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) std::abort();
  design_preview::detail::ZipOptions options{.directory_chunk = 1 + size % 251};
  if (size % 2 == 1) options.name_hash = same_hash_for_every_name;
  auto zip = ZipArchive::open(std::move(file), size, options);
  if (!zip) return;
  std::uint8_t buffer[4096];
  for (const Wanted& wanted : kWanted) {
    auto stream = zip.value()->find(wanted.name);
    if (!stream) continue;
    if (stream.value().declared_size() > wanted.limit) continue;
    for (;;) {
      auto got = stream.value().read(buffer);
      if (!got || got.value() == 0) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  create_scratch_file("fuzz-archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_scratch_file({data, size});
  const int lowest = lowest_free_descriptor();
  read_members_directly(size);

  if (auto archive = design_preview::open(scratch_path())) {
    for (const Wanted& wanted : kWanted) {
      auto bytes = design_preview::part(*archive, wanted.name, wanted.limit);
      if (bytes && bytes->size() > wanted.limit) std::abort();
    }
  }
  if (auto picture = design_preview::picture(scratch_path())) {
    if (picture->bytes.size() < 24 || picture->width < 1 || picture->width > 4096 ||
        picture->height < 1 || picture->height > 4096)
      std::abort();
  }

  if (lowest_free_descriptor() != lowest) std::abort();  // a descriptor leaked
  return 0;
}
