/*
 * Checks how an extension manifest is decoded, validated, written back as JSON and asked about
 * permissions. A table of documents goes through UnmarshalExtensionManifest and pins the error
 * texts, and with them the order in which fields are checked. Later tests build a manifest in
 * memory, or put a manifest.json into a temporary folder and load it with ReadExtensionManifest,
 * which must report the same validation errors besides its own file errors.
 */
#include "kuv/records/extension_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"
#include "util/json.h"

namespace kuv {
namespace {

// One row of the validation table. The name ends up in the generated test's name, where GoogleTest
// accepts only letters, digits and underscores and refuses duplicates, so a new row needs a fresh
// name without spaces.
struct ValidationCase {
  std::string name;
  std::string json;
  // Empty: the manifest is valid. Otherwise the whole error text, or its start when
  // `prefix_only` is set (decoder texts belong to the JSON reader).
  std::string error;
  bool prefix_only = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValidationCase; without it a failing row is shown as raw bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, ChecksInOrder) {
  const ValidationCase& c = GetParam();
  util::Result<ExtensionManifest> manifest = UnmarshalExtensionManifest(c.json);
  if (c.error.empty()) {
    ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
    return;
  }
  ASSERT_FALSE(manifest.ok());
  if (c.prefix_only) {
    EXPECT_TRUE(manifest.error().Message().starts_with(c.error)) << manifest.error().Message();
    // "invalid json: " alone is 14 characters, so a longer message proves that the decoder's own
    // cause follows the prefix.
    EXPECT_GT(manifest.error().Message().size(), c.error.size());
  } else {
    EXPECT_EQ(manifest.error().Message(), c.error);
  }
}

// Rows with more than one fault show which check wins: {"manifest_version":"kuv-v1"} lacks both
// version and name, yet only the version is reported. A null document decodes to an empty manifest
// and then fails validation, while [1] already fails in the decoder. Values are not converted: the
// number 1 is no text and "yes" is no flag.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ValidationTest,
    testing::Values(
        ValidationCase{"Minimal", R"({"manifest_version":"kuv-v1","version":"1","name":"A"})", ""},
        ValidationCase{"KeysInOtherCase",
                       R"({"MANIFEST_VERSION":"kuv-v1","Version":"1","nAmE":"A"})", ""},
        ValidationCase{"UnknownKeysIgnored",
                       R"({"manifest_version":"kuv-v1","version":"1","name":"A","x":{"y":[1]}})",
                       ""},
        ValidationCase{"NullDocument", "null", "missing manifest version"},
        ValidationCase{"NullFieldLeavesItEmpty",
                       R"({"manifest_version":"kuv-v1","version":null,"name":"A"})",
                       "missing extension version"},
        ValidationCase{"EmptyVersionText", R"({"manifest_version":""})",
                       "missing manifest version"},
        ValidationCase{"WrongVersionEvenWhenRestIsValid",
                       R"({"manifest_version":"kuv-v2","version":"1","name":"A"})",
                       "invalid manifest version kuv-v2"},
        ValidationCase{"VersionCheckedBeforeName", R"({"manifest_version":"kuv-v1"})",
                       "missing extension version"},
        ValidationCase{"MissingName", R"({"manifest_version":"kuv-v1","version":"1"})",
                       "missing extension name"},
        ValidationCase{"NotJson", "{", "invalid json: ", true},
        ValidationCase{"Empty", "", "invalid json: ", true},
        ValidationCase{"TrailingData",
                       R"({"manifest_version":"kuv-v1","version":"1","name":"A"} {})",
                       "invalid json: ", true},
        ValidationCase{"NumberForText", R"({"manifest_version":"kuv-v1","version":1,"name":"A"})",
                       "invalid json: ", true},
        ValidationCase{"TextForList",
                       R"({"manifest_version":"kuv-v1","version":"1","name":"A","scripts":"a.js"})",
                       "invalid json: ", true},
        ValidationCase{"ListForTable",
                       R"({"manifest_version":"kuv-v1","version":"1","name":"A","modules":[]})",
                       "invalid json: ", true},
        ValidationCase{"TextForFlag",
                       R"({"manifest_version":"kuv-v1","version":"1","name":"A",
                           "modules":{"tabs":{"optional":"yes"}}})",
                       "invalid json: ", true},
        ValidationCase{"DocumentNotAnObject", "[1]", "invalid json: ", true}),
    [](const testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

// The input differs from the expected output in key case and order, so the written form is pinned
// too: member names in lower case, update_url after icons, scripts as given, and table keys sorted
// as text, which puts "128" before "48" because '1' is less than '4'.
TEST(ExtensionManifestTest, DecodesEveryFieldAndWritesThemBackInOrder) {
  const std::string text = R"({
    "Manifest_Version": "kuv-v1", "version": "1.2.0", "version_name": "1.2 beta",
    "name": "Clock", "short_name": "C", "description": "Shows <time> & date",
    "author": "Ann", "homepage_url": "https://example.invalid/", "update_url": "U",
    "icons": {"48": "i48.png", "128": "i128.png"},
    "scripts": ["b.js", "a.js"],
    "modules": {
      "windows": {"permissions": ["external.*"], "module_version": "1.2.1"},
      "tabs": {"optional": true, "optional_permissions": ["external.query"]},
      "console": null
    }
  })";
  util::Result<ExtensionManifest> manifest = UnmarshalExtensionManifest(text);
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  EXPECT_EQ(manifest->scripts, (std::vector<std::string>{"b.js", "a.js"}));
  ASSERT_NE(manifest->FindModule("tabs"), nullptr);
  EXPECT_TRUE(manifest->FindModule("tabs")->optional);
  // A module given as null still gets an entry with default fields, which is written as
  // "console":{} below.
  EXPECT_EQ(manifest->FindModule("console")->permissions.size(), 0u);

  util::Result<std::string> json = util::EncodeJSON(ToJSON(*manifest));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"manifest_version":"kuv-v1","version":"1.2.0","version_name":"1.2 beta",)"
            R"("name":"Clock","short_name":"C","description":"Shows \u003ctime\u003e \u0026 date",)"
            R"("author":"Ann","homepage_url":"https://example.invalid/",)"
            R"("icons":{"128":"i128.png","48":"i48.png"},"update_url":"U",)"
            R"("scripts":["b.js","a.js"],"modules":{"console":{},)"
            R"("tabs":{"optional":true,"optional_permissions":["external.query"]},)"
            R"("windows":{"permissions":["external.*"],"module_version":"1.2.1"}}})");
}

// The three members that validation demands are written even when empty. ToJSON does not validate:
// this very output would be refused on reading with "missing manifest version".
TEST(ExtensionManifestTest, OmitsEmptyOptionalMembers) {
  ExtensionManifest manifest;
  util::Result<std::string> json = util::EncodeJSON(ToJSON(manifest));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"manifest_version":"","version":"","name":""})");
}

TEST(ExtensionManifestTest, PermissionTestsLookAtTheNamedModuleOnly) {
  ExtensionManifest manifest;
  // The lists hold patterns: "request" has no star and covers "request.read" as a prefix, and
  // "create.*" covers "create.global".
  manifest.modules["websessions"] = {.optional = false,
                                     .permissions = {"request"},
                                     .optional_permissions = {"create.*"},
                                     .module_version = ""};
  EXPECT_TRUE(manifest.IsPermissionRequired("websessions", "request.read"));
  EXPECT_FALSE(manifest.IsPermissionOptional("websessions", "request.read"));
  EXPECT_TRUE(manifest.IsPermissionOptional("websessions", "create.global"));
  // HasPermission accepts a match in either list; here the optional list alone provides it.
  EXPECT_TRUE(manifest.HasPermission("websessions", "create.global"));
  EXPECT_FALSE(manifest.HasPermission("websessions", "extensions"));
  EXPECT_FALSE(manifest.HasPermission("windows", "request.read"));
}

TEST(ReadExtensionManifestTest, ReadsAndValidatesTheFileInTheFolder) {
  testsupport::TempDir dir;
  dir.WriteFile("ext/manifest.json", R"({"manifest_version":"kuv-v1","version":"2","name":"N"})");
  util::Result<ExtensionManifest> manifest = ReadExtensionManifest(dir.Join("ext/./"));
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  EXPECT_EQ(manifest->version, "2");

  // This file is valid JSON, so the error comes from validation and carries no file prefix.
  dir.WriteFile("bad/manifest.json", R"({"manifest_version":"kuv-v1"})");
  util::Result<ExtensionManifest> bad = ReadExtensionManifest(dir.Join("bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "missing extension version");
}

TEST(ReadExtensionManifestTest, MissingFileIsFileNotFound) {
  testsupport::TempDir dir;
  // The first folder exists but holds no manifest; the second does not exist at all. Both give the
  // same text.
  for (const std::string& folder : {dir.path(), dir.Join("no/such/folder")}) {
    util::Result<ExtensionManifest> manifest = ReadExtensionManifest(folder);
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().Message(), "file not found");
  }
}

TEST(ReadExtensionManifestTest, UnreadableFileIsAReadFailure) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("folder").c_str(), 0755), 0);
  // A directory under the manifest's name exists but cannot be read as a file. Unlike a file
  // without read permission, it fails for the root user too.
  ASSERT_EQ(mkdir(dir.Join("folder/manifest.json").c_str(), 0755), 0);
  dir.WriteFile("plain", "not a folder");
  // Only a file that is not there is "file not found"; a path through a plain file
  // fails for another reason, which the caller must see.
  const struct {
    std::string directory;
    // Part of the system's reason, in lower case: find() is case-sensitive, so "Is a directory"
    // with a capital would not match.
    std::string cause;
  } cases[] = {{dir.Join("folder"), "is a directory"}, {dir.Join("plain"), "not a directory"}};
  for (const auto& c : cases) {
    util::Result<ExtensionManifest> manifest = ReadExtensionManifest(c.directory);
    ASSERT_FALSE(manifest.ok()) << c.directory;
    EXPECT_TRUE(manifest.error().Message().starts_with("failed to read file: "))
        << manifest.error().Message();
    EXPECT_NE(manifest.error().Message().find(c.cause), std::string::npos)
        << manifest.error().Message();
  }
}

}  // namespace
}  // namespace kuv
