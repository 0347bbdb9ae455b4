#include "zip.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace design_preview::detail {
namespace {

// ZIP records (APPNOTE), little-endian, no alignment.

// End of central directory record: signature, this disk (2), disk where the
// directory starts (2), entries on this disk (2), entries in all (2),
// directory size (4), directory offset (4), comment length (2), comment.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;

// ZIP64 end locator, right before the end record: signature, disk holding the
// ZIP64 end record (4), its offset (8), number of disks (4).
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;

// ZIP64 end record: signature, size of the rest (8), versions (2 + 2), this
// disk (4), directory's disk (4), entries on this disk (8), entries in all (8),
// directory size (8), directory offset (8); an extensible data sector follows
// and is ignored.
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::size_t kZip64EndSize = 56;

// Central directory header: signature, version made by (2), version needed
// (2), flags (2), method (2), time (2), date (2), CRC-32 (4), compressed size
// (4), uncompressed size (4), name length (2), extra length (2), comment length
// (2), disk of the local header (2), internal attributes (2), external
// attributes (4), local header offset (4); then name, extra, comment.
// Versions, times and attributes are ignored.
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kCentralSize = 46;

// Local file header: signature, version (2), flags (2), method (2), time (2),
// date (2), CRC-32 (4), sizes (4 + 4), name length (2), extra length (2); then
// name, extra, data. Only the signature, the name and the lengths are used:
// the central directory is authoritative for flags, method, sizes and CRC
// (a data descriptor member has zeros here).
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalSize = 30;

// Extra field holding 64-bit sizes and offset when the 32-bit fields are
// saturated.
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

constexpr std::uint16_t kSaturated16 = 0xFFFF;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;

// Compressed input is read in pieces of at most this many bytes.
constexpr std::size_t kInputChunk = 256 * 1024;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

enum class ReadStatus { ok, short_read, error };

// Reads exactly `size` bytes at `offset` without touching the file position.
ReadStatus read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::error;
    }
    if (n == 0) return ReadStatus::short_read;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return ReadStatus::ok;
}

// ISA-L's vector code may return with the upper halves of the AVX registers
// dirty; until they are cleared every SSE instruction of the caller carries a
// false dependency on them, which slows the arithmetic that follows a read
// (the model's assembly, for one) two to three times on x86.
void clear_upper_vector_state() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx)
    __asm__ volatile("vzeroupper" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                           "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

Reason read_reason(ReadStatus status, Reason short_read) {
  return status == ReadStatus::error ? Reason::read_failed : short_read;
}

// The end record's fields; ZIP64 values replace the saturated ones.
struct Directory {
  std::uint64_t this_disk;
  std::uint64_t directory_disk;
  std::uint64_t disk_entries;
  std::uint64_t entries;
  std::uint64_t size;
  std::uint64_t offset;
  std::uint64_t end;  // where the records after the directory begin
};

// Replaces the saturated 32-bit fields of one central directory entry from
// its ZIP64 extra field, in the order the format fixes.
bool apply_zip64_extra(const std::uint8_t* extra, std::size_t length, ZipEntry& entry,
                       std::uint32_t& disk) {
  const bool need_uncompressed = entry.uncompressed_size == kSaturated32;
  const bool need_compressed = entry.compressed_size == kSaturated32;
  const bool need_offset = entry.local_header_offset == kSaturated32;
  const bool need_disk = disk == kSaturated16;
  if (!need_uncompressed && !need_compressed && !need_offset && !need_disk) return true;

  while (length >= 4) {
    const std::uint16_t id = le16(extra);
    const std::size_t size = le16(extra + 2);
    if (size > length - 4) return false;
    const std::uint8_t* data = extra + 4;
    if (id == kZip64ExtraId) {
      const std::size_t needed =
          8 * (need_uncompressed + need_compressed + need_offset) + 4 * need_disk;
      if (size < needed) return false;
      auto take64 = [&data](bool needed, std::uint64_t& field) {
        if (!needed) return;
        field = le64(data);
        data += 8;
      };
      take64(need_uncompressed, entry.uncompressed_size);
      take64(need_compressed, entry.compressed_size);
      take64(need_offset, entry.local_header_offset);
      if (need_disk) disk = le32(data);
      return true;
    }
    extra += 4 + size;
    length -= 4 + size;
  }
  return false;  // saturated fields without the record that replaces them
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::unique_ptr<ZipArchive>, Reason> ZipArchive::open(UniqueFd file,
                                                             std::uint64_t file_size) {
  const int fd = file.get();
  if (file_size < kEndSize) return fail(Reason::no_end_record);

  // The end record sits at the very end, after a comment of at most 64 KiB;
  // search backwards for a signature whose comment length reaches exactly to
  // the end of the file.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
  const std::uint64_t tail_offset = file_size - tail_size;
  auto tail = std::make_unique_for_overwrite<std::uint8_t[]>(tail_size);
  if (auto status = read_at(fd, tail.get(), tail_size, tail_offset); status != ReadStatus::ok)
    return fail(read_reason(status, Reason::no_end_record));

  std::size_t found = tail_size;
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSignature && le16(&tail[i + 20]) == tail_size - kEndSize - i) {
      found = i;
      break;
    }
  }
  if (found == tail_size) return fail(Reason::no_end_record);

  const std::uint8_t* end = &tail[found];
  const std::uint64_t end_offset = tail_offset + found;
  Directory dir{le16(end + 4),  le16(end + 6),  le16(end + 8), le16(end + 10),
                le32(end + 12), le32(end + 16), end_offset};

  if (end_offset >= kZip64LocatorSize) {
    std::uint8_t locator[kZip64LocatorSize];
    if (auto status = read_at(fd, locator, sizeof locator, end_offset - kZip64LocatorSize);
        status != ReadStatus::ok)
      return fail(read_reason(status, Reason::damaged_directory));
    if (le32(locator) == kZip64LocatorSignature) {
      const std::uint32_t record_disk = le32(locator + 4);
      const std::uint64_t record_offset = le64(locator + 8);
      const std::uint32_t disks = le32(locator + 16);
      if (record_disk != 0 || disks > 1) return fail(Reason::multi_disk);
      const std::uint64_t locator_offset = end_offset - kZip64LocatorSize;
      if (record_offset > locator_offset || locator_offset - record_offset < kZip64EndSize)
        return fail(Reason::damaged_directory);
      std::uint8_t record[kZip64EndSize];
      if (auto status = read_at(fd, record, sizeof record, record_offset); status != ReadStatus::ok)
        return fail(read_reason(status, Reason::damaged_directory));
      if (le32(record) != kZip64EndSignature) return fail(Reason::damaged_directory);
      const Directory dir64{le32(record + 16), le32(record + 20), le64(record + 24),
                            le64(record + 32), le64(record + 40), le64(record + 48),
                            record_offset};
      // A 32-bit field either agrees with its 64-bit twin or is saturated.
      auto agrees = [](std::uint64_t narrow, std::uint64_t wide, std::uint64_t saturated) {
        return narrow == saturated || narrow == wide;
      };
      if (!agrees(dir.this_disk, dir64.this_disk, kSaturated16) ||
          !agrees(dir.directory_disk, dir64.directory_disk, kSaturated16))
        return fail(Reason::multi_disk);
      if (!agrees(dir.disk_entries, dir64.disk_entries, kSaturated16) ||
          !agrees(dir.entries, dir64.entries, kSaturated16) ||
          !agrees(dir.size, dir64.size, kSaturated32) ||
          !agrees(dir.offset, dir64.offset, kSaturated32))
        return fail(Reason::damaged_directory);
      dir = dir64;
    }
  }

  if (dir.this_disk != 0 || dir.directory_disk != 0 || dir.disk_entries != dir.entries)
    return fail(Reason::multi_disk);
  if (dir.offset > dir.end || dir.size > dir.end - dir.offset)
    return fail(Reason::damaged_directory);
  if (dir.entries > dir.size / kCentralSize) return fail(Reason::damaged_directory);

  std::unique_ptr<ZipArchive> archive(new ZipArchive);
  const std::size_t size = static_cast<std::size_t>(dir.size);
  archive->directory_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (auto status = read_at(fd, archive->directory_.get(), size, dir.offset);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::damaged_directory));
  archive->directory_offset_ = dir.offset;

  // Check every entry before indexing any name.
  const std::uint8_t* base = archive->directory_.get();
  auto& entries = archive->entries_;
  entries.reserve(static_cast<std::size_t>(dir.entries));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    if (size - pos < kCentralSize) return fail(Reason::damaged_directory);
    const std::uint8_t* h = base + pos;
    if (le32(h) != kCentralSignature) return fail(Reason::damaged_directory);
    const std::size_t name_length = le16(h + 28);
    const std::size_t extra_length = le16(h + 30);
    const std::size_t comment_length = le16(h + 32);
    const std::size_t record_size = kCentralSize + name_length + extra_length + comment_length;
    if (size - pos < record_size) return fail(Reason::damaged_directory);

    ZipEntry entry{
        .name = {reinterpret_cast<const char*>(h + kCentralSize), name_length},
        .flags = le16(h + 8),
        .method = le16(h + 10),
        .crc32 = le32(h + 16),
        .compressed_size = le32(h + 20),
        .uncompressed_size = le32(h + 24),
        .local_header_offset = le32(h + 42),
    };
    std::uint32_t disk = le16(h + 34);
    if (!apply_zip64_extra(h + kCentralSize + name_length, extra_length, entry, disk))
      return fail(Reason::damaged_directory);
    if (disk != 0) return fail(Reason::multi_disk);
    // Member data lies between the start of the file and the directory.
    if (entry.local_header_offset > dir.offset ||
        dir.offset - entry.local_header_offset < kLocalSize ||
        entry.compressed_size > dir.offset - entry.local_header_offset - kLocalSize)
      return fail(Reason::damaged_directory);
    entries.push_back(entry);
    pos += record_size;
  }
  if (pos != size) return fail(Reason::damaged_directory);

  archive->index_names();
  archive->file_ = std::move(file);
  return archive;
}

void ZipArchive::index_names() {
  std::size_t capacity = 16;
  while (capacity < 2 * entries_.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const std::string_view name = entries_[i].name;
    const std::size_t home = std::hash<std::string_view>{}(name);
    for (std::size_t at = home & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        ++name_count_;
      } else if (entries_[slots_[at] - 1].name != name) {
        continue;
      }
      slots_[at] = i + 1;  // the later listing wins
      break;
    }
  }
}

const ZipEntry* ZipArchive::lookup(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  const std::size_t home = std::hash<std::string_view>{}(name);
  for (std::size_t at = home & mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) return nullptr;
    const ZipEntry& entry = entries_[slots_[at] - 1];
    if (entry.name == name) return &entry;
  }
}

Result<ZipStream, Reason> ZipArchive::find(std::string_view name) const {
  const ZipEntry* found = lookup(name);
  if (found == nullptr) return fail(Reason::missing_member);
  const ZipEntry& entry = *found;
  if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) return fail(Reason::encrypted);
  if (entry.method != kMethodStored && entry.method != kMethodDeflate)
    return fail(Reason::unsupported_method);

  // The local header must be there and name the same member.
  std::uint8_t fixed[kLocalSize];
  if (auto status = read_at(file_.get(), fixed, kLocalSize, entry.local_header_offset);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::bad_local_header));
  if (le32(fixed) != kLocalSignature || le16(fixed + 26) != name.size())
    return fail(Reason::bad_local_header);
  const std::uint64_t data_offset =
      entry.local_header_offset + kLocalSize + name.size() + le16(fixed + 28);
  if (data_offset > directory_offset_ || entry.compressed_size > directory_offset_ - data_offset)
    return fail(Reason::bad_local_header);
  std::string local_name(name.size(), '\0');
  if (auto status = read_at(file_.get(), reinterpret_cast<std::uint8_t*>(local_name.data()),
                            name.size(), entry.local_header_offset + kLocalSize);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::bad_local_header));
  if (local_name != name) return fail(Reason::bad_local_header);

  return ZipStream(*this, entry, data_offset);
}

// ---------------------------------------------------------------------------

void ZipStream::InflateDeleter::operator()(inflate_state* state) const noexcept {
  delete state;
}

ZipStream::ZipStream(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t data_offset)
    : archive_(&archive),
      entry_(&entry),
      next_input_(data_offset),
      input_left_(entry.compressed_size) {
  if (entry.method == kMethodDeflate) {
    // About 87 KB of state: on the heap, once per member.
    inflater_.reset(new inflate_state);
    isal_inflate_init(inflater_.get());
    inflater_->crc_flag = ISAL_GZIP_NO_HDR;  // raw DEFLATE, CRC-32 of the output
    input_ = std::make_unique_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, input_left_)));
  }
}

ZipStream::ZipStream(ZipStream&&) noexcept = default;
ZipStream::~ZipStream() = default;

Result<std::size_t, Reason> ZipStream::read(std::span<std::uint8_t> out) {
  if (ended_ || out.empty()) return std::size_t{0};
  return inflater_ ? read_deflated(out) : read_stored(out);
}

Result<std::size_t, Reason> ZipStream::read_stored(std::span<std::uint8_t> out) {
  if (input_left_ == 0) return finish();
  const std::uint64_t room = entry_->uncompressed_size - delivered_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), input_left_));
  if (n > room) return fail(Reason::longer_than_declared);
  if (auto status = read_at(archive_->file_.get(), out.data(), n, next_input_);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::shorter_than_declared));
  crc_ = crc32_gzip_refl(crc_, out.data(), n);
  clear_upper_vector_state();
  next_input_ += n;
  input_left_ -= n;
  delivered_ += n;
  return n;
}

Result<std::size_t, Reason> ZipStream::read_deflated(std::span<std::uint8_t> out) {
  inflate_state& state = *inflater_;
  for (;;) {
    if (state.block_state == ISAL_BLOCK_FINISH) return finish();
    if (state.avail_in == 0 && input_left_ > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, input_left_));
      if (auto status = read_at(archive_->file_.get(), input_.get(), n, next_input_);
          status != ReadStatus::ok)
        return fail(read_reason(status, Reason::corrupt_deflate));
      next_input_ += n;
      input_left_ -= n;
      state.next_in = input_.get();
      state.avail_in = static_cast<std::uint32_t>(n);
    }
    const std::uint32_t in_before = state.avail_in;
    state.next_out = out.data();
    state.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
    const std::uint32_t out_before = state.avail_out;
    const int status = isal_inflate(&state);
    clear_upper_vector_state();
    if (status < 0) return fail(Reason::corrupt_deflate);
    const std::size_t produced = out_before - state.avail_out;
    delivered_ += produced;
    if (delivered_ > entry_->uncompressed_size) return fail(Reason::longer_than_declared);
    if (produced > 0) return produced;
    if (state.block_state == ISAL_BLOCK_FINISH) return finish();
    // ISA-L answers "OK" when the input runs out mid-stream; without more
    // input, or without any progress, the stream is broken.
    if (state.avail_in == in_before && (state.avail_in > 0 || input_left_ == 0))
      return fail(Reason::corrupt_deflate);
  }
}

Result<std::size_t, Reason> ZipStream::finish() {
  if (delivered_ != entry_->uncompressed_size) return fail(Reason::shorter_than_declared);
  const std::uint32_t crc = inflater_ ? inflater_->crc : crc_;
  if (crc != entry_->crc32) return fail(Reason::crc_mismatch);
  ended_ = true;
  return std::size_t{0};
}

}  // namespace design_preview::detail
