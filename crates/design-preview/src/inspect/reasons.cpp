#include "reasons.hpp"

namespace design_preview::detail {

// No default labels: a reason added to an enum without a name here is a
// compile error (-Wswitch), so every refusal keeps a code.

std::string_view name_of(Reason reason) noexcept {
  switch (reason) {
    case Reason::path_has_nul:
      return "path_has_nul";
    case Reason::open_failed:
      return "open_failed";
    case Reason::stat_failed:
      return "stat_failed";
    case Reason::too_large:
      return "too_large";
    case Reason::not_regular:
      return "not_regular";
    case Reason::read_failed:
      return "read_failed";
    case Reason::no_end_record:
      return "no_end_record";
    case Reason::multi_disk:
      return "multi_disk";
    case Reason::damaged_directory:
      return "damaged_directory";
    case Reason::too_many_names:
      return "too_many_names";
    case Reason::container_unreadable:
      return "unreadable";
    case Reason::container_invalid:
      return "invalid";
    case Reason::unknown_format:
      return "unknown_format";
    case Reason::missing_member:
      return "missing_member";
    case Reason::encrypted:
      return "encrypted";
    case Reason::unsupported_method:
      return "unsupported_method";
    case Reason::bad_local_header:
      return "bad_local_header";
    case Reason::over_limit:
      return "over_limit";
    case Reason::corrupt_deflate:
      return "corrupt_deflate";
    case Reason::longer_than_declared:
      return "longer_than_declared";
    case Reason::shorter_than_declared:
      return "shorter_than_declared";
    case Reason::crc_mismatch:
      return "crc_mismatch";
    case Reason::out_of_memory:
      return "out_of_memory";
    case Reason::picture_too_short:
      return "too_short";
    case Reason::picture_signature:
      return "signature";
    case Reason::picture_no_ihdr:
      return "no_ihdr";
    case Reason::picture_size:
      return "size";
  }
  return "unknown";
}

std::string_view family_of(Reason reason) noexcept {
  switch (reason) {
    case Reason::path_has_nul:
    case Reason::open_failed:
    case Reason::stat_failed:
    case Reason::too_large:
    case Reason::not_regular:
    case Reason::read_failed:
      return "file";
    case Reason::container_unreadable:
    case Reason::container_invalid:
    case Reason::unknown_format:
      return "container";
    case Reason::picture_too_short:
    case Reason::picture_signature:
    case Reason::picture_no_ihdr:
    case Reason::picture_size:
      return "picture";
    case Reason::no_end_record:
    case Reason::multi_disk:
    case Reason::damaged_directory:
    case Reason::too_many_names:
    case Reason::missing_member:
    case Reason::encrypted:
    case Reason::unsupported_method:
    case Reason::bad_local_header:
    case Reason::over_limit:
    case Reason::corrupt_deflate:
    case Reason::longer_than_declared:
    case Reason::shorter_than_declared:
    case Reason::crc_mismatch:
    case Reason::out_of_memory:
      return "archive";
  }
  return "archive";
}

std::string_view name_of(json::Error error) noexcept {
  switch (error) {
    case json::Error::syntax:
      return "json_syntax";
    case json::Error::byte_order_mark:
      return "json_byte_order_mark";
    case json::Error::wrong_type:
      return "json_wrong_type";
    case json::Error::duplicate_key:
      return "json_duplicate_key";
    case json::Error::missing_key:
      return "json_missing_key";
    case json::Error::too_many_elements:
      return "json_too_many_elements";
    case json::Error::number_too_large:
      return "json_number_too_large";
    case json::Error::out_of_memory:
      return "json_out_of_memory";
  }
  return "json_unknown";
}

std::string_view name_of(PreviewReason reason) noexcept {
  switch (reason) {
    case PreviewReason::unknown_format:
      return "unknown_format";
    case PreviewReason::mesh_count:
      return "mesh_count";
    case PreviewReason::not_at_cursor:
      return "not_at_cursor";
    case PreviewReason::past_end:
      return "past_end";
    case PreviewReason::too_many_triangles:
      return "too_many_triangles";
    case PreviewReason::no_triangles:
      return "no_triangles";
    case PreviewReason::out_of_memory:
      return "out_of_memory";
  }
  return "unknown";
}

std::string_view name_of(RecordReason reason) noexcept {
  switch (reason) {
    case RecordReason::too_short:
      return "too_short";
    case RecordReason::bad_magic:
      return "bad_magic";
    case RecordReason::bad_version:
      return "bad_version";
    case RecordReason::size_overflow:
      return "size_overflow";
    case RecordReason::not_multiple_of_three:
      return "not_multiple_of_three";
    case RecordReason::length_mismatch:
      return "length_mismatch";
    case RecordReason::normal_count:
      return "normal_count";
    case RecordReason::position_out_of_range:
      return "position_out_of_range";
    case RecordReason::index_out_of_range:
      return "index_out_of_range";
    case RecordReason::normal_not_finite:
      return "normal_not_finite";
    case RecordReason::out_of_memory:
      return "out_of_memory";
  }
  return "unknown";
}

}  // namespace design_preview::detail
