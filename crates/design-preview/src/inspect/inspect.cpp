// The verdicts come from the very steps the extensions take (open_file,
// open_zip, read_container, read_part, decode_meshes, assemble,
// read_png_header), so an inspection cannot disagree with what a preview or
// thumbnail gets. The document is opened once; each refusal is described
// from the evidence its reader left (reasons.cpp), never parsed again.
#include "design_preview/inspect.hpp"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/container.hpp"
#include "model/preview.hpp"
#include "reasons.hpp"
#include "words.hpp"

namespace design_preview {
namespace detail {
namespace {

template <class Facts>
PartReport<Facts> refused(Refusal refusal) {
  PartReport<Facts> part;
  part.refusal = std::move(refusal);
  return part;
}

// A member's read refused, said of the member.
template <class R>
Refusal member_refusal(const Failure<R>& failure, std::string_view member) {
  return describe(failure.reason, {failure.evidence, member, {}, {}, {}});
}

// --- the document -------------------------------------------------------------------

// The file as its open and status query found it, refused or not.
FileFacts file_facts(const Result<DocumentFile, Reason>& file) {
  if (file) return {true, true, file.value().size};
  const Reason reason = file.reason();
  if (reason != Reason::too_large && reason != Reason::not_regular) return {};
  return {true, S_ISREG(file.evidence().found), file.evidence().size};
}

// The document refused before any member is listed. Running out of memory
// on the way is told as `open` tells it: while reading container.json.
Refusal document_refusal(const Failure<Reason>& failure) {
  if (failure.reason == Reason::out_of_memory)
    return member_refusal(fail(Reason::out_of_memory), kContainerMember);
  return describe(failure.reason, {failure.evidence, {}, {}, {}, {}});
}

// container.json that yielded no record.
Refusal container_refusal(const Failure<ContainerFault>& failure) {
  const Reason as_open = container_reason(failure.reason);
  if (as_open == Reason::out_of_memory) return document_refusal(fail(as_open));
  if (const auto* reason = std::get_if<Reason>(&failure.reason))
    return member_refusal(fail(*reason, failure.evidence), kContainerMember);
  return describe(std::get<json::Error>(failure.reason),
                  {failure.evidence, kContainerMember, "container", {}, {}});
}

// Names may be 64 KiB each and 10,000 of them; a report keeps enough of each
// to recognise it.
constexpr std::size_t kMaxReportedName = 1'024;

void list_members(Report& report, const ZipArchive& zip) {
  report.member_names = zip.name_count();
  report.members.reserve(zip.entries().size());
  for (const ZipEntry& entry : zip.entries()) {
    auto name = zip.read_name(entry, kMaxReportedName);
    report.members.push_back({name ? std::move(name).value() : std::string(), entry.name_length,
                              static_cast<std::uint16_t>(entry.method), encrypted(entry),
                              entry.uncompressed_size, entry.compressed_size});
  }
}

// The document's archive with its container accepted, or why the document
// is refused.
std::variant<DesignArchive, Refusal> open_document(Report& report, std::string_view path) {
  auto file = open_file(path);
  report.file = file_facts(file);
  if (!file) return document_refusal(file.failure());
  auto archive = open_zip(std::move(file).value());
  if (!archive) return document_refusal(archive.failure());
  auto container = read_container(archive.value());
  if (!container) return container_refusal(container.failure());
  const std::string& format = container.value().format;
  if (!known_container(format)) return describe(Reason::unknown_format, {{}, {}, {}, format, {}});
  list_members(report, archive.value().zip());
  report.container = std::move(container.value().format);
  return std::move(archive).value();
}

// --- the model ------------------------------------------------------------------------

// The "name" of entry `index`, which the format leaves to the writer and the
// reader skips; only for the sentence, so any trouble just means no name.
std::optional<std::string> mesh_name(std::span<const std::uint8_t> manifest, std::size_t index) {
  const nlohmann::json doc = nlohmann::json::parse(manifest.begin(), manifest.end(), nullptr,
                                                   /*allow_exceptions=*/false);
  const nlohmann::json* meshes = nullptr;
  if (doc.is_object() && doc.contains("meshes")) meshes = &doc["meshes"];
  if (doc.is_array() && doc.size() >= 2) meshes = &doc[1];
  if (!meshes || !meshes->is_array() || index >= meshes->size()) return std::nullopt;
  const nlohmann::json& entry = (*meshes)[index];
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
    return std::nullopt;
  return entry["name"].get<std::string>();
}

std::string mesh_label(std::span<const std::uint8_t> manifest, std::size_t index) {
  std::string label = "mesh " + grouped(index);
  if (auto name = mesh_name(manifest, index)) label += " (" + printable(*name, 40) + ")";
  return label;
}

// Why the meshes or their assembly were refused.
Refusal model_refusal(const Failure<ModelFault>& failure, const Manifest& manifest,
                      std::span<const std::uint8_t> manifest_bytes) {
  const Scene scene{failure.evidence, kManifestMember, "manifest", manifest.format,
                    mesh_label(manifest_bytes, failure.evidence.mesh)};
  return std::visit([&scene](auto reason) { return describe(reason, scene); }, failure.reason);
}

// How many records of each version: the version is the header's.
void count_versions(ModelFacts& facts, const Manifest& manifest,
                    std::span<const std::uint8_t> stream) {
  for (const Entry& entry : manifest.meshes) {
    auto header = read_mesh_header(stream.subspan(entry.offset, entry.length));
    (header && header->version() == 2 ? facts.v2_records : facts.v1_records) += 1;
  }
}

PartReport<ModelFacts> inspect_model(DesignArchive& archive) {
  auto bytes = read_part(archive, kManifestMember, kManifestLimit);
  if (!bytes) return refused<ModelFacts>(member_refusal(bytes.failure(), kManifestMember));
  auto stream = read_part(archive, kStreamMember, kStreamLimit);
  if (!stream) return refused<ModelFacts>(member_refusal(stream.failure(), kStreamMember));
  auto manifest = read_manifest(bytes.value());
  if (!manifest)
    return refused<ModelFacts>(describe(
        manifest.reason(),
        {{.size = bytes.value().size(), .sized = true}, kManifestMember, "manifest", {}, {}}));
  auto list = decode_meshes(manifest.value(), stream.value());
  if (!list) return refused<ModelFacts>(model_refusal(list.failure(), *manifest, bytes.value()));
  auto model = assemble(list.value());
  if (!model) return refused<ModelFacts>(model_refusal(model.failure(), *manifest, bytes.value()));
  ModelFacts facts{.meshes = list.value().meshes.size(),
                   .triangles = list.value().triangles,
                   .vertices = model.value().vertices.size(),
                   .radius = model.value().radius};
  count_versions(facts, manifest.value(), stream.value());
  return {facts, std::nullopt};
}

// --- the picture ----------------------------------------------------------------------

// Where a PNG whose pixels did not decode stops making sense, from its
// chunks: the verdict is the decoder's, this only says what the bytes show.
std::string undecodable_sentence(std::span<const std::uint8_t> b) {
  auto be32 = [&b](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  };
  const std::string member(kThumbnailMember);
  const std::string lead = member + ": the header is valid but the pixels do not decode";
  bool image_data = false;
  for (std::size_t at = 8; at < b.size();) {
    if (b.size() - at < 12)
      return lead + ": the file ends " + count_of(b.size() - at, "byte", "bytes") +
             " into a chunk header at byte " + grouped(at);
    const std::uint32_t length = be32(at);
    const std::string type = printable(b.subspan(at + 4, 4));
    if (length > b.size() - at - 12)
      return lead + ": the " + type + " chunk at byte " + grouped(at) + " declares " +
             count_of(length, "byte", "bytes") + " but the file ends " +
             count_of(b.size() - at - 12, "byte", "bytes") + " into it";
    image_data = image_data || std::memcmp(&b[at + 4], "IDAT", 4) == 0;
    if (std::memcmp(&b[at + 4], "IEND", 4) == 0)
      return lead + (image_data ? ": its image data (IDAT) is damaged or too short"
                                : ": it has no image data (IDAT)");
    at += 12 + std::size_t{length};
  }
  return lead + ": it ends without an IEND chunk" +
         (image_data ? std::string(", its image data cut short") : ", with no image data (IDAT)");
}

PartReport<PictureFacts> inspect_picture(DesignArchive& archive, const PixelDecoder& decoder) {
  auto bytes = read_part(archive, kThumbnailMember, kThumbnailLimit);
  if (!bytes) return refused<PictureFacts>(member_refusal(bytes.failure(), kThumbnailMember));
  auto header = read_png_header(bytes.value());
  if (!header) return refused<PictureFacts>(member_refusal(header.failure(), kThumbnailMember));
  if (decoder && !decoder(bytes.value()))
    return refused<PictureFacts>({"picture.undecodable", undecodable_sentence(bytes.value())});
  return {
      PictureFacts{header->width, header->height, bytes.value().size(), static_cast<bool>(decoder)},
      std::nullopt};
}

void inspect_into(Report& report, std::string_view path, const PixelDecoder& decoder) {
  auto document = open_document(report, path);
  if (auto* refusal = std::get_if<Refusal>(&document)) {
    report.document = std::move(*refusal);
    report.model.refusal = report.document;
    report.picture.refusal = report.document;
    return;
  }
  DesignArchive& archive = std::get<DesignArchive>(document);
  report.model = inspect_model(archive);
  report.picture = inspect_picture(archive, decoder);
}

}  // namespace
}  // namespace detail

Report inspect(std::string_view path, const PixelDecoder& decoder) noexcept {
  Report report;
  try {
    detail::inspect_into(report, path, decoder);
  } catch (const std::bad_alloc&) {
    // Most likely while describing; the verdict is what matters.
    try {
      Report bare;
      bare.document = Refusal{"archive.out_of_memory", "out of memory while inspecting"};
      bare.model.refusal = bare.document;
      bare.picture.refusal = bare.document;
      return bare;
    } catch (const std::bad_alloc&) {
      return Report{};
    }
  }
  return report;
}

}  // namespace design_preview
