// The JSON forms of the records handed to clients: member order, omitted members, and
// how the decoders treat case, null and wrong types.
#include <gtest/gtest.h>

#include <string>

#include "kuv/records/extension_state.h"
#include "kuv/records/installer_records.h"
#include "kuv/records/module_manifest.h"
#include "kuv/records/module_state.h"
#include "kuv/records/update_manifest.h"
#include "util/json.h"

namespace kuv {
namespace {

// Uses EXPECT because ASSERT works only in functions that return void. The fallback avoids reading
// a failed result, and the empty text then fails the caller's comparison too.
std::string Json(const util::JsonValue& value) {
  util::Result<std::string> text = util::EncodeJSON(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Covers only the syntax; whether the value fits a record is decided later by FromJSON.
util::JsonValue Parse(const std::string& text) {
  util::Result<util::JsonValue> value = util::ParseJSON(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : util::JsonValue();
}

TEST(RecordsJsonTest, WrittenForms) {
  ModuleManifest module;
  module.manifest_version = "mod-v1";
  module.version = "1.0.5";
  module.name = "Web sessions";
  module.author = "KUV";
  module.permissions["request.read"] = {.description = "Read requests"};
  // Added after "request.read" but written before it, because permissions are ordered by key.
  // "request.read" leaves revokable and both interface texts at their defaults, so they are
  // omitted.
  module.permissions["request.modify"] = {
      .description = "Modify", .revokable = true, .interface_grant = "g", .interface_revoke = "r"};
  ExtensionInstallerMetadata metadata;
  metadata.manifest.manifest_version = "kuv-v1";
  metadata.data = {.extension_id = "abc",
                   .temporary_path = "/tmp/x",
                   .install_path = "/ext/abc",
                   .install_size = 42,
                   .public_key = ""};

  // The expected texts show two styles. States and installer records write each member, even when
  // it is zero, false or empty, whereas manifests drop empty optional ones. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold: a writer that went through floating point would print
  // 9007199254740992.
  const struct {
    std::string name;
    util::JsonValue value;
    std::string json;
  } cases[] = {
      {"ExtensionState",
       ToJSON(ExtensionState{.id = "a",
                             .enabled = true,
                             .last_update_check = 1700000000,
                             .installed_size = 9007199254740993}),
       R"({"id":"a","path":"","public_key":"","enabled":true,"has_error":false,)"
       R"("path_external":false,"last_update_check":1700000000,"last_update_version":"",)"
       R"("time_installed":0,"installed_size":9007199254740993})"},
      {"ModuleState", ToJSON(ModuleState{.id = "tabs"}),
       R"({"id":"tabs","path":"","public_key":"","last_update_check":0,)"
       R"("last_update_version":""})"},
      {"ModuleManifest", ToJSON(module),
       R"({"manifest_version":"mod-v1","version":"1.0.5","name":"Web sessions","author":"KUV",)"
       R"("permissions":{"request.modify":{"description":"Modify","revokable":true,)"
       R"("interface_grant":"g","interface_revoke":"r"},)"
       R"("request.read":{"description":"Read requests"}}})"},
      {"ModuleManifestWithoutPermissions", ToJSON(ModuleManifest{}),
       R"({"manifest_version":"","version":"","name":""})"},
      {"ExtensionUpdate", ToJSON(ExtensionUpdate{.version = "2.0", .version_name = "Two"}),
       R"({"version":"2.0","version_name":"Two"})"},
      {"ModuleUpdate", ToJSON(ModuleUpdate{.version = "2.0"}), R"({"version":"2.0"})"},
      {"ExtensionInstallerState",
       ToJSON(ExtensionInstallerState{.id = "abcdefghijklmnop", .running = true, .total = 100}),
       R"({"id":"abcdefghijklmnop","running":true,"metadata":false,"completed":false,)"
       R"("total":100,"now":0,"failed":false,"error":""})"},
      {"ExtensionInstallerMetadata", ToJSON(metadata),
       R"({"manifest":{"manifest_version":"kuv-v1","version":"","name":""},"modules":{},)"
       R"("permissions":{},"data":{"extension_id":"abc","temporary_path":"/tmp/x",)"
       R"("install_path":"/ext/abc","install_size":42,"public_key":""}})"},
      {"ModuleInstallerState", ToJSON(ModuleInstallerState{.id = "m", .failed = true}),
       R"({"id":"m","metadata":false,"manifest":false,"completed":false,"total":0,"now":0,)"
       R"("failed":true,"error":""})"},
      {"ModuleInstallerMetadata", ToJSON(ModuleInstallerMetadata{}),
       R"({"manifest":{"manifest_version":"","version":"","name":""},"permissions":{},)"
       R"("data":{"module_id":"","temporary_path":"","install_path":"","install_size":0,)"
       R"("public_key":""}})"},
  };
  // The row's name is added to a failure, since the texts alone can look much alike.
  for (const auto& c : cases) EXPECT_EQ(Json(c.value), c.json) << c.name;
}

TEST(RecordsJsonTest, StatesDecodeWithTheReaderRules) {
  ExtensionState state;
  // Set beforehand to show that a null leaves a member as it was instead of clearing it.
  state.path = "/kept";
  // "ID", "Path" and "INSTALLED_SIZE" must find their members despite their case, and the unknown
  // "extra" is ignored.
  ASSERT_FALSE(FromJSON(Parse(R"({"ID":"a","Path":null,"enabled":true,"time_installed":5,
                                  "INSTALLED_SIZE":9007199254740993,"extra":[1]})"),
                        &state));
  EXPECT_EQ(state, (ExtensionState{.id = "a",
                                   .path = "/kept",
                                   .enabled = true,
                                   .time_installed = 5,
                                   .installed_size = 9007199254740993}));

  // One wrong type per row: text for a flag, a fraction for a whole number, a number for text, and
  // a list for the object. None of them is converted or rounded.
  for (const std::string bad :
       {R"({"enabled":"true"})", R"({"time_installed":1.5})", R"({"id":1})", R"([])"}) {
    // A new target for each row, so that nothing decoded before a failure can reach the next one.
    ExtensionState target;
    EXPECT_TRUE(FromJSON(Parse(bad), &target)) << bad;
  }

  ModuleState module;
  ASSERT_FALSE(FromJSON(Parse(R"({"id":"tabs","last_update_check":12})"), &module));
  // Members missing from the input keep their defaults, so naming the two that were given
  // describes the whole result.
  EXPECT_EQ(module, (ModuleState{.id = "tabs", .last_update_check = 12}));
}

}  // namespace
}  // namespace kuv
