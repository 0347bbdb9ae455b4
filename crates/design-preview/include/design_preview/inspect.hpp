// Why a document gets the preview or thumbnail it gets: the same reads as
// `model` and `picture`, under the same limits, reported in full instead of
// as value-or-nothing.
//
// Each refusal carries a stable code, "family.reason", with the family one of
// file, archive, container, manifest, mesh and picture, and one plain sentence
// with the numbers involved. Meshes, triangles, vertices and corners are
// numbered from 0, as the document numbers them. Codes are meant for scripts
// and stay as they are; sentences are meant for people and may be reworded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace design_preview {

struct Refusal {
  std::string code;      // e.g. "archive.over_limit"
  std::string sentence;  // e.g. "cache/preview.bin: declared size 9,437,184 bytes is over ..."
};

// The file as the document's path opens it (a symbolic link is followed).
struct FileFacts {
  bool opened = false;   // open and status query succeeded
  bool regular = false;  // a regular file
  std::uint64_t size = 0;
};

// One member as the archive's central directory lists it (its last listing
// when the name is listed more than once).
struct MemberFacts {
  std::string name;               // the name's bytes, any encoding, cut short past 1,024
  std::uint64_t name_length = 0;  // the whole name's, in bytes
  std::uint16_t method = 0;       // 0 stored, 8 DEFLATE, others unreadable
  bool encrypted = false;
  std::uint64_t declared_size = 0;  // uncompressed, as the directory declares it
  std::uint64_t stored_size = 0;    // compressed, in the file
};

struct ModelFacts {
  std::uint64_t meshes = 0;
  std::uint64_t triangles = 0;
  std::uint64_t vertices = 0;    // in the assembled model: three per triangle
  std::uint64_t v1_records = 0;  // mesh records of version 1 (no normals)
  std::uint64_t v2_records = 0;  // and of version 2
  float radius = 0;
};

struct PictureFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  bool pixels_decoded = false;  // by the caller's decoder; false when none was given
};

// A part is usable with its facts, or refused with the first reason found.
template <class Facts>
struct PartReport {
  std::optional<Facts> facts;
  std::optional<Refusal> refusal;

  bool usable() const noexcept { return facts.has_value(); }
};

enum class PreviewWay { model, picture, error };

struct Report {
  FileFacts file;
  // The archive's members in directory order; empty when the archive could
  // not be read.
  std::vector<MemberFacts> members;
  std::uint64_t member_names = 0;  // distinct names
  // "format" of container.json as written, when the member parsed.
  std::optional<std::string> container;
  // Why the document itself was refused (file, archive or container), if it
  // was; the model and the picture then carry this refusal too.
  std::optional<Refusal> document;
  // cache/preview.json with cache/preview.bin, and cache/thumbnail.png.
  PartReport<ModelFacts> model;
  PartReport<PictureFacts> picture;

  // What the extensions would answer, given a device that can draw the
  // model: the 3D view, the picture, or error 259; and whether the thumbnail
  // extension would make a thumbnail. The picture's pixels count only when
  // the inspection was given the platform's decoder.
  PreviewWay preview() const noexcept {
    if (model.usable()) return PreviewWay::model;
    return picture.usable() ? PreviewWay::picture : PreviewWay::error;
  }
  bool thumbnail() const noexcept { return picture.usable(); }
};

// Decodes a picture's PNG bytes the way the platform draws thumbnails: true
// when every pixel decodes.
using PixelDecoder = std::function<bool(std::span<const std::uint8_t> png)>;

// Inspects the document at `path` (file-system bytes). With `decoder`, a
// picture whose header passes is refused unless its pixels decode too
// ("picture.undecodable"). Never writes the document, never throws; an
// allocation failure becomes a refusal.
Report inspect(std::string_view path, const PixelDecoder& decoder = {}) noexcept;

// Bytes from a document as text that cannot steer a terminal: printable
// UTF-8 as it is; C0 controls, DEL and bytes that are not UTF-8 as \xNN; C1
// controls, bidirectional controls and line or paragraph separators as
// \uNNNN; a backslash as \\.
std::string terminal_text(std::string_view bytes);

// `bytes` quoted for a sentence, through terminal_text; past `most` bytes
// cut at a character and said to be: "abc..." (first 64 of 1,000 bytes).
std::string quoted(std::string_view bytes, std::size_t most = 64);

// `value` in decimal with a comma between groups of three digits
// (9437184 -> "9,437,184"), as the report's sentences write sizes.
std::string grouped(std::uint64_t value);

}  // namespace design_preview
