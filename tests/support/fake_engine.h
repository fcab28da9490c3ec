// A scripted stand-in for the extension engine: every IEngine operation is a mock
// method, so a test sets the answers it needs (ON_CALL / EXPECT_CALL) and checks the
// arguments the code under test passed. Without a script, ids name nothing
// (kuv::ErrNotFound), lists are empty, installer creation is not implemented
// (kuv::ErrNotImplemented), and the lifecycle operations succeed. Use
// testing::NiceMock<FakeEngine> to silence calls a test does not care about.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kuv/api/engine.h"

namespace testsupport {

// The mock keeps no engine state of its own: a call that changes something does not alter what a
// later query returns, so a test that needs the two to agree must script both. The override
// specifier on the methods makes the compiler reject a signature that no longer matches IEngine.
class FakeEngine : public kuv::IEngine {
 public:
  // Registers the defaults before a test can add its own rules, which is why the test's rules win.
  FakeEngine();

  // Unscripted, this does nothing, so a test that cares whether the engine is disposed has to
  // expect the call.
  MOCK_METHOD(void, Dispose, (), (override));

  MOCK_METHOD(util::Error, ExtensionDisable, (const std::string& extension_id), (override));
  MOCK_METHOD(util::Error, ExtensionEnable, (const std::string& extension_id), (override));
  // The result holds either an error or a string, so a failed lookup and a returned text are
  // separate outcomes to script.
  MOCK_METHOD(util::Result<std::string>, ExtensionGetError, (const std::string& extension_id),
              (override));
  // The mock does no paging: a scripted page comes back whole whatever limit and offset say. A
  // test of paging should match on the two numbers.
  MOCK_METHOD(kuv::Page<kuv::ExtensionState>, ExtensionGetList, (int64_t limit, int64_t offset),
              (override));
  MOCK_METHOD(util::Result<kuv::ExtensionManifest>, ExtensionGetManifest,
              (const std::string& extension_id), (override));
  MOCK_METHOD(util::Result<kuv::ToggleInfoExtensionModules>, ExtensionGetModules,
              (const std::string& extension_id), (override));
  MOCK_METHOD(util::Result<kuv::ToggleInfoExtensionPermissionsAllModules>, ExtensionGetPermissions,
              (const std::string& extension_id), (override));
  MOCK_METHOD(util::Result<kuv::ExtensionState>, ExtensionGetState,
              (const std::string& extension_id), (override));
  // Unlike ExtensionGetList this can fail, since the page is wrapped in a result. The default
  // ExtensionRequestUpdates also calls it, from another thread, so an action set here must be fit
  // to run off the test's thread.
  MOCK_METHOD(util::Result<kuv::Page<kuv::ExtensionUpdate>>, ExtensionGetUpdates,
              (const std::string& extension_id, int64_t limit, int64_t offset), (override));
  // By default answers with ExtensionGetUpdates, called on a thread apart.
  MOCK_METHOD(void, ExtensionRequestUpdates,
              (const std::string& extension_id, int64_t limit, int64_t offset,
               kuv::UpdatesDone done),
              (override));

  MOCK_METHOD(util::Error, ExtensionInstallerCancel, (const std::string& installer_id), (override));
  // Id and version are both strings, so the compiler cannot catch them swapped in a matcher list;
  // the order is id, version, icons.
  MOCK_METHOD(util::Result<kuv::ExtensionInstallerState>, ExtensionInstallerCreateID,
              (const std::string& extension_id, const std::string& version,
               const util::StringList& icons),
              (override));
  // A path carries no version argument, so this takes two matchers where the id and URL forms take
  // three.
  MOCK_METHOD(util::Result<kuv::ExtensionInstallerState>, ExtensionInstallerCreatePath,
              (const std::string& path, const util::StringList& icons), (override));
  MOCK_METHOD(util::Result<kuv::ExtensionInstallerState>, ExtensionInstallerCreateURL,
              (const std::string& url, const std::string& version, const util::StringList& icons),
              (override));
  // An absent optional and an empty list are different values here. Match std::nullopt to check
  // that the caller left the choice open, and an engaged optional to check what it chose.
  MOCK_METHOD(util::Result<kuv::ExtensionInstallerMetadata>, ExtensionInstallerFinish,
              (const std::string& installer_id, const std::optional<util::StringList>& modules,
               const std::optional<util::JsonObjectText>& permissions),
              (override));
  // The id comes last here, after limit and offset, whereas ExtensionGetUpdates takes it first.
  MOCK_METHOD(kuv::Page<kuv::ExtensionInstallerState>, ExtensionInstallerGetList,
              (int64_t limit, int64_t offset, const std::string& extension_id), (override));
  MOCK_METHOD(util::Result<kuv::ExtensionInstallerMetadata>, ExtensionInstallerGetMetadata,
              (const std::string& installer_id), (override));
  MOCK_METHOD(util::Result<kuv::ExtensionInstallerState>, ExtensionInstallerGetState,
              (const std::string& installer_id), (override));
  MOCK_METHOD(util::Error, ExtensionInstallerStart, (const std::string& installer_id), (override));

  // Extension id first, then module id; both are strings, so a swap compiles and shows up as a
  // failed match.
  MOCK_METHOD(util::Error, ExtensionModuleLoad,
              (const std::string& extension_id, const std::string& module_id), (override));
  MOCK_METHOD(util::Error, ExtensionModuleUnload,
              (const std::string& extension_id, const std::string& module_id), (override));
  // Three strings in a row: extension, module, permission. Distinct values in a test make a mix-up
  // visible.
  MOCK_METHOD(util::Error, ExtensionPermissionGrant,
              (const std::string& extension_id, const std::string& module_id,
               const std::string& permission),
              (override));
  MOCK_METHOD(util::Error, ExtensionPermissionRevoke,
              (const std::string& extension_id, const std::string& module_id,
               const std::string& permission),
              (override));
  MOCK_METHOD(util::Error, ExtensionReload, (const std::string& extension_id), (override));
  MOCK_METHOD(util::Error, ExtensionUninstall, (const std::string& extension_id), (override));

  // By default nothing is registered on the routes passed in, so requests meant for the engine
  // find no route unless a test scripts this to add some.
  MOCK_METHOD(util::Error, Initialize, (const http::RouteGroup& routes), (override));

  MOCK_METHOD(kuv::Page<kuv::ModuleState>, ModuleGetList, (int64_t limit, int64_t offset),
              (override));
  MOCK_METHOD(util::Result<kuv::ModuleManifest>, ModuleGetManifest, (const std::string& module_id),
              (override));
  MOCK_METHOD(util::Result<kuv::ToggleInfoModulePermissions>, ModuleGetPermissions,
              (const std::string& module_id), (override));
  MOCK_METHOD(util::Result<kuv::ModuleState>, ModuleGetState, (const std::string& module_id),
              (override));
  MOCK_METHOD(util::Result<kuv::Page<kuv::ModuleUpdate>>, ModuleGetUpdates,
              (const std::string& module_id, int64_t limit, int64_t offset), (override));
  // Separate from ExtensionPermissionGrant, which also names an extension: an expectation on one
  // does not see calls to the other.
  MOCK_METHOD(util::Error, ModuleGrant,
              (const std::string& module_id, const std::string& permission), (override));

  MOCK_METHOD(util::Error, ModuleInstallerCancel, (const std::string& installer_id), (override));
  // Takes no icons, unlike the extension form.
  MOCK_METHOD(util::Result<kuv::ModuleInstallerState>, ModuleInstallerCreateID,
              (const std::string& module_id, const std::string& version), (override));
  MOCK_METHOD(util::Result<kuv::ModuleInstallerState>, ModuleInstallerCreatePath,
              (const std::string& path), (override));
  MOCK_METHOD(util::Result<kuv::ModuleInstallerState>, ModuleInstallerCreateURL,
              (const std::string& url, const std::string& version), (override));
  // Permissions are an optional list of strings here, while the extension form takes JSON object
  // text. As there, an absent value differs from an empty list.
  MOCK_METHOD(util::Result<kuv::ModuleInstallerMetadata>, ModuleInstallerFinish,
              (const std::string& installer_id, const std::optional<util::StringList>& permissions),
              (override));
  // As with the extension installers, the id filter follows limit and offset.
  MOCK_METHOD(kuv::Page<kuv::ModuleInstallerState>, ModuleInstallerGetList,
              (int64_t limit, int64_t offset, const std::string& module_id), (override));
  MOCK_METHOD(util::Result<kuv::ModuleInstallerMetadata>, ModuleInstallerGetMetadata,
              (const std::string& installer_id), (override));
  MOCK_METHOD(util::Result<kuv::ModuleInstallerState>, ModuleInstallerGetState,
              (const std::string& installer_id), (override));
  // Starting does not move any installer along: ModuleInstallerGetState keeps giving what the test
  // scripted, so progress needs a sequence of answers there.
  MOCK_METHOD(util::Error, ModuleInstallerStart, (const std::string& installer_id), (override));

  MOCK_METHOD(util::Error, ModuleRevoke,
              (const std::string& module_id, const std::string& permission), (override));
  MOCK_METHOD(util::Error, ModuleUninstall, (const std::string& module_id), (override));

  // Takes no id, and is mocked apart from ExtensionReload, so the two are expected separately.
  MOCK_METHOD(util::Error, Reload, (), (override));
};

}  // namespace testsupport
