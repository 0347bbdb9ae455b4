#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "container.hpp"
#include "huge_pages.hpp"

namespace design_preview {

DesignArchive::DesignArchive(std::unique_ptr<detail::ZipArchive> zip) noexcept
    : zip_(std::move(zip)) {}
DesignArchive::DesignArchive(DesignArchive&&) noexcept = default;
DesignArchive& DesignArchive::operator=(DesignArchive&&) noexcept = default;
DesignArchive::~DesignArchive() = default;

namespace detail {

namespace {

// Allocation failure, like every other failure, is an absent result; any
// other exception is a fault of ours and is left to stop the process.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(Reason::out_of_memory);
  }
}

Result<DesignArchive, Reason> open_unguarded(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(Reason::path_has_nul);
  const std::string terminated(path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check
  // below refuses it. Reads of regular files ignore the flag.
  UniqueFd file(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return fail(Reason::open_failed);
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return fail(Reason::stat_failed);
  if (static_cast<std::uint64_t>(status.st_size) > kMaxFileSize) return fail(Reason::too_large);
  if (!S_ISREG(status.st_mode)) return fail(Reason::not_regular);

  auto zip = ZipArchive::open(std::move(file), static_cast<std::uint64_t>(status.st_size),
                              {.max_names = kMaxMemberNames});
  if (!zip) return fail(zip.reason());
  DesignArchive archive(std::move(zip).value());

  // Running out of memory says nothing about the document, so it is not
  // reported as a fault of its container.
  auto bytes = read_part(archive, kContainerMember, kContainerLimit);
  if (!bytes)
    return fail(bytes.reason() == Reason::out_of_memory ? Reason::out_of_memory
                                                        : Reason::container_unreadable);
  auto container = json::read<Container>(bytes.value());
  if (!container)
    return fail(container.reason() == json::Error::out_of_memory ? Reason::out_of_memory
                                                                 : Reason::container_invalid);
  const auto& formats = kContainerFormats;
  if (std::find(std::begin(formats), std::end(formats), container.value().format) ==
      std::end(formats))
    return fail(Reason::unknown_format);
  return archive;
}

// Small enough to stay in the cache between the read and the copy.
constexpr std::size_t kReadChunk = 64 * 1024;

Result<std::vector<std::uint8_t>, Reason> read_part_unguarded(DesignArchive& archive,
                                                              std::string_view name,
                                                              std::uint64_t limit) {
  auto stream = archive.zip().find(name);
  if (!stream) return fail(stream.reason());
  const std::uint64_t declared = stream.value().declared_size();
  if (declared > limit) return fail(Reason::over_limit);

  // The reader never delivers more than the declared size, so the buffer
  // fills up to it and one spare byte proves the member ends there; the
  // budget of limit + 1 bytes is kept all the same. The member arrives in
  // chunks appended to the reserved buffer, which is never cleared first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(declared));
  prepare_large_fill(bytes.data(), bytes.capacity());
  const std::size_t chunk_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, declared + 1));
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
  std::uint64_t taken = 0;
  for (;;) {
    const std::size_t room =
        taken < declared
            ? static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, declared - taken))
            : 1;
    auto got = stream.value().read(std::span(chunk.get(), room));
    if (!got) return fail(got.reason());
    if (got.value() == 0) break;
    taken += got.value();
    if (taken > limit) return fail(Reason::over_limit);
    if (taken > declared) continue;  // the spare byte: the stream fails or ends next
    bytes.insert(bytes.end(), chunk.get(), chunk.get() + got.value());
  }
  return bytes;
}

Result<ThumbnailPicture, Reason> read_picture_unguarded(std::string_view path) {
  auto archive = open_archive(path);
  if (!archive) return fail(archive.reason());
  auto bytes = read_part(archive.value(), kThumbnailMember, kThumbnailLimit);
  if (!bytes) return fail(bytes.reason());
  const std::vector<std::uint8_t>& b = bytes.value();

  // PNG signature, then the first chunk, which must be IHDR: length (4, not
  // checked), type (4), width (4, big-endian), height (4, big-endian).
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() < 24) return fail(Reason::picture_too_short);
  if (!std::equal(std::begin(kSignature), std::end(kSignature), b.begin()))
    return fail(Reason::picture_signature);
  if (std::string_view(reinterpret_cast<const char*>(&b[12]), 4) != "IHDR")
    return fail(Reason::picture_no_ihdr);
  auto be32 = [&b](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  };
  const std::uint32_t width = be32(16);
  const std::uint32_t height = be32(20);
  auto fits = [](std::uint32_t side) {
    return side >= kMinThumbnailSide && side <= kMaxThumbnailSide;
  };
  if (!fits(width) || !fits(height)) return fail(Reason::picture_size);
  return ThumbnailPicture{std::move(bytes).value(), width, height};
}

}  // namespace

Result<DesignArchive, Reason> open_archive(std::string_view path) {
  return guarded([&] { return open_unguarded(path); });
}

Result<std::vector<std::uint8_t>, Reason> read_part(DesignArchive& archive, std::string_view name,
                                                    std::uint64_t limit) {
  return guarded([&] { return read_part_unguarded(archive, name, limit); });
}

Result<ThumbnailPicture, Reason> read_picture(std::string_view path) {
  return guarded([&] { return read_picture_unguarded(path); });
}

}  // namespace detail

std::optional<DesignArchive> open(std::string_view path) noexcept {
  return detail::open_archive(path).to_optional();
}

std::optional<std::vector<std::uint8_t>> part(DesignArchive& archive, std::string_view name,
                                              std::uint64_t limit) noexcept {
  return detail::read_part(archive, name, limit).to_optional();
}

std::optional<ThumbnailPicture> picture(std::string_view path) noexcept {
  return detail::read_picture(path).to_optional();
}

}  // namespace design_preview
