/*
 * Checks the rules that decide whether an extension may use a module or permission, and the
 * helpers that edit the grants behind them. IsPermissionIncluded matches patterns against one
 * permission; IsLoaded and IsGranted combine what a manifest asks for with what the library lists
 * as granted. Append and Remove change those lists and tables, and the last test covers their JSON
 * form. Manifests hold patterns while grants hold exact names, a difference that many of the
 * expectations here rest on.
 */
#include "kuv/records/permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/param_name.h"
#include "util/json.h"

namespace kuv {
namespace {

struct IncludedCase {
  std::vector<std::string> patterns;
  std::string permission;
  bool included;
};

// Gives failing rows a readable form: the patterns in braces, then the expected outcome and the
// permission. An empty list shows as {}.
void PrintTo(const IncludedCase& c, std::ostream* os) {
  *os << "{";
  for (size_t i = 0; i < c.patterns.size(); ++i) {
    *os << (i == 0 ? "" : ", ") << testsupport::QuotedBytes(c.patterns[i]);
  }
  *os << "} " << (c.included ? "include " : "leave out ") << testsupport::QuotedBytes(c.permission);
}

// "<patterns>_For_<permission>", the patterns joined by "_Or_".
std::string NameOf(const testing::TestParamInfo<IncludedCase>& info) {
  // An empty list gets a word of its own so that the name does not start with "_For_". Names must
  // differ between rows, so the same patterns with the same permission cannot be listed twice.
  std::string name = info.param.patterns.empty() ? "NoPatterns" : "";
  for (const std::string& pattern : info.param.patterns) {
    name += (name.empty() ? "" : "_Or_") + testsupport::TestNameOf(pattern);
  }
  return name + "_For_" + testsupport::TestNameOf(info.param.permission);
}

class IsPermissionIncludedTest : public testing::TestWithParam<IncludedCase> {};

TEST_P(IsPermissionIncludedTest, Matches) {
  const IncludedCase& c = GetParam();
  EXPECT_EQ(IsPermissionIncluded(c.patterns, c.permission), c.included);
  // A second time through the cache of compiled patterns gives the same answer.
  EXPECT_EQ(IsPermissionIncluded(c.patterns, c.permission), c.included);
}

// The results follow from a prefix match on a cleaned pattern. In "request.*" the star repeats the
// literal dot zero or more times, so "requests" matches while "reques" is too short. "-!" cleans
// to the empty pattern and covers everything; "[a-z]" loses its brackets and dash and becomes
// "az". "request-read" matches in two ways: cleaned, as a prefix of "requestread.x", and
// uncleaned, by equality with "request-read". A space survives cleaning, which is why "external
// query" covers "external query.x".
INSTANTIATE_TEST_SUITE_P(
    Patterns, IsPermissionIncludedTest,
    testing::Values(
        // "*" and the empty pattern cover everything.
        IncludedCase{{"*"}, "request.read", true}, IncludedCase{{"*"}, "", true},
        IncludedCase{{""}, "external.query", true}, IncludedCase{{"-!"}, "anything", true},
        IncludedCase{{}, "request.read", false},
        // A pattern without "*" is a prefix.
        IncludedCase{{"request"}, "request.read", true},
        IncludedCase{{"request"}, "request.modify", true},
        IncludedCase{{"create"}, "create.persistent", true},
        IncludedCase{{"request.read"}, "request.read", true},
        IncludedCase{{"request.read"}, "request.readonly", true},
        IncludedCase{{"request.read"}, "request", false},
        IncludedCase{{"read"}, "request.read", false},
        // Case matters.
        IncludedCase{{"Request"}, "request.read", false},
        IncludedCase{{"request"}, "Request.read", false},
        // The dot is literal.
        IncludedCase{{"request.read"}, "requestXread", false}, IncludedCase{{"a.b"}, "a.b", true},
        // A trailing ".*" covers the text before the dot, with or without the dot.
        IncludedCase{{"request.*"}, "request.read", true},
        IncludedCase{{"request.*"}, "request", true}, IncludedCase{{"request.*"}, "requests", true},
        IncludedCase{{"request.*"}, "reques", false},
        // A leading "*" lets the rest match anywhere.
        IncludedCase{{"*.read"}, "request.read", true}, IncludedCase{{"*.read"}, "read", false},
        IncludedCase{{"*query"}, "external.query", true},
        IncludedCase{{"*query"}, "external.update", false},
        // "*" repeats the item before it.
        IncludedCase{{"ab*c"}, "ac", true}, IncludedCase{{"ab*c"}, "abbbc", true},
        IncludedCase{{"ab*c"}, "adc", false},
        // Two "*" in a row: only the pattern's own text matches.
        IncludedCase{{"a**"}, "a**", true}, IncludedCase{{"a**"}, "a", false},
        IncludedCase{{"a**"}, "abc", false}, IncludedCase{{"**"}, "x", false},
        IncludedCase{{"**", "x"}, "x.y", true},
        // Dropped characters vanish, but the uncleaned text still matches exactly.
        IncludedCase{{"request-read"}, "requestread.x", true},
        IncludedCase{{"request-read"}, "request-read", true},
        IncludedCase{{"request-read"}, "request-write", false},
        IncludedCase{{"ext_ernal"}, "external.query", true},
        IncludedCase{{"r\xc3\xa9quest"}, "rquest", true},
        IncludedCase{{"(request)+"}, "request", true}, IncludedCase{{"[a-z]"}, "az", true},
        IncludedCase{{"^request$"}, "request.read", true},
        IncludedCase{{"external query"}, "external query.x", true},
        IncludedCase{{"external query"}, "external.query", false},
        // The permission itself is never cleaned.
        IncludedCase{{"request"}, "-request", false},
        // Any matching pattern of the list is enough.
        IncludedCase{{"windows", "tabs.*"}, "tabs.query", true},
        IncludedCase{{"windows", "tabs.*"}, "webviews", false}),
    NameOf);

TEST(ManifestGrantTest, LoadedModulesAndGrantedPermissions) {
  ExtensionManifest manifest;
  manifest.modules["runtime"] = {.optional = false,
                                 .permissions = {"reload"},
                                 .optional_permissions = {},
                                 .module_version = ""};
  // The module itself is optional, yet "extensions" is a required permission inside it; the two
  // settings are independent, and the checks below use both.
  manifest.modules["websessions"] = {.optional = true,
                                     .permissions = {"extensions"},
                                     .optional_permissions = {"request.*"},
                                     .module_version = ""};
  const ToggleLibraryExtensionModules none;
  const ToggleLibraryExtensionModules loaded = {"websessions"};
  // A module that is not optional is loaded without being listed; an optional one needs its id in
  // the list.
  EXPECT_TRUE(IsLoaded(none, manifest, "runtime"));
  EXPECT_FALSE(IsLoaded(none, manifest, "websessions"));
  EXPECT_TRUE(IsLoaded(loaded, manifest, "websessions"));
  // Listing a module the manifest does not ask for loads nothing.
  EXPECT_FALSE(IsLoaded({"tabs"}, manifest, "tabs"));

  // Required permissions need no grant; optional ones need their exact name listed.
  const ToggleLibraryExtensionPermissions by_pattern = {"request.*"};
  const ToggleLibraryExtensionPermissions by_name = {"request.read"};
  EXPECT_TRUE(IsGranted(ToggleLibraryExtensionPermissions{}, manifest, "runtime", "reload"));
  // The grant has the same text as the manifest's optional pattern, but grants are compared as
  // plain names, so "request.*" does not grant "request.read".
  EXPECT_FALSE(IsGranted(by_pattern, manifest, "websessions", "request.read"));
  EXPECT_TRUE(IsGranted(by_name, manifest, "websessions", "request.read"));
  EXPECT_FALSE(IsGranted(by_name, manifest, "websessions", "create.global"));
  // A listed name the manifest does not ask for is not granted.
  EXPECT_FALSE(IsGranted({"create.global"}, manifest, "websessions", "create.global"));

  ToggleLibraryExtensionPermissionsAllModules table = {{"websessions", {"request.read"}}};
  EXPECT_TRUE(IsGranted(table, manifest, "websessions", "request.read"));
  EXPECT_FALSE(IsGranted(table, manifest, "websessions", "request.modify"));
  // "extensions" is a required permission, so it needs no row in the table.
  EXPECT_TRUE(IsGranted(ToggleLibraryExtensionPermissionsAllModules{}, manifest, "websessions",
                        "extensions"));
  // A grant counts only under its own module: the row for "runtime" gives "websessions" nothing.
  EXPECT_FALSE(IsGranted(ToggleLibraryExtensionPermissionsAllModules{{"runtime", {"request.read"}}},
                         manifest, "websessions", "request.read"));
}

// Names are looked up with their case, so "Always" is not found. "always" is granted even with an
// empty list, "revokable" only when listed, and a name that the manifest does not declare stays
// refused although it is listed.
TEST(ManifestGrantTest, ModuleWideGrantsOnlyMatterForRevokablePermissions) {
  ModuleManifest module;
  module.permissions["always"] = {.description = "", .revokable = false};
  module.permissions["revokable"] = {.description = "", .revokable = true};
  EXPECT_TRUE(module.HasPermission("always"));
  EXPECT_FALSE(module.HasPermission("Always"));
  EXPECT_TRUE(module.IsPermissionRequired("always"));
  EXPECT_FALSE(module.IsPermissionRequired("revokable"));
  EXPECT_TRUE(module.IsPermissionRevokable("revokable"));
  EXPECT_FALSE(module.IsPermissionRevokable("undeclared"));

  EXPECT_TRUE(IsGranted(ToggleLibraryModulePermissions{}, module, "always"));
  EXPECT_FALSE(IsGranted(ToggleLibraryModulePermissions{}, module, "revokable"));
  EXPECT_TRUE(IsGranted(ToggleLibraryModulePermissions{"revokable"}, module, "revokable"));
  EXPECT_FALSE(IsGranted(ToggleLibraryModulePermissions{"undeclared"}, module, "undeclared"));
}

TEST(GrantTableTest, AppendAndRemoveKeepTheTableTidy) {
  std::optional<ToggleLibraryExtensionPermissionsAllModules> grants;
  // Removing from an absent table must leave it absent, not create an empty one; only Append
  // creates it.
  Remove(grants, "tabs", "external.query");
  EXPECT_FALSE(grants.has_value());

  Append(grants, "tabs", "external.query");
  // The second identical Append changes nothing, so the list below holds the name once.
  Append(grants, "tabs", "external.query");
  Append(grants, "tabs", "external.remove");
  Append(grants, "windows", "external.query");
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(*grants,
            (ToggleLibraryExtensionPermissionsAllModules{
                {"tabs", {"external.query", "external.remove"}}, {"windows", {"external.query"}}}));

  Remove(*grants, "tabs", "external.query");
  Remove(*grants, "tabs", "not.granted");
  // A lookup for an unknown module must not add an empty row, as operator[] on a map would; the
  // comparison below would show it.
  Remove(*grants, "webviews", "external.query");
  // Removing the only permission of a module removes the module.
  Remove(*grants, "windows", "external.query");
  EXPECT_EQ(*grants, (ToggleLibraryExtensionPermissionsAllModules{{"tabs", {"external.remove"}}}));
}

// Append never adds a value that is present, but a list may start out with duplicates. Remove then
// takes one per call: {"a", "b", "a"} without "a" is {"b", "a"}. Case counts, so "x" and "X" are
// two values.
TEST(GrantListTest, AppendSkipsPresentValuesAndRemoveDropsTheFirst) {
  using List = std::vector<std::string>;
  EXPECT_EQ(ToggleLibraryExtensionModulesAppend({"a", "b"}, "c"), (List{"a", "b", "c"}));
  EXPECT_EQ(ToggleLibraryExtensionModulesAppend({"a", "b"}, "a"), (List{"a", "b"}));
  EXPECT_EQ(ToggleLibraryExtensionModulesRemove({"a", "b", "a"}, "a"), (List{"b", "a"}));
  EXPECT_EQ(ToggleLibraryExtensionModulesRemove({"a"}, "z"), (List{"a"}));
  EXPECT_EQ(ToggleLibraryExtensionPermissionsAppend({}, "x"), (List{"x"}));
  EXPECT_EQ(ToggleLibraryExtensionPermissionsRemove({"x", "y", "x"}, "x"), (List{"y", "x"}));
  EXPECT_EQ(ToggleLibraryModulePermissionsAppend({"x"}, "X"), (List{"x", "X"}));
  EXPECT_EQ(ToggleLibraryModulePermissionsRemove({"x", "y"}, "y"), (List{"x"}));
}

// Modules are written in sorted order, but the permissions of each keep their own: "b" stays
// before "a". An empty list is written as [], not omitted.
TEST(GrantTableTest, JsonFormKeepsSortedKeysAndEmptyLists) {
  const ToggleLibraryExtensionPermissionsAllModules grants = {{"windows", {"b", "a"}},
                                                              {"tabs", {}}};
  util::Result<std::string> json = util::EncodeJSON(ToJSON(grants));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"tabs":[],"windows":["b","a"]})");

  util::Result<util::JsonValue> value = util::ParseJSON(R"({"TABS":["x"],"w":null})");
  ASSERT_TRUE(value.ok());
  ToggleLibraryExtensionPermissionsAllModules decoded;
  // False means that decoding succeeded. The null under "w" becomes an empty list, so the module
  // keeps its row.
  ASSERT_FALSE(FromJSON(*value, &decoded));
  // Module ids are table keys: taken exactly as written.
  EXPECT_EQ(decoded, (ToggleLibraryExtensionPermissionsAllModules{{"TABS", {"x"}}, {"w", {}}}));

  util::Result<util::JsonValue> wrong = util::ParseJSON(R"({"tabs":"x"})");
  ASSERT_TRUE(wrong.ok());
  EXPECT_TRUE(FromJSON(*wrong, &decoded));
}

}  // namespace
}  // namespace kuv
