#include "reasons.hpp"

namespace design_preview::detail {
namespace {

constexpr ReasonRow<Reason> kReasons[] = {
    {Reason::path_has_nul, "file", "path_has_nul", "the path contains a NUL byte"},
    {Reason::open_failed, "file", "open_failed", "the file cannot be opened"},
    {Reason::stat_failed, "file", "stat_failed", "the file's status cannot be queried"},
    {Reason::too_large, "file", "too_large", "the file is over the 2 GiB limit"},
    {Reason::not_regular, "file", "not_regular", "the path names no regular file"},
    {Reason::read_failed, "file", "read_failed",
     "reading the archive's directory from the file failed"},
    {Reason::no_end_record, "archive", "no_end_record",
     "not a ZIP archive: it has no end-of-central-directory record"},
    {Reason::multi_disk, "archive", "multi_disk", "the archive spans several disks"},
    {Reason::damaged_directory, "archive", "damaged_directory",
     "the archive's central directory is damaged or disagrees with its end record"},
    {Reason::too_many_names, "archive", "too_many_names",
     "the archive lists more distinct member names than are read"},
    {Reason::container_unreadable, "container", "unreadable", "container.json could not be read"},
    {Reason::container_invalid, "container", "invalid", "container.json is not a valid record"},
    {Reason::unknown_format, "container", "unknown_format",
     "container.json names no known container format"},
    {Reason::missing_member, "archive", "missing_member", "the member is not in the archive"},
    {Reason::encrypted, "archive", "encrypted",
     "the member is encrypted, and no password is ever given"},
    {Reason::unsupported_method, "archive", "unsupported_method",
     "the member is compressed by a method other than stored (0) and DEFLATE (8)"},
    {Reason::bad_local_header, "archive", "bad_local_header",
     "the member's local header is missing, malformed or names another member"},
    {Reason::over_limit, "archive", "over_limit", "the member is larger than its limit"},
    {Reason::corrupt_deflate, "archive", "corrupt_deflate", "the member's DEFLATE data is corrupt"},
    {Reason::longer_than_declared, "archive", "longer_than_declared",
     "more than the member's declared size came out of it"},
    {Reason::shorter_than_declared, "archive", "shorter_than_declared",
     "fewer than the member's declared size came out of it"},
    {Reason::crc_mismatch, "archive", "crc_mismatch",
     "the member's CRC-32 differs from the one the archive records"},
    {Reason::out_of_memory, "archive", "out_of_memory", "out of memory reading the member"},
    {Reason::picture_too_short, "picture", "too_short",
     "the picture is shorter than the PNG signature and header"},
    {Reason::picture_signature, "picture", "signature",
     "the picture does not start with the PNG signature"},
    {Reason::picture_no_ihdr, "picture", "no_ihdr", "the picture's first chunk is not IHDR"},
    {Reason::picture_size, "picture", "size", "the picture's size is outside the limits"},
};

constexpr ReasonRow<json::Error> kJsonErrors[] = {
    {json::Error::syntax, "", "json_syntax",
     "is not one well-formed JSON value (syntax, UTF-8, or bytes after the value)"},
    {json::Error::byte_order_mark, "", "json_byte_order_mark", "starts with a byte order mark"},
    {json::Error::wrong_type, "", "json_wrong_type",
     "holds a value of the wrong JSON type for a known key (null included)"},
    {json::Error::duplicate_key, "", "json_duplicate_key", "names a known key twice in one object"},
    {json::Error::missing_key, "", "json_missing_key", "lacks a required key or array element"},
    {json::Error::too_many_elements, "", "json_too_many_elements",
     "has an array with more elements than its record takes"},
    {json::Error::number_too_large, "", "json_number_too_large",
     "holds a number too large for a 32-bit float"},
    {json::Error::out_of_memory, "", "json_out_of_memory", "could not be read: out of memory"},
};

constexpr ReasonRow<PreviewReason> kPreviewReasons[] = {
    {PreviewReason::unknown_format, "manifest", "unknown_format",
     "the manifest names no known preview format"},
    {PreviewReason::mesh_count, "manifest", "mesh_count",
     "the manifest lists too few or too many meshes"},
    {PreviewReason::not_at_cursor, "manifest", "not_at_cursor",
     "a mesh does not start where the one before it ends"},
    {PreviewReason::past_end, "manifest", "past_end", "a mesh runs past the end of the stream"},
    {PreviewReason::too_many_triangles, "manifest", "too_many_triangles",
     "the meshes hold more triangles than the limit"},
    {PreviewReason::no_triangles, "manifest", "no_triangles", "no mesh has a triangle"},
    {PreviewReason::out_of_memory, "manifest", "out_of_memory",
     "out of memory assembling the model"},
};

constexpr ReasonRow<RecordReason> kRecordReasons[] = {
    {RecordReason::too_short, "mesh", "too_short", "the record is shorter than its header"},
    {RecordReason::bad_magic, "mesh", "bad_magic", "the record does not start with \"BWMESH0\""},
    {RecordReason::bad_version, "mesh", "bad_version",
     "the record's version byte is neither \"1\" nor \"2\""},
    {RecordReason::size_overflow, "mesh", "size_overflow",
     "the header's counts describe a record more than any file could hold"},
    {RecordReason::not_multiple_of_three, "mesh", "not_multiple_of_three",
     "a count of positions or indices is not a multiple of 3"},
    {RecordReason::length_mismatch, "mesh", "length_mismatch",
     "header and arrays differ in size from the record"},
    {RecordReason::normal_count, "mesh", "normal_count",
     "the normal count is neither 0 nor 3 x the index count"},
    {RecordReason::position_out_of_range, "mesh", "position_out_of_range",
     "a coordinate is not finite or beyond 1e9 in magnitude"},
    {RecordReason::index_out_of_range, "mesh", "index_out_of_range",
     "a triangle refers to a vertex the record does not have"},
    {RecordReason::normal_not_finite, "mesh", "normal_not_finite", "a normal is not finite"},
    {RecordReason::out_of_memory, "mesh", "out_of_memory", "out of memory copying the record"},
};

static_assert(lists_every_reason_in_order<Reason>(kReasons));
static_assert(lists_every_reason_in_order<json::Error>(kJsonErrors));
static_assert(lists_every_reason_in_order<PreviewReason>(kPreviewReasons));
static_assert(lists_every_reason_in_order<RecordReason>(kRecordReasons));

// Only values from the library reach here; anything else is a row of none.
template <class R, std::size_t N>
const ReasonRow<R>* row_of(const ReasonRow<R> (&rows)[N], R reason) noexcept {
  const auto i = static_cast<std::size_t>(reason);
  return i < N ? &rows[i] : nullptr;
}

template <class R, std::size_t N>
std::string_view name_in(const ReasonRow<R> (&rows)[N], R reason) noexcept {
  const ReasonRow<R>* row = row_of(rows, reason);
  return row ? row->name : "unknown";
}

template <class R, std::size_t N>
std::string_view sentence_in(const ReasonRow<R> (&rows)[N], R reason) noexcept {
  const ReasonRow<R>* row = row_of(rows, reason);
  return row ? row->sentence : "refused";
}

}  // namespace

std::string_view name_of(Reason reason) noexcept {
  return name_in(kReasons, reason);
}
std::string_view name_of(json::Error error) noexcept {
  return name_in(kJsonErrors, error);
}
std::string_view name_of(PreviewReason reason) noexcept {
  return name_in(kPreviewReasons, reason);
}
std::string_view name_of(RecordReason reason) noexcept {
  return name_in(kRecordReasons, reason);
}

std::string_view family_of(Reason reason) noexcept {
  const ReasonRow<Reason>* row = row_of(kReasons, reason);
  return row ? row->family : "archive";
}

std::string_view sentence_of(Reason reason) noexcept {
  return sentence_in(kReasons, reason);
}
std::string_view sentence_of(json::Error error) noexcept {
  return sentence_in(kJsonErrors, error);
}
std::string_view sentence_of(PreviewReason reason) noexcept {
  return sentence_in(kPreviewReasons, reason);
}
std::string_view sentence_of(RecordReason reason) noexcept {
  return sentence_in(kRecordReasons, reason);
}

}  // namespace design_preview::detail
