// A reader of ZIP archives: the central directory (with ZIP64 records), member
// lookup and a streaming, CRC-checked read of one member at a time. Stored
// and DEFLATE members only; no encryption, no multi-disk archives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inflate.hpp"
#include "name_hash.hpp"
#include "result.hpp"
#include "unique_fd.hpp"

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
// Its name stays in the file: names may be 64 KiB each, so the index keeps
// where a name lies, never its bytes.
struct ZipEntry {
  std::uint64_t name_offset;  // file offset of the name in the central directory
  // 16-bit fields held in 32 bits, like CentralHeader's: stored side by side
  // at 16 bits, they were merged into one wider store whose load from the
  // header stalled once per entry. The entry is 48 bytes either way.
  std::uint32_t name_length;
  std::uint32_t flags;
  std::uint32_t method;
  std::uint32_t crc32;
  std::uint64_t compressed_size;
  std::uint64_t uncompressed_size;
  std::uint64_t local_header_offset;
};

// Whether the member is encrypted, traditionally or strongly; no password is
// ever given, so it cannot be read.
bool encrypted(const ZipEntry& entry) noexcept;

// The central directory is read in pieces of this many bytes.
inline constexpr std::size_t kDirectoryChunk = 256 * 1024;

struct ZipOptions {
  // The archive is refused as soon as a name beyond this many distinct ones
  // is listed.
  std::size_t max_names = SIZE_MAX;
  // Size of the pieces the central directory is read in; a record larger
  // than one piece is gathered whole. Small values make records straddle
  // pieces.
  std::size_t directory_chunk = kDirectoryChunk;
  // Hash of the name index. Only tests replace it, to make names collide.
  NameHash name_hash = keyed_name_hash;
};

class ZipArchive;
struct CentralDirectory;
class DirectoryReader;

// The decompressed bytes of one member, in order. Fails on more bytes than
// the directory declares, fewer, corrupt DEFLATE data, a read error, and a
// CRC-32 mismatch at the end.
class ZipStream {
 public:
  ZipStream(ZipStream&&) noexcept;
  ~ZipStream();

  // Fills as much of `out` as the member still holds; 0 means the member
  // ended and its size and CRC-32 were checked. Evidence of crc_mismatch: the
  // CRC-32 the directory records, in `found`.
  Result<std::size_t, Reason> read(std::span<std::uint8_t> out);

  std::uint64_t declared_size() const noexcept { return entry_->uncompressed_size; }

 private:
  friend class ZipArchive;
  ZipStream(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t data_offset);

  Result<std::size_t, Reason> read_stored(std::span<std::uint8_t> out);
  Result<std::size_t, Reason> read_deflated(std::span<std::uint8_t> out);
  Result<std::size_t, Reason> finish();

  const ZipArchive* archive_;
  const ZipEntry* entry_;
  std::uint64_t next_input_;     // file offset of the next compressed byte to read
  std::uint64_t input_left_;     // compressed bytes not yet read from the file
  std::uint64_t delivered_ = 0;  // decompressed bytes handed out
  std::uint32_t crc_ = 0;        // CRC-32 of the delivered bytes (stored members)
  bool ended_ = false;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<std::uint8_t[]> input_;
};

class ZipArchive {
 public:
  // Reads the end records, then the central directory once, front to back,
  // in pieces of options.directory_chunk bytes, checking each entry as it
  // comes and indexing its name. Memory stays bounded by the number of
  // distinct names, whatever the directory's size or entry count. Takes the
  // file; on failure it is closed.
  static Result<std::unique_ptr<ZipArchive>, Reason> open(UniqueFd file, std::uint64_t file_size,
                                                          const ZipOptions& options = {});

  // Distinct member names; a name listed twice counts once.
  std::size_t name_count() const noexcept { return entries_.size(); }

  // The member's last listing, if it is readable: not encrypted, stored or
  // DEFLATE, with a well-formed local header whose data lies before the
  // directory. Evidence: the method in `found`; the local header's offset in
  // `at`.
  Result<ZipStream, Reason> find(std::string_view name) const;

  // For reports: each distinct member as its last listing describes it, in
  // the order the names were first listed; a member's listing by name; and
  // up to `most` bytes of a member's name, read back from the file.
  std::span<const ZipEntry> entries() const noexcept { return entries_; }
  const ZipEntry* entry(std::string_view name) const { return lookup(name); }
  Result<std::string, Reason> read_name(const ZipEntry& entry, std::size_t most) const;

 private:
  // One distinct name: the upper half of its hash, which also places it,
  // and its entry number + 1 (0 when free).
  struct Slot {
    std::uint32_t tag;
    std::uint32_t entry;
  };

  ZipArchive() = default;
  friend class ZipStream;

  enum class Match { differs, same, unreadable };

  Result<bool, Reason> read_central_directory(const CentralDirectory& directory,
                                              const ZipOptions& options);
  // Indexes one listing; false with the reason when the archive is refused.
  bool add_name(const ZipEntry& entry, std::string_view name, std::uint32_t tag,
                const DirectoryReader& reader, std::size_t max_names, Reason& fault);
  // The upper half of the name's hash: it places the name in the index and
  // tells most other names apart without reading them.
  std::uint32_t tag_of(std::string_view name) const noexcept {
    return static_cast<std::uint32_t>(name_hash_(name) >> 32);
  }
  // Room for `expected` distinct names, the slots below seven tenths full.
  void reserve_index(std::size_t expected);
  void grow_slots();
  const ZipEntry* lookup(std::string_view name) const;
  // Whether `entry` is listed under `name`, its name read back from the
  // reader's buffer or else from the file (unreadable sets reader_fault_).
  Match compare_name(const ZipEntry& entry, std::string_view name,
                     const DirectoryReader* reader) const;

  UniqueFd file_;
  std::uint64_t directory_offset_ = 0;
  // One entry per distinct name, the last listing's.
  std::vector<ZipEntry> entries_;
  // Open addressing over entries_ by keyed hash; names are told apart by
  // their bytes, read back from the file.
  std::vector<Slot> slots_;
  NameHash name_hash_ = keyed_name_hash;
  // Why the last name comparison could not read the file.
  mutable std::optional<Reason> reader_fault_;
};

}  // namespace design_preview::detail
