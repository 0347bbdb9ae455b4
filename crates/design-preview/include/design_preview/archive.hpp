// Reading design documents: the ZIP container, bounded member reads and the
// cached thumbnail picture.
//
// A design document is an untrusted ZIP archive. Every function here returns
// its value or nothing, never throws (allocation failure included), never
// writes the document and never holds more memory than the limits below allow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace design_preview {

// Largest accepted document file, in bytes (2^31; exactly this size is accepted).
inline constexpr std::uint64_t kMaxFileSize = 2'147'483'648;
// Largest number of distinct member names in one archive.
inline constexpr std::size_t kMaxMemberNames = 10'000;

// Members read by this header, with the limit on their decompressed size.
inline constexpr std::string_view kContainerMember = "container.json";
inline constexpr std::uint64_t kContainerLimit = 4'096;
inline constexpr std::string_view kThumbnailMember = "cache/thumbnail.png";
inline constexpr std::uint64_t kThumbnailLimit = 8'388'608;

// The container identifiers that `open` accepts, compared byte for byte.
inline constexpr std::string_view kContainerFormats[] = {"brindlewax-container/1",
                                                         "tansyquill-container/1"};

// Accepted thumbnail width and height, in pixels.
inline constexpr std::uint32_t kMinThumbnailSide = 1;
inline constexpr std::uint32_t kMaxThumbnailSide = 4'096;

namespace detail {
class ZipArchive;
}

// An opened design document whose container identifier was accepted. Owns the
// read-only file and the archive's member index; destroying it closes the file.
// One caller at a time: `part` needs exclusive access for its duration.
class DesignArchive {
 public:
  explicit DesignArchive(std::unique_ptr<detail::ZipArchive> zip) noexcept;
  DesignArchive(DesignArchive&&) noexcept;
  DesignArchive& operator=(DesignArchive&&) noexcept;
  ~DesignArchive();

  detail::ZipArchive& zip() noexcept { return *zip_; }

 private:
  std::unique_ptr<detail::ZipArchive> zip_;
};

// The bytes of `cache/thumbnail.png` after its header checks (signature,
// "IHDR" at byte 12, both sides within 1..4096). Not decoded.
struct ThumbnailPicture {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Opens the document at `path` (file-system bytes, any encoding; a NUL byte
// fails) and checks size, type, ZIP structure, member count and container
// identifier.
std::optional<DesignArchive> open(std::string_view path) noexcept;

// The whole decompressed content of member `name` if it is at most `limit`
// bytes. The archive stays usable after a failed read.
std::optional<std::vector<std::uint8_t>> part(DesignArchive& archive, std::string_view name,
                                              std::uint64_t limit) noexcept;

// The checked thumbnail picture of the document at `path`; the document is
// opened and closed within the call.
std::optional<ThumbnailPicture> picture(std::string_view path) noexcept;

}  // namespace design_preview
