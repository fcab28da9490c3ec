/*
 * Loads, edits and saves the library, the list of installed extensions and modules with their
 * state and what the user granted. ReadLibraryManifest parses the file with a shape built from the
 * records' own shapes, then FromJSON decodes each entry through the helpers below. The Set and
 * Remove methods change only the record in memory; WriteLibraryManifest has to be called for a
 * change to reach the disk. Lists that may be absent are kept apart from empty ones in both
 * directions.
 */
#include "kuv/records/library_manifest.h"

#include <algorithm>
#include <utility>

#include "kuv/records/json_fields.h"
#include "util/file.h"
#include "util/path.h"

namespace kuv {

namespace jf = json_fields;

namespace {

// The mode every settings file of the data folder is written with.
constexpr mode_t kLibraryFileMode = 0755;

// "modules" and "permissions" are written as null when unset, not left out. DecodeExtensionEntry
// leaves them unset on null, so unset and empty stay different after a save and a load.
util::JsonValue ExtensionEntryToJSON(const LibraryManifestExtension& entry) {
  return util::JsonValue(util::JsonValue::Object{
      {"state", ToJSON(entry.state)},
      {"manifest", ToJSON(entry.manifest)},
      {"modules", jf::OptionalList(entry.modules)},
      {"permissions", entry.permissions ? ToJSON(*entry.permissions) : util::JsonValue()},
  });
}

util::JsonValue ModuleEntryToJSON(const LibraryManifestModule& entry) {
  return util::JsonValue(util::JsonValue::Object{
      {"state", ToJSON(entry.state)},
      {"permissions", jf::OptionalList(entry.permissions)},
  });
}

util::Error DecodeExtensionEntry(const util::JsonValue& value, LibraryManifestExtension* entry) {
  util::JsonObjectReader reader(value);
  reader.ReadWith("state", &entry->state, [](const util::JsonValue& member, ExtensionState* out) {
    return FromJSON(member, out);
  });
  // Only decoded, without the version and name checks of UnmarshalExtensionManifest, so one entry
  // with an incomplete manifest does not make the whole library fail to load.
  reader.ReadWith(
      "manifest", &entry->manifest,
      [](const util::JsonValue& member, ExtensionManifest* out) { return FromJSON(member, out); });
  reader.ReadWith("modules", &entry->modules, jf::DecodeOptionalStringList);
  reader.ReadWith(
      "permissions", &entry->permissions,
      [](const util::JsonValue& member,
         std::optional<ToggleLibraryExtensionPermissionsAllModules>* out) -> util::Error {
        if (member.is_null()) return {};
        // FromJSON needs a plain record, not an optional. The local one also keeps the entry's
        // grants unset when decoding fails halfway.
        ToggleLibraryExtensionPermissionsAllModules grants;
        if (util::Error err = FromJSON(member, &grants)) return err;
        *out = std::move(grants);
        return {};
      });
  return reader.error();
}

util::Error DecodeModuleEntry(const util::JsonValue& value, LibraryManifestModule* entry) {
  util::JsonObjectReader reader(value);
  reader.ReadWith("state", &entry->state, [](const util::JsonValue& member, ModuleState* out) {
    return FromJSON(member, out);
  });
  reader.ReadWith("permissions", &entry->permissions, jf::DecodeOptionalStringList);
  return reader.error();
}

// Entries of a hand-edited file may be null; they carry nothing to keep and would
// otherwise become an extension or module without an id.
template <typename T, typename Decoder>
util::Error DecodeEntries(const util::JsonValue& value, std::vector<T>* out, Decoder decode) {
  // Null leaves the caller's list as it was; any other kind that is not an array is an error, and
  // it must be caught before AsArray is used.
  if (value.is_null()) return {};
  if (!value.is_array()) return util::JsonTypeError(value, "array");
  // Collected apart from `out`, so a bad entry leaves the caller's list unchanged rather than cut
  // short.
  std::vector<T> entries;
  for (const util::JsonValue& item : value.AsArray()) {
    // `[null, {...}]` therefore gives one entry, not two. Skipping has to happen before decoding,
    // since the decoders would accept null and leave a default entry.
    if (item.is_null()) continue;
    T entry;
    if (util::Error err = decode(item, &entry)) return err;
    entries.push_back(std::move(entry));
  }
  *out = std::move(entries);
  return {};
}

// Both entry lists are keyed by their state's id: an entry keeps its position when it
// is replaced, so the file's order stays the order of installation.
template <typename Entry>
void SetByStateID(std::vector<Entry>& entries, Entry entry) {
  // With ids a, b, c in the list, setting b again overwrites the second place and the order stays
  // a, b, c; setting d finds no match and appends it.
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& existing) {
    return existing.state.id == entry.state.id;
  });
  if (it != entries.end()) {
    *it = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
}

// Erases at most one entry, the first with this id, and keeps the order of the rest. An unknown id
// changes nothing, so removing twice does no harm.
template <typename Entry>
void RemoveByStateID(std::vector<Entry>& entries, std::string_view id) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& existing) { return existing.state.id == id; });
  if (it != entries.end()) entries.erase(it);
}

}  // namespace

// The entry is taken whole: on a match the old state, manifest and grants are all replaced, not
// merged. To change one field, start from a copy of the current entry.
void LibraryManifest::SetExtension(LibraryManifestExtension entry) {
  SetByStateID(extensions, std::move(entry));
}

void LibraryManifest::RemoveExtension(std::string_view id) { RemoveByStateID(extensions, id); }

void LibraryManifest::SetModule(LibraryManifestModule entry) {
  SetByStateID(modules, std::move(entry));
}

void LibraryManifest::RemoveModule(std::string_view id) { RemoveByStateID(modules, id); }

// Sets the version at once, because a file saved without it would be refused on the next read.
LibraryManifest NewLibraryManifest() {
  LibraryManifest library;
  library.manifest_version = kLibraryManifestVersion;
  return library;
}

util::JsonValue ToJSON(const LibraryManifest& library) {
  util::JsonValue::Object object;
  object.emplace_back("manifest_version", library.manifest_version);
  // An empty list is left out altogether; reading such a file leaves the list of a fresh library
  // empty, which comes to the same.
  if (!library.extensions.empty()) {
    object.emplace_back("extensions", jf::EncodeList(library.extensions, ExtensionEntryToJSON));
  }
  if (!library.modules.empty()) {
    object.emplace_back("modules", jf::EncodeList(library.modules, ModuleEntryToJSON));
  }
  return util::JsonValue(std::move(object));
}

// Does not compare "manifest_version"; that check belongs to DecodeManifestDocument, which calls
// this function first.
util::Error FromJSON(const util::JsonValue& value, LibraryManifest* library) {
  util::JsonObjectReader reader(value);
  reader.Read("manifest_version", &library->manifest_version);
  reader.ReadWith("extensions", &library->extensions,
                  [](const util::JsonValue& member, std::vector<LibraryManifestExtension>* out) {
                    return DecodeEntries(member, out, DecodeExtensionEntry);
                  });
  reader.ReadWith("modules", &library->modules,
                  [](const util::JsonValue& member, std::vector<LibraryManifestModule>* out) {
                    return DecodeEntries(member, out, DecodeModuleEntry);
                  });
  return reader.error();
}

// Combines the shapes of the nested records, so a field added to one of them is picked up here
// without a change. Only members of the entries themselves have to be kept in step with the
// decoders above.
const util::JsonShape& JsonShapeOf(const LibraryManifest*) {
  using util::JsonShape;
  static const JsonShape shape = [] {
    const JsonShape text_list = JsonShape::List(JsonShape::String());
    const JsonShape extension = JsonShape::Record(
        {{"state", JsonShapeOf(static_cast<const ExtensionState*>(nullptr))},
         {"manifest", JsonShapeOf(static_cast<const ExtensionManifest*>(nullptr))},
         {"modules", text_list},
         {"permissions", JsonShape::Map(text_list)}});
    const JsonShape module =
        JsonShape::Record({{"state", JsonShapeOf(static_cast<const ModuleState*>(nullptr))},
                           {"permissions", text_list}});
    return JsonShape::Record({{"manifest_version", JsonShape::String()},
                              {"extensions", JsonShape::List(extension)},
                              {"modules", JsonShape::List(module)}});
  }();
  return shape;
}

util::Result<LibraryManifest> ReadLibraryManifest(std::string_view directory) {
  const std::string path = util::JoinPath(directory, kLibraryManifestFile);
  util::Result<std::string> data = util::ReadFile(path);
  if (!data.ok()) {
    // A data folder without the file counts as an empty library. Other failures are returned as
    // errors, because a caller that took them for an empty library could save it over the
    // installed entries.
    if (util::IsNotExist(data.error())) return NewLibraryManifest();
    return util::Wrap(data.error(), "failed to read file");
  }
  LibraryManifest library;
  if (util::Error err = jf::DecodeManifestDocument(*data, kLibraryManifestVersion, &library)) {
    return err;
  }
  return library;
}

util::Error WriteLibraryManifest(const LibraryManifest& library, std::string_view directory) {
  // The whole text is encoded before the file is touched, so a failure to encode leaves the saved
  // library as it was.
  util::Result<std::string> data = util::EncodeJSONIndent(ToJSON(library));
  if (!data.ok()) return util::Wrap(data.error(), "failed to marshal");
  const std::string path = util::JoinPath(directory, kLibraryManifestFile);
  if (util::Error err = util::WriteFileAtomic(path, *data, kLibraryFileMode)) {
    return util::Wrap(err, "failed to save library manifest");
  }
  return {};
}

}  // namespace kuv
