/*
 * Opens a design document, a ZIP archive on disk, and reads size-limited members out of it.
 * Opening checks the file, then the ZIP, then that the container member parses and names a known
 * format. A picture read goes through that whole sequence itself before it reads the thumbnail and
 * its PNG header. The work sits in the `_unguarded` functions; their wrappers turn an allocation
 * failure into a reason, and the public functions at the end reduce each result to an optional.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

Result<DocumentFile, Reason> open_file_unguarded(std::string_view path) {
  // open() stops at the first NUL, so "a\0b" would silently open the file "a".
  if (path.find('\0') != std::string_view::npos) return fail(Reason::path_has_nul);
  const std::string terminated(path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check
  // below refuses it. Reads of regular files ignore the flag.
  UniqueFd file(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return fail(Reason::open_failed, {.found = static_cast<std::uint64_t>(errno)});
  struct stat status;
  // Queried through the descriptor, not the path, so the checks describe the very file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0)
    return fail(Reason::stat_failed, {.found = static_cast<std::uint64_t>(errno)});
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const Evidence seen{.found = status.st_mode, .limit = kMaxFileSize, .size = size, .sized = true};
  // Size goes before type, so an oversized file that is also not regular is reported as too large.
  // A negative st_size has become a huge unsigned number above and is refused here too.
  if (size > kMaxFileSize) return fail(Reason::too_large, seen);
  if (!S_ISREG(status.st_mode)) return fail(Reason::not_regular, seen);
  return DocumentFile{std::move(file), size};
}

Result<DesignArchive, Reason> open_unguarded(std::string_view path) {
  auto file = open_file(path);
  if (!file) return file.failure();
  auto archive = open_zip(std::move(file).value());
  if (!archive) return archive.failure();
  auto container = read_container(archive.value());
  // Callers of the plain open get a single Reason; the JSON error and its evidence stay with
  // read_container.
  if (!container) return fail(container_reason(container.reason()));
  if (!known_container(container.value().format)) return fail(Reason::unknown_format);
  return std::move(archive).value();
}

// Small enough to stay in the cache between the read and the copy.
constexpr std::size_t kReadChunk = 64 * 1024;

Result<std::vector<std::uint8_t>, Reason> read_stream(ZipStream& stream, std::uint64_t declared,
                                                      std::uint64_t limit) {
  // `declared` must not exceed `limit`: read_part_unguarded checks that first, which bounds the
  // reservation below.
  const Evidence member{.limit = limit, .size = declared, .sized = true};

  // The reader never delivers more than the declared size, so the buffer
  // fills up to it and one spare byte proves the member ends there; the
  // budget of limit + 1 bytes is kept all the same. The member arrives in
  // chunks appended to the reserved buffer, which is never cleared first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(declared));
  prepare_large_fill(bytes.data(), bytes.capacity());
  // The + 1 leaves room for the spare byte and keeps the chunk nonempty: a member declared as 10
  // bytes gets 11, an empty one gets 1.
  const std::size_t chunk_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, declared + 1));
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
  std::uint64_t taken = 0;
  for (;;) {
    // For 100,000 declared bytes and full reads, the rooms are 65,536, then 34,464, then 1 for the
    // probe past the end.
    const std::size_t room =
        taken < declared
            ? static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, declared - taken))
            : 1;
    auto got = stream.read(std::span(chunk.get(), room));
    if (!got) {
      // The reader's evidence is kept and only the declared size added, so the refusal can name
      // both.
      Evidence seen = got.evidence();
      seen.size = declared;
      seen.sized = true;
      return fail(got.reason(), seen);
    }
    if (got.value() == 0) break;
    taken += got.value();
    // Reached only when declared equals limit and the spare byte arrives, since the rooms never
    // let `taken` pass declared + 1.
    if (taken > limit) return fail(Reason::over_limit, member);
    if (taken > declared) continue;  // the spare byte: the stream fails or ends next
    // The total here is at most `declared`, so the insert stays within the reserved capacity and
    // never moves the buffer away from its prepared pages.
    bytes.insert(bytes.end(), chunk.get(), chunk.get() + got.value());
  }
  return bytes;
}

Result<std::vector<std::uint8_t>, Reason> read_part_unguarded(DesignArchive& archive,
                                                              std::string_view name,
                                                              std::uint64_t limit) {
  auto stream = archive.zip().find(name);
  if (!stream) return stream.failure();
  const std::uint64_t declared = stream.value().declared_size();
  // Refused before anything is reserved or read; a member of exactly `limit` bytes is accepted.
  if (declared > limit)
    return fail(Reason::over_limit, {.limit = limit, .size = declared, .sized = true});
  // Caught here rather than left to guarded(), which would report the failure without the member's
  // declared size.
  try {
    return read_stream(stream.value(), declared, limit);
  } catch (const std::bad_alloc&) {
    return fail(Reason::out_of_memory, {.size = declared, .sized = true});
  }
}

Result<ThumbnailPicture, Reason> read_picture_unguarded(std::string_view path) {
  auto archive = open_archive(path);
  if (!archive) return archive.failure();
  auto bytes = read_part(archive.value(), kThumbnailMember, kThumbnailLimit);
  if (!bytes) return bytes.failure();
  auto header = read_png_header(bytes.value());
  if (!header) return header.failure();
  // The header was parsed into its own integers, so moving the bytes out does not disturb the
  // width and height.
  return ThumbnailPicture{std::move(bytes).value(), header->width, header->height};
}

}  // namespace

// Running out of memory says nothing about the document, so it is not
// reported as a fault of its container.
Reason container_reason(const ContainerFault& fault) {
  if (const Reason* reason = std::get_if<Reason>(&fault))
    return *reason == Reason::out_of_memory ? Reason::out_of_memory : Reason::container_unreadable;
  return std::get<json::Error>(fault) == json::Error::out_of_memory ? Reason::out_of_memory
                                                                    : Reason::container_invalid;
}

Result<DocumentFile, Reason> open_file(std::string_view path) {
  return guarded([&] { return open_file_unguarded(path); });
}

Result<DesignArchive, Reason> open_zip(DocumentFile file) {
  // The guard covers only the ZIP reader's work; its failure passes through with its evidence.
  auto zip = guarded([&] {
    return ZipArchive::open(std::move(file.fd), file.size, {.max_names = kMaxMemberNames});
  });
  if (!zip) return zip.failure();
  return DesignArchive(std::move(zip).value());
}

Result<Container, ContainerFault> read_container(DesignArchive& archive) {
  auto bytes = read_part(archive, kContainerMember, kContainerLimit);
  // A failed read is carried as the Reason alternative of the fault, a failed parse below as the
  // json::Error one.
  if (!bytes) return Failure<ContainerFault>(bytes.failure());
  auto container = json::read<Container>(bytes.value());
  if (!container)
    return fail(ContainerFault{container.reason()}, {.size = bytes.value().size(), .sized = true});
  return std::move(container).value();
}

// Compares the whole string, so a different case or a trailing character makes the format unknown.
bool known_container(std::string_view format) {
  return std::find(std::begin(kContainerFormats), std::end(kContainerFormats), format) !=
         std::end(kContainerFormats);
}

// PNG signature, then the first chunk, which must be IHDR: length (4, not
// checked), type (4), width (4, big-endian), height (4, big-endian).
Result<PngHeader, Reason> read_png_header(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 8 signature bytes and 4 length bytes put the type at 12; the width follows at 16 and the
  // height at 20, ending at 24.
  constexpr std::size_t kTypeAt = 12;
  constexpr std::size_t kHeaderEnd = 24;
  // Copies the offending bytes as evidence; `at + count` must lie inside `b`, so it is used only
  // after the length check.
  const auto bytes_at = [&b](std::size_t at, std::size_t count) {
    Evidence seen{.at = at, .byte_count = static_cast<std::uint8_t>(count)};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), count, seen.bytes);
    return seen;
  };
  // Has to come first: the later checks read up to byte 23 without testing the size again.
  if (b.size() < kHeaderEnd)
    return fail(Reason::picture_too_short, {.found = b.size(), .limit = kHeaderEnd});
  if (!std::equal(std::begin(kSignature), std::end(kSignature), b.begin()))
    return fail(Reason::picture_signature, bytes_at(0, sizeof kSignature));
  if (std::string_view(reinterpret_cast<const char*>(&b[kTypeAt]), 4) != "IHDR")
    return fail(Reason::picture_no_ihdr, bytes_at(kTypeAt, 4));
  // Widened before shifting, so a high top byte cannot overflow a signed int. Bytes 00 00 01 00
  // give 256.
  auto be32 = [&b](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  };
  const PngHeader header{be32(16), be32(20)};
  auto fits = [](std::uint32_t side) {
    return side >= kMinThumbnailSide && side <= kMaxThumbnailSide;
  };
  // Both limits are inclusive, and both sides are reported even when only one is out of range.
  if (!fits(header.width) || !fits(header.height))
    return fail(Reason::picture_size,
                {.limit = kMaxThumbnailSide, .counts = {header.width, header.height, 0}});
  return header;
}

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

// Being noexcept, this ends the process on an exception that guarded() lets through.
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
