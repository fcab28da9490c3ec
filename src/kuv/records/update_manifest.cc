/*
 * Turns parsed update manifest JSON into records, and single updates back into JSON. JsonShapeOf
 * leaves each entry's "updates" as raw text at parse time; FromJSON then decodes the entries, and
 * DecodeVersions works through that text one version at a time with the shapes from RecordShapes.
 * Extension entries pass through the caller's `keep`, which limits how many versions are held,
 * while module entries hold them all.
 */
#include "kuv/records/update_manifest.h"

#include <cstddef>
#include <functional>
#include <utility>

#include "kuv/records/json_fields.h"

namespace kuv {

namespace jf = json_fields;

namespace {

util::Error DecodeDownload(const util::JsonValue& value, UpdateManifestDownload* download) {
  util::JsonObjectReader reader(value);
  reader.Read("platform", &download->platform);
  reader.Read("download_url", &download->download_url);
  return reader.error();
}

util::Error DecodeDownloads(const util::JsonValue& value,
                            std::vector<UpdateManifestDownload>* downloads) {
  return jf::DecodeList(value, downloads, DecodeDownload);
}

// The shapes of the records the decoders below read.
struct Shapes {
  util::JsonShape extension_version;
  util::JsonShape module_version;
};

// Built once, on the first call, and shared by the entries decoded afterwards; the initialization
// of a local static is thread-safe.
const Shapes& RecordShapes() {
  using util::JsonShape;
  static const Shapes shapes = [] {
    const JsonShape text = JsonShape::String();
    const JsonShape downloads =
        JsonShape::List(JsonShape::Record({{"platform", text}, {"download_url", text}}));
    // The names here must cover what DecodeExtensionVersion and DecodeModuleVersion read: a member
    // missing from its shape is skipped while scanning and never reaches the decoder.
    return Shapes{
        JsonShape::Record({{"version", text}, {"version_name", text}, {"downloads", downloads}}),
        JsonShape::Record({{"version", text}, {"downloads", downloads}})};
  }();
  return shapes;
}

// A list of versions, kept as its text in the document, read one item at a time: each is
// decoded (and so checked) in turn, and only the first `keep` are held.
template <typename T, typename Decoder>
util::Error DecodeVersions(const util::JsonValue& value, const util::JsonShape& item_shape,
                           size_t keep, std::vector<T>* out, Decoder decode) {
  // A null list leaves *out as it was.
  if (value.is_null()) return {};
  // Gathered apart, so that *out stays unchanged when a later item fails.
  std::vector<T> items;
  // The callback can only say whether to go on, so a decoder's error is carried out in `failed`,
  // which is looked at after the scan's own error.
  util::Error failed;
  const util::Error err = util::ForEachJsonItem(
      value, item_shape, [&items, &failed, &decode, keep](const util::JsonValue& item) {
        T decoded{};
        failed = decode(item, &decoded);
        if (failed) return false;
        // With keep = 1 and three versions, the first is held as 0 < 1, and the other two are
        // decoded and dropped; an error in the third still fails the list.
        if (items.size() < keep) items.push_back(std::move(decoded));
        return true;
      });
  if (err) return err;
  if (failed) return failed;
  *out = std::move(items);
  return {};
}

util::Error DecodeExtensionVersion(const util::JsonValue& value, UpdateManifestExtension* update) {
  util::JsonObjectReader reader(value);
  reader.Read("version", &update->version);
  reader.Read("version_name", &update->version_name);
  reader.ReadWith("downloads", &update->downloads, DecodeDownloads);
  return reader.error();
}

util::Error DecodeModuleVersion(const util::JsonValue& value, UpdateManifestModule* update) {
  util::JsonObjectReader reader(value);
  reader.Read("version", &update->version);
  reader.ReadWith("downloads", &update->downloads, DecodeDownloads);
  return reader.error();
}

util::Error DecodeExtensionEntry(const util::JsonValue& value, UpdateManifestExtensions* entry,
                                 size_t index, size_t entries, const UpdatesToKeep& keep) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &entry->id);
  reader.Read("count", &entry->count);
  // The id is read first because `keep` is asked with it, wherever it stands in the document.
  // `keep` is asked even when reading the id failed, as the reader's error is looked at only at
  // the end. Without `keep`, SIZE_MAX sets no limit.
  const size_t kept = keep ? keep(entry->id, index, entries) : SIZE_MAX;
  reader.ReadWith("updates", &entry->updates,
                  [kept](const util::JsonValue& member, std::vector<UpdateManifestExtension>* out) {
                    return DecodeVersions(member, RecordShapes().extension_version, kept, out,
                                          DecodeExtensionVersion);
                  });
  return reader.error();
}

util::Error DecodeExtensionEntries(const util::JsonValue& value,
                                   std::vector<UpdateManifestExtensions>* out,
                                   const UpdatesToKeep& keep) {
  if (value.is_null()) return {};
  // Counted beforehand because `keep` gets the total with the very first entry: for three entries
  // it sees index and total as (0, 3), (1, 3) and (2, 3).
  const size_t entries = util::CountJsonItems(value);
  size_t index = 0;
  return jf::DecodeList(
      value, out,
      [&](const util::JsonValue& item, UpdateManifestExtensions* decoded) {
        return DecodeExtensionEntry(item, decoded, index++, entries, keep);
      },
      entries);
}

util::Error DecodeModuleEntry(const util::JsonValue& value, UpdateManifestModules* entry) {
  util::JsonObjectReader reader(value);
  reader.Read("id", &entry->id);
  reader.Read("count", &entry->count);
  reader.ReadWith("updates", &entry->updates,
                  [](const util::JsonValue& member, std::vector<UpdateManifestModule>* out) {
                    return DecodeVersions(member, RecordShapes().module_version, SIZE_MAX, out,
                                          DecodeModuleVersion);
                  });
  return reader.error();
}

// An empty version is still written, while version_name goes through AddNonEmpty.
util::JsonValue UpdateToJSON(const std::string& version, const std::string& version_name) {
  util::JsonValue::Object object;
  object.emplace_back("version", version);
  jf::AddNonEmpty(object, "version_name", version_name);
  return util::JsonValue(std::move(object));
}

}  // namespace

// The pointer only selects the overload and is never read, so null will do.
const util::JsonShape& JsonShapeOf(const UpdateManifest*) {
  using util::JsonShape;
  static const JsonShape shape = [] {
    const JsonShape text = JsonShape::String();
    // A list of versions stays text until it is decoded item by item: a tree of a long
    // list costs many times its size.
    const JsonShape entries = JsonShape::List(JsonShape::Record(
        {{"id", text}, {"count", JsonShape::Number()}, {"updates", JsonShape::Raw()}}));
    // One entry shape serves both lists, since extension and module entries differ only inside
    // "updates", which is raw here.
    return JsonShape::Record(
        {{"manifest_version", text}, {"extensions", entries}, {"modules", entries}});
  }();
  return shape;
}

// Members are written straight into *manifest, so it may be partly filled when an error comes
// back.
util::Error FromJSON(const util::JsonValue& value, UpdateManifest* manifest,
                     const UpdatesToKeep& keep) {
  util::JsonObjectReader reader(value);
  reader.Read("manifest_version", &manifest->manifest_version);
  reader.ReadWith(
      "extensions", &manifest->extensions,
      [&keep](const util::JsonValue& member, std::vector<UpdateManifestExtensions>* out) {
        return DecodeExtensionEntries(member, out, keep);
      });
  reader.ReadWith("modules", &manifest->modules,
                  [](const util::JsonValue& member, std::vector<UpdateManifestModules>* out) {
                    return jf::DecodeList(member, out, DecodeModuleEntry);
                  });
  return reader.error();
}

util::JsonValue ToJSON(const ExtensionUpdate& update) {
  return UpdateToJSON(update.version, update.version_name);
}

util::JsonValue ToJSON(const ModuleUpdate& update) {
  return UpdateToJSON(update.version, update.version_name);
}

}  // namespace kuv
