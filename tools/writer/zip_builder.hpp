// An in-memory writer of ZIP archives for fixtures, benchmarks and fuzz
// seeds. It writes valid archives by default and, through the options below,
// archives that are broken in one chosen way, so that a reader's refusal can
// be pinned to the fault that caused it.
//
// Every field the options override is written exactly as given; the builder
// never "fixes" an inconsistency it was asked to make.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace design_writer {

using Bytes = std::vector<std::uint8_t>;

// Compression methods as the ZIP headers number them.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;

struct MemberOptions {
  // kStored and kDeflated are written by the builder; any other method needs
  // `raw`.
  std::uint16_t method = kDeflated;
  // zlib level for kDeflated (raw DEFLATE, no zlib wrapper).
  int level = 6;
  // Written verbatim as the member's data instead of stored/compressed
  // content; CRC and uncompressed size still describe `content`. Serves
  // other methods, corrupt DEFLATE streams and encrypted payloads.
  std::optional<Bytes> raw = {};
  // Flag bit 3: zero CRC and sizes in the local header, a data descriptor
  // after the data, the real values in the central directory only.
  bool data_descriptor = false;
  // Whether the data descriptor starts with its optional signature.
  bool descriptor_signature = true;
  // ZIP64 extra fields in the local and central headers (with 0xFFFFFFFF in
  // the 32-bit fields), whatever the sizes.
  bool zip64 = false;
  // OR-ed into the general-purpose flags (kFlagEncrypted, ...).
  std::uint16_t flags = 0;
  // Lies written wherever the field appears (local header, descriptor,
  // central directory).
  std::optional<std::uint32_t> crc_override = {};
  std::optional<std::uint64_t> uncompressed_size_override = {};
  std::optional<std::uint64_t> compressed_size_override = {};
  // Where the central directory says the local header is.
  std::optional<std::uint64_t> local_header_offset_override = {};
  // "Disk number start" of the central directory entry.
  std::uint16_t disk_start = 0;
  // Local header broken: wrong signature, or another name than the central
  // directory's.
  bool bad_local_signature = false;
  std::optional<std::string> local_name = {};
  // Central directory entry with a wrong signature.
  bool bad_central_signature = false;
};

struct ArchiveOptions {
  std::string comment = {};
  // ZIP64 end record and locator, with the classic end record's fields set
  // to their "see ZIP64" values.
  bool zip64_end = false;
  // No end record at all (nor ZIP64 records).
  bool end_record = true;
  // Drop this many bytes from the end of the central directory while the
  // end records still describe the whole of it.
  std::size_t truncate_directory = 0;
  // Classic end record fields.
  std::optional<std::uint16_t> disk_number = {};
  std::optional<std::uint16_t> directory_disk = {};
  std::optional<std::uint16_t> entries_on_disk = {};
  std::optional<std::uint16_t> entries_total = {};
  std::optional<std::uint32_t> directory_size = {};
  std::optional<std::uint32_t> directory_offset = {};
  // Comment length field, when it should disagree with `comment`.
  std::optional<std::uint16_t> comment_length = {};
  // ZIP64 end record and locator fields.
  std::optional<std::uint32_t> zip64_disk_number = {};
  std::optional<std::uint32_t> zip64_directory_disk = {};
  std::optional<std::uint64_t> zip64_entries_on_disk = {};
  std::optional<std::uint64_t> zip64_entries_total = {};
  std::optional<std::uint64_t> zip64_directory_size = {};
  std::optional<std::uint64_t> zip64_directory_offset = {};
  std::optional<std::uint64_t> zip64_end_offset = {};   // in the locator
  std::optional<std::uint32_t> zip64_total_disks = {};  // in the locator
};

class ZipBuilder {
 public:
  // Members are written and listed in the order added; the same name may be
  // added more than once.
  ZipBuilder& add(std::string name, Bytes content, MemberOptions options = {});
  ZipBuilder& add(std::string name, std::string_view content, MemberOptions options = {});

  Bytes build(const ArchiveOptions& options = {}) const;
  void write(const std::string& path, const ArchiveOptions& options = {}) const;

  // Writes the archive so that the file is exactly `file_size` bytes: the
  // members at the start, a hole, then the central directory and the end
  // records at the very end. The hole is made by seeking, so the file stays
  // sparse. Throws if the archive does not fit.
  void write_sparse(const std::string& path, std::uint64_t file_size,
                    const ArchiveOptions& options = {}) const;

 private:
  struct Member {
    std::string name;
    Bytes content;
    MemberOptions options;
  };
  // The members' local records, and the central directory plus end records
  // laid out as if they start `gap` bytes after the members.
  struct Layout {
    Bytes head;
    Bytes tail;
  };
  Layout lay_out(const ArchiveOptions& options, std::uint64_t gap) const;

  std::vector<Member> members_;
};

// A design document: {"format":"<format>"} as container.json, then
// `members`, all deflated. Add further members to the result as needed.
ZipBuilder make_design_document(std::vector<std::pair<std::string, Bytes>> members = {},
                                std::string_view format = "brindlewax-container/1");

// Raw DEFLATE (no zlib wrapper) of `bytes`, and zlib's CRC-32.
Bytes deflate_raw(std::span<const std::uint8_t> bytes, int level = 6);
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace design_writer
