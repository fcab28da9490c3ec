// The engine-backed routes over loopback against the real engine: an extension is
// installed from a folder through the installer routes, driven through every extension
// route and uninstalled; the module routes answer for the built-in modules.

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "web/end_to_end_fixture.h"

namespace web {
namespace {

TEST_F(EndToEndTest, InstallDriveAndUninstallAnExtensionFromAFolder) {
  // The three modules cover the cases checked later: "console" is required, "runtime" is required
  // but has an optional permission, and "tabs" is optional as a whole.
  source_.WriteFile("ext/manifest.json", R"({
    "manifest_version": "kuv-v1",
    "name": "Loopback sample",
    "version": "1.0.0",
    "scripts": ["main.js"],
    "modules": {
      "console": {},
      "runtime": {"optional_permissions": ["reload"]},
      "tabs": {"optional": true}
    }
  })");
  source_.WriteFile("ext/main.js", "console.log('sample loaded');\n");
  const std::string folder = source_.Join("ext");

  // Create, wait for the metadata, start, wait for the installation, finish.
  util::JsonValue reply =
      Call("POST", "/v1/extension-installer/create-path", 200, R"({"path":")" + folder + R"("})");
  // The installer's id, 16 characters long, is the key for every installer route below; it is not
  // the extension's id, which comes with the metadata and has 32.
  const std::string installer = At(reply, {"state", "id"}).AsString();
  ASSERT_EQ(installer.size(), 16u);
  // Creation answers before the metadata is sure to be loaded, and the metadata route answers 404
  // until then, so the state's "metadata" flag is polled first.
  WaitForInstaller(installer,
                   [](const util::JsonValue& s) { return At(s, {"metadata"}).AsBool(); });
  const util::JsonValue metadata =
      Call("GET", "/v1/extension-installer/" + installer + "/metadata");
  EXPECT_EQ(At(metadata, {"manifest", "name"}).AsString(), "Loopback sample");
  const std::string id = At(metadata, {"data", "extension_id"}).AsString();
  ASSERT_EQ(id.size(), 32u);
  // The install path is the source folder itself, not a copy under the data folder. The
  // "path_external" flag and the check after uninstalling both rest on this.
  EXPECT_EQ(At(metadata, {"data", "install_path"}).AsString(), folder);
  EXPECT_TRUE(Flag(metadata, {"modules", "tabs", "optional"}));
  EXPECT_TRUE(Flag(metadata, {"permissions", "runtime", "reload", "optional"}));

  // The empty reply only says that the installation was started. Its end shows in the "completed"
  // flag, which has to be awaited before finishing.
  EXPECT_EQ(Call("PUT", "/v1/extension-installer/" + installer + "/start"),
            util::JsonValue::EmptyObject());
  WaitForInstaller(installer,
                   [](const util::JsonValue& s) { return At(s, {"completed"}).AsBool(); });
  // Empty choices turn down everything optional, so "tabs" must start unloaded and the "reload"
  // permission ungranted. Finishing also removes the installer, hence the 404 for its state
  // afterwards.
  reply = Call("DELETE", "/v1/extension-installer/" + installer + "/finish", 200,
               R"({"modules":[],"permissions":{}})");
  EXPECT_EQ(At(reply, {"metadata", "data", "extension_id"}).AsString(), id);
  Call("GET", "/v1/extension-installer/" + installer + "/state", 404);

  // Listed, readable.
  reply = Call("GET", "/v1/extension/list?limit=10");
  EXPECT_EQ(At(reply, {"count"}).text(), "1");
  ASSERT_EQ(At(reply, {"list"}).AsArray().size(), 1u);
  const util::JsonValue& listed = At(reply, {"list"}).AsArray()[0];
  EXPECT_EQ(At(listed, {"id"}).AsString(), id);
  EXPECT_TRUE(At(listed, {"enabled"}).AsBool());
  EXPECT_TRUE(At(listed, {"path_external"}).AsBool());
  const std::string base = "/v1/extension/" + id;
  EXPECT_EQ(At(Call("GET", base + "/state"), {"state", "path"}).AsString(), folder);
  EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), "No error");
  EXPECT_EQ(At(Call("GET", base + "/manifest"), {"manifest", "version"}).AsString(), "1.0.0");
  // "tabs" is listed although it was turned down, with "loaded" false; a module that is not chosen
  // does not vanish from the reply. At() would report a missing member as a failure of its own.
  EXPECT_FALSE(Flag(Call("GET", base + "/modules"), {"modules", "tabs", "loaded"}));
  EXPECT_TRUE(Flag(Call("GET", base + "/modules"), {"modules", "console", "loaded"}));
  EXPECT_FALSE(
      Flag(Call("GET", base + "/permissions"), {"permissions", "runtime", "reload", "granted"}));

  // Disable, enable, reload.
  Call("PUT", base + "/disable");
  EXPECT_FALSE(Flag(Call("GET", base + "/state"), {"state", "enabled"}));
  Call("PUT", base + "/enable");
  EXPECT_TRUE(Flag(Call("GET", base + "/state"), {"state", "enabled"}));
  Call("PUT", base + "/reload");
  // The reload call's status alone does not tell how the script fared, so the error route is asked
  // again; "No error" is its text when there is nothing to report.
  EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), "No error");

  // An optional module in and out, an optional permission granted and revoked.
  Call("PUT", base + "/module-load", 200, R"({"module":"tabs"})");
  EXPECT_TRUE(Flag(Call("GET", base + "/modules"), {"modules", "tabs", "loaded"}));
  Call("PUT", base + "/module-unload", 200, R"({"module":"tabs"})");
  // Unloading brings back the state left by the installation, so the permission steps that follow
  // start from the same point.
  EXPECT_FALSE(Flag(Call("GET", base + "/modules"), {"modules", "tabs", "loaded"}));
  Call("PUT", base + "/permission-grant", 200, R"({"module":"runtime","permission":"reload"})");
  EXPECT_TRUE(
      Flag(Call("GET", base + "/permissions"), {"permissions", "runtime", "reload", "granted"}));
  Call("PUT", base + "/permission-revoke", 200, R"({"module":"runtime","permission":"reload"})");
  EXPECT_FALSE(
      Flag(Call("GET", base + "/permissions"), {"permissions", "runtime", "reload", "granted"}));

  // Gone from the engine, kept on disk: it was installed in place.
  Call("DELETE", base + "/uninstall");
  EXPECT_EQ(At(Call("GET", "/v1/extension/list"), {"count"}).text(), "0");
  EXPECT_EQ(At(Call("GET", base + "/state", 404), {"message"}).AsString(), "Extension not found");
  struct stat info {};
  // stat returns 0 only if the file can still be found. Uninstalling must leave the folder alone
  // here, since it is the user's source and not a copy made by the engine.
  EXPECT_EQ(stat((folder + "/manifest.json").c_str(), &info), 0);

  // A set drops order and repeats, so this asks only that each expected name was reported at least
  // once. Further events do not fail the test.
  std::set<std::string> events;
  for (const auto& call : analytics_->Events()) events.insert(call.identifier);
  for (const char* expected :
       {"control.web.extension_installer.create.path", "control.web.extension_installer.start",
        "control.web.extension_installer.finish", "control.web.extension.disable",
        "control.web.extension.enable", "control.web.extension.reload",
        "control.web.extension.module.load", "control.web.extension.module.unload",
        "control.web.extension.permission.grant", "control.web.extension.permission.revoke",
        "control.web.extension.uninstall"}) {
    EXPECT_TRUE(events.count(expected)) << expected;
  }
}

// A path that names nothing is answered with the ordinary message; a very long one is
// quoted only in part, however large the request.
TEST_F(EndToEndTest, CreatePathQuotesALongPathOnlyInPart) {
  const std::string missing = data_.Join("missing");
  // 2 << 20 is 2097152, so with the slash the path has 2097153 bytes. The message keeps the first
  // 1024, the slash and 1023 letters, and counts the rest: 2097153 - 1024 = 2096129.
  const std::string huge = "/" + std::string(2 << 20, 'p');
  const std::string huge_shown = "/" + std::string(1023, 'p') + "... (2096129 bytes more)";
  struct Case {
    std::string path;
    std::string message;
  };
  // The path occurs twice in each message, once from the installer's text and once from the stat
  // error, and both places must be shortened. The first path fails because nothing is there, the
  // second because the system refuses a name of that length.
  for (const Case& c : std::vector<Case>{
           {missing, "failed to create path extension installer via path " + missing +
                         ": path does not exist: stat " + missing + ": no such file or directory"},
           {huge, "failed to create path extension installer via path " + huge_shown +
                      ": path does not exist: stat " + huge_shown + ": file name too long"},
       }) {
    // Traces the length and not the path, which would put two megabytes into a failure report.
    SCOPED_TRACE(c.path.size());
    // The path is pasted into the JSON text unescaped, so a case must not contain quotes or
    // backslashes.
    const util::JsonValue reply =
        Call("POST", "/v1/extension-installer/create-path", 500, R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(At(reply, {"message"}).AsString(), c.message);
  }
}

TEST_F(EndToEndTest, ModuleRoutesOnTheBuiltInModules) {
  // The counts of "7" below are the size of this set, so a new built-in module means changing
  // both.
  const std::set<std::string> builtin = {"console",     "runtime",  "tabs",   "timers",
                                         "websessions", "webviews", "windows"};
  util::JsonValue reply = Call("GET", "/v1/module/list?limit=10");
  EXPECT_EQ(At(reply, {"count"}).text(), "7");
  std::set<std::string> listed;
  for (const util::JsonValue& state : At(reply, {"list"}).AsArray()) {
    listed.insert(At(state, {"id"}).AsString());
  }
  // Comparing sets makes the order of the list irrelevant while still catching a missing or an
  // extra module.
  EXPECT_EQ(listed, builtin);
  // Without paging values: one module, and the count of all.
  reply = Call("GET", "/v1/module/list");
  EXPECT_EQ(At(reply, {"count"}).text(), "7");
  EXPECT_EQ(At(reply, {"list"}).AsArray().size(), 1u);

  for (const std::string& id : builtin) {
    SCOPED_TRACE(id);
    const std::string base = "/v1/module/" + id;
    EXPECT_EQ(At(Call("GET", base + "/state"), {"state", "id"}).AsString(), id);
    // The manifest has to be copied: At() returns a reference into the reply, and that temporary
    // is gone at the end of this statement.
    const util::JsonValue manifest = At(Call("GET", base + "/manifest"), {"manifest"});
    EXPECT_FALSE(At(manifest, {"name"}).AsString().empty());
    EXPECT_FALSE(At(manifest, {"version"}).AsString().empty());
    EXPECT_TRUE(At(Call("GET", base + "/permissions"), {"permissions"}).is_object());
    // Compares the raw body, so an empty page must carry an empty array and not null or a missing
    // member.
    EXPECT_EQ(server_->Send("GET", base + "/updates?limit=5").body, R"({"count":0,"list":[]})");
    // The built-in modules stay.
    const util::JsonValue refused = Call("DELETE", base + "/uninstall", 500);
    EXPECT_NE(At(refused, {"message"}).AsString().find("cannot uninstall a builtin module"),
              std::string::npos);
  }
  // Counts again after the loop, because an uninstall could answer with an error and still have
  // removed the module.
  EXPECT_EQ(At(Call("GET", "/v1/module/list"), {"count"}).text(), "7");

  // A declared permission can be granted and revoked module-wide; an undeclared one not.
  Call("PUT", "/v1/module/tabs/grant", 200, R"({"permission":"external.query"})");
  Call("PUT", "/v1/module/tabs/revoke", 200, R"({"permission":"external.query"})");
  // An undeclared permission of a known module is a 500; the 404 is kept for a module id that does
  // not exist, as the next requests show.
  Call("PUT", "/v1/module/tabs/grant", 500, R"({"permission":"no.such.permission"})");

  EXPECT_EQ(At(Call("GET", "/v1/module/nope/state", 404), {"message"}).AsString(),
            "Module not found");
  // An unknown module must not look like one without updates, which answers 200 with an empty
  // page.
  Call("GET", "/v1/module/nope/updates", 404);

  // No module installers are offered.
  reply = Call("POST", "/v1/module-installer/create-path", 500, R"({"path":"/x"})");
  EXPECT_NE(At(reply, {"message"}).AsString().find("not implemented"), std::string::npos);
  EXPECT_EQ(server_->Send("GET", "/v1/module-installer/list").body, R"({"count":0,"list":[]})");
}

}  // namespace
}  // namespace web
