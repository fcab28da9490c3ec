/*
 * Decides whether permission patterns cover a permission and whether grant records allow one, and
 * edits and decodes those records. Pattern tests go through one process-wide cache of compiled
 * patterns, shared by all threads. Grant tests ask the manifest first and the saved list second,
 * so a list can't grant what the manifest doesn't declare. Grants from a request take another
 * path: FromJSON checks them but keeps them as text, and ForEachGrant or ToGrantTable later
 * decodes them one module at a time.
 */
#include "kuv/records/permissions.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kuv/records/json_fields.h"
#include "util/json_members.h"
#include "util/json_shape.h"

namespace kuv {

namespace {

// Any other character is dropped from a pattern, so "a-b" is matched as "ab". That leaves "." and
// "*" as the only characters with a meaning in an expression, and "." is escaped when the
// expression is built. Adding a character here means checking whether it needs escaping too.
bool IsKeptPatternChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '*';
}

// A pattern made ready for matching. Without "*" its expression is a plain prefix, and a
// prefix test gives the same answer as the expression without running it.
class CompiledPattern {
 public:
  explicit CompiledPattern(std::string_view pattern) {
    for (const char c : pattern) {
      if (IsKeptPatternChar(c)) cleaned_ += c;
    }
    // Leaving re_ null is how Matches knows to use the prefix test.
    if (cleaned_.find('*') == std::string::npos) return;
    // Anchored at the start only, so that the expression matches any permission that
    // begins with it; "." stands for itself.
    std::string expression = "^";
    // The pattern "ab.*" becomes the expression ^ab\.* and so matches "ab", "ab..c" and also
    // "abc", since the star repeats the dot and may repeat it zero times.
    for (const char c : cleaned_) {
      if (c == '.') expression += '\\';
      expression += c;
    }
    // RE2::Quiet keeps RE2 from logging an expression it can't compile; the failure shows in ok()
    // instead.
    re_ = std::make_unique<const RE2>(expression, RE2::Quiet);
  }

  bool Matches(std::string_view permission) const {
    if (re_ == nullptr) return permission.starts_with(cleaned_);
    // PartialMatch lets the permission go on after the match, and the "^" ties the match to the
    // start. A pattern that did not compile matches nothing.
    return re_->ok() && RE2::PartialMatch(permission, *re_);
  }

 private:
  std::string cleaned_;
  std::unique_ptr<const RE2> re_;
};

// Compiled patterns by their text. Manifests repeat the same few patterns on every view
// and every permission check, and compiling dominates a match. Invalid patterns ("**")
// are kept too, so they are refused without another compile.
class PatternCache {
 public:
  // A hit needs only the shared lock, so readers don't block each other. The result is a shared
  // pointer because another thread may clear the cache while the caller is still matching.
  std::shared_ptr<const CompiledPattern> Get(std::string_view pattern) {
    {
      std::shared_lock lock(mu_);
      const auto it = compiled_.find(pattern);
      if (it != compiled_.end()) return it->second;
    }
    // Compiled with no lock held, so a slow compile holds up nobody. Two threads may compile the
    // same text at once; emplace then keeps the first entry, and the second thread returns its own
    // equal copy.
    auto compiled = std::make_shared<const CompiledPattern>(pattern);
    std::unique_lock lock(mu_);
    // Patterns come from manifests on disk; the bound keeps a hand-made file with endless
    // distinct patterns from growing the cache without limit.
    if (compiled_.size() >= kMaxEntries) compiled_.clear();
    compiled_.emplace(std::string(pattern), compiled);
    return compiled;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::shared_mutex mu_;
  util::StringMap<std::shared_ptr<const CompiledPattern>> compiled_;
};

PatternCache& Patterns() {
  static PatternCache cache;
  return cache;
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<std::string> AppendUnique(std::vector<std::string> list, std::string_view value) {
  if (!Contains(list, value)) list.emplace_back(value);
  return list;
}

std::vector<std::string> RemoveFirst(std::vector<std::string> list, std::string_view value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) list.erase(it);
  return list;
}

}  // namespace

bool IsPermissionIncluded(const std::vector<std::string>& patterns, std::string_view permission) {
  for (const std::string& pattern : patterns) {
    // Plain text equality comes first, which spares these cases the cache and its lock. It is also
    // the only way a pattern such as "**" can match, as its expression does not compile.
    if (pattern == "*" || pattern == permission) return true;
    if (Patterns().Get(pattern)->Matches(permission)) return true;
  }
  return false;
}

bool IsLoaded(const ToggleLibraryExtensionModules& modules, const ExtensionManifest& manifest,
              std::string_view module_id) {
  const ExtensionManifestModule* module = manifest.FindModule(module_id);
  // A listed id the manifest doesn't ask for is not loaded, so an entry left over from an earlier
  // manifest has no effect.
  return module != nullptr && (!module->optional || Contains(modules, module_id));
}

bool IsGranted(const ToggleLibraryExtensionPermissions& grants, const ExtensionManifest& manifest,
               std::string_view module_id, std::string_view permission) {
  // The list counts only for a permission the manifest holds as optional; a listed name the
  // manifest lacks stays ungranted.
  return manifest.IsPermissionRequired(module_id, permission) ||
         (manifest.IsPermissionOptional(module_id, permission) && Contains(grants, permission));
}

bool IsGranted(const ToggleLibraryExtensionPermissionsAllModules& grants,
               const ExtensionManifest& manifest, std::string_view module_id,
               std::string_view permission) {
  // Required permissions are settled before the table is looked at, so they hold even for a module
  // without an entry in it.
  if (manifest.IsPermissionRequired(module_id, permission)) return true;
  if (!manifest.IsPermissionOptional(module_id, permission)) return false;
  const auto it = grants.find(module_id);
  return it != grants.end() && Contains(it->second, permission);
}

bool IsGranted(const ToggleLibraryModulePermissions& grants, const ModuleManifest& manifest,
               std::string_view permission) {
  return manifest.IsPermissionRequired(permission) ||
         (manifest.IsPermissionRevokable(permission) && Contains(grants, permission));
}

void Append(ToggleLibraryExtensionPermissionsAllModules& grants, std::string_view module_id,
            std::string_view permission) {
  // Looked up by view first, so a key string is built only for a module that is new to the table.
  auto it = grants.find(module_id);
  if (it == grants.end())
    it = grants.emplace(std::string(module_id), std::vector<std::string>{}).first;
  if (!Contains(it->second, permission)) it->second.emplace_back(permission);
}

void Append(std::optional<ToggleLibraryExtensionPermissionsAllModules>& grants,
            std::string_view module_id, std::string_view permission) {
  if (!grants) grants.emplace();
  Append(*grants, module_id, permission);
}

void Remove(ToggleLibraryExtensionPermissionsAllModules& grants, std::string_view module_id,
            std::string_view permission) {
  const auto it = grants.find(module_id);
  if (it == grants.end()) return;
  // The list is moved out, edited and put back, which avoids copying it. For {"m": ["a", "b"]},
  // removing "a" leaves {"m": ["b"]}, and removing "b" as well drops the key "m".
  it->second = RemoveFirst(std::move(it->second), permission);
  if (it->second.empty()) grants.erase(it);
}

void Remove(std::optional<ToggleLibraryExtensionPermissionsAllModules>& grants,
            std::string_view module_id, std::string_view permission) {
  // An absent table stays absent. Removing the last grant leaves a present but empty table, which
  // the library writes as {} and not as null.
  if (grants) Remove(*grants, module_id, permission);
}

ToggleLibraryExtensionModules ToggleLibraryExtensionModulesAppend(
    ToggleLibraryExtensionModules list, std::string_view module_id) {
  // The list arrives by value and is moved through, so the caller's own list changes only if the
  // caller moves it in.
  return AppendUnique(std::move(list), module_id);
}

ToggleLibraryExtensionModules ToggleLibraryExtensionModulesRemove(
    ToggleLibraryExtensionModules list, std::string_view module_id) {
  return RemoveFirst(std::move(list), module_id);
}

ToggleLibraryExtensionPermissions ToggleLibraryExtensionPermissionsAppend(
    ToggleLibraryExtensionPermissions list, std::string_view permission) {
  return AppendUnique(std::move(list), permission);
}

ToggleLibraryExtensionPermissions ToggleLibraryExtensionPermissionsRemove(
    ToggleLibraryExtensionPermissions list, std::string_view permission) {
  return RemoveFirst(std::move(list), permission);
}

ToggleLibraryModulePermissions ToggleLibraryModulePermissionsAppend(
    ToggleLibraryModulePermissions list, std::string_view permission) {
  return AppendUnique(std::move(list), permission);
}

ToggleLibraryModulePermissions ToggleLibraryModulePermissionsRemove(
    ToggleLibraryModulePermissions list, std::string_view permission) {
  return RemoveFirst(std::move(list), permission);
}

util::JsonValue ToJSON(const ToggleLibraryExtensionPermissionsAllModules& grants) {
  return json_fields::EncodeMap(
      grants, [](const ToggleLibraryExtensionPermissions& list) { return util::JsonValue(list); });
}

util::Error FromJSON(const util::JsonValue& value,
                     ToggleLibraryExtensionPermissionsAllModules* grants) {
  return json_fields::DecodeMap(value, grants, json_fields::DecodeStringList);
}

namespace {

// One module's list from the grants' text; null reads as an empty list.
util::Error DecodeGrantList(const util::JsonObjectText& grants, uint32_t offset,
                            util::StringList* permissions) {
  // Parses just the value at this offset, so no more than one module's list is held as JSON nodes
  // at a time.
  const util::Result<util::JsonValue> value =
      util::ParseJSON(util::JsonMemberValue(grants.text(), offset),
                      util::JsonShape::List(util::JsonShape::String()));
  if (!value.ok()) return value.error();
  return util::DecodeJSON(*value, permissions);
}

}  // namespace

util::Error FromJSON(const util::JsonValue& value, std::optional<util::JsonObjectText>* grants) {
  if (value.is_null()) return {};
  // Decoded into a local and moved to the target only after every member has passed, so an error
  // leaves `grants` as it was.
  util::JsonObjectText decoded;
  if (util::Error err = util::DecodeJSON(value, &decoded)) return err;
  if (!decoded.empty()) {
    // Every member is checked in arrival order, as the table's decoder reads them.
    if (util::Error err = util::ForEachJsonMember(decoded.text(), [&decoded](uint32_t offset) {
          // The list is thrown away; only the error matters here.
          util::StringList permissions;
          return DecodeGrantList(decoded, offset, &permissions);
        })) {
      return err;
    }
  }
  *grants = std::move(decoded);
  return {};
}

util::Error ForEachGrant(
    const util::JsonObjectText& grants, const std::vector<uint32_t>& order,
    const std::function<util::Error(std::string module_id, const util::StringList& permissions)>&
        each) {
  // The offsets point into the text of these same grants, so an order taken from another text must
  // not be passed.
  for (const uint32_t offset : order) {
    util::StringList permissions;
    if (util::Error err = DecodeGrantList(grants, offset, &permissions)) return err;
    if (util::Error err = each(util::JsonMemberKey(grants.text(), offset), permissions)) return err;
  }
  return {};
}

ToggleLibraryExtensionPermissionsAllModules ToGrantTable(const util::JsonObjectText& grants) {
  ToggleLibraryExtensionPermissionsAllModules table;
  const util::Result<std::vector<uint32_t>> order = grants.MembersInKeyOrder();
  // Errors have no way out of this function: text whose members can't be ordered gives an empty
  // table. Callers therefore run the checking FromJSON first.
  if (!order.ok()) return table;
  (void)ForEachGrant(
      grants, *order, [&table](std::string module_id, const util::StringList& permissions) {
        // Each id comes up once, as the order has already settled duplicates, so this assignment
        // doesn't overwrite an earlier list.
        table[std::move(module_id)] =
            ToggleLibraryExtensionPermissions(permissions.begin(), permissions.end());
        return util::Error();
      });
  return table;
}

}  // namespace kuv
