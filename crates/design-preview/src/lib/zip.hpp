// A reader of ZIP archives: the central directory (with ZIP64 records), member
// lookup and a streaming, CRC-checked read of one member at a time. Stored
// and DEFLATE members only; no encryption, no multi-disk archives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "unique_fd.hpp"

struct inflate_state;

namespace design_preview::detail {

// Why a container operation yielded nothing. Closed: tests assert these
// exactly, and they never leave the library.
enum class Reason {
  // opening the file
  path_has_nul,
  open_failed,
  stat_failed,
  too_large,
  not_regular,
  // the archive's directory
  read_failed,
  no_end_record,
  multi_disk,
  damaged_directory,
  too_many_names,
  // container.json
  container_unreadable,
  container_invalid,
  unknown_format,
  // one member
  missing_member,
  encrypted,
  unsupported_method,
  bad_local_header,
  over_limit,
  corrupt_deflate,
  longer_than_declared,
  shorter_than_declared,
  crc_mismatch,
  out_of_memory,
  // cache/thumbnail.png
  picture_too_short,
  picture_signature,
  picture_no_ihdr,
  picture_size,
};

// One member as the central directory lists it, after ZIP64 extra fields.
struct ZipEntry {
  std::string_view name;  // points into the archive's copy of the directory
  std::uint16_t flags;
  std::uint16_t method;
  std::uint32_t crc32;
  std::uint64_t compressed_size;
  std::uint64_t uncompressed_size;
  std::uint64_t local_header_offset;
};

class ZipArchive;

// The decompressed bytes of one member, in order. Fails on more bytes than
// the directory declares, fewer, corrupt DEFLATE data, a read error, and a
// CRC-32 mismatch at the end.
class ZipStream {
 public:
  ZipStream(ZipStream&&) noexcept;
  ~ZipStream();

  // Fills as much of `out` as the member still holds; 0 means the member
  // ended and its size and CRC-32 were checked.
  Result<std::size_t, Reason> read(std::span<std::uint8_t> out);

  std::uint64_t declared_size() const noexcept { return entry_->uncompressed_size; }

 private:
  friend class ZipArchive;
  ZipStream(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t data_offset);

  Result<std::size_t, Reason> read_stored(std::span<std::uint8_t> out);
  Result<std::size_t, Reason> read_deflated(std::span<std::uint8_t> out);
  Result<std::size_t, Reason> finish();

  struct InflateDeleter {
    void operator()(inflate_state*) const noexcept;
  };

  const ZipArchive* archive_;
  const ZipEntry* entry_;
  std::uint64_t next_input_;     // file offset of the next compressed byte to read
  std::uint64_t input_left_;     // compressed bytes not yet read from the file
  std::uint64_t delivered_ = 0;  // decompressed bytes handed out
  std::uint32_t crc_ = 0;        // CRC-32 of the delivered bytes (stored members)
  bool ended_ = false;
  std::unique_ptr<inflate_state, InflateDeleter> inflater_;
  std::unique_ptr<std::uint8_t[]> input_;
};

class ZipArchive {
 public:
  // Reads the end records and the whole central directory (one read) and
  // checks them before indexing any name. Takes the file; on failure it is
  // closed.
  static Result<std::unique_ptr<ZipArchive>, Reason> open(UniqueFd file, std::uint64_t file_size);

  // Distinct member names; a name listed twice counts once.
  std::size_t name_count() const noexcept { return name_count_; }

  // The member's last listing, if it is readable: not encrypted, stored or
  // DEFLATE, with a well-formed local header whose data lies before the
  // directory.
  Result<ZipStream, Reason> find(std::string_view name) const;

 private:
  ZipArchive() = default;
  friend class ZipStream;

  UniqueFd file_;
  std::uint64_t directory_offset_ = 0;
  std::unique_ptr<std::uint8_t[]> directory_;
  std::vector<ZipEntry> entries_;
  // Open addressing over entries_: slot holds entry number + 1, 0 when free.
  // A name listed again takes over its earlier listing's slot.
  std::vector<std::uint32_t> slots_;
  std::size_t name_count_ = 0;

  void index_names();
  const ZipEntry* lookup(std::string_view name) const;
};

}  // namespace design_preview::detail
