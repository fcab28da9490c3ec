/*
 * Installs the default answers of a mock engine, so a test scripts just the calls it cares about.
 * The constructor registers one ON_CALL default after another, nearly all of them fixed values.
 * ExtensionRequestUpdates is the exception: it runs code that calls back into the mock's own
 * ExtensionGetUpdates and passes the answer to the caller's callback. gMock prefers the newest
 * matching rule, so whatever a test sets after construction overrides these.
 */
#include "support/fake_engine.h"

#include "kuv/api/errors.h"
#include "util/worker_pool.h"

namespace testsupport {

using ::testing::_;
using ::testing::Return;

FakeEngine::FakeEngine() {
  // Return converts its argument to the mocked method's return type, so this one value serves
  // methods returning util::Error and those returning util::Result.
  const util::Error not_found = kuv::ErrNotFound;
  const util::Error not_implemented = kuv::ErrNotImplemented;

  ON_CALL(*this, ExtensionDisable(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionEnable(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionGetError(_)).WillByDefault(Return(not_found));
  // The list methods return a bare page with no room for an error, so their default has to be an
  // empty page.
  ON_CALL(*this, ExtensionGetList(_, _)).WillByDefault(Return(kuv::Page<kuv::ExtensionState>{}));
  ON_CALL(*this, ExtensionGetManifest(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionGetModules(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionGetPermissions(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionGetState(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionGetUpdates(_, _, _)).WillByDefault(Return(not_found));
  // Goes through the mock method rather than a fixed value, so an answer scripted for
  // ExtensionGetUpdates reaches this path too, and the call counts towards expectations set on it.
  ON_CALL(*this, ExtensionRequestUpdates(_, _, _, _))
      .WillByDefault([this](const std::string& extension_id, int64_t limit, int64_t offset,
                            kuv::UpdatesDone done) {
        // The id is copied because the caller's reference may be gone by the time the work runs.
        // The engine itself is captured as a bare pointer and must outlive the work.
        util::RunOffOwnThreads([this, extension_id, limit, offset, done = std::move(done)] {
          done(ExtensionGetUpdates(extension_id, limit, offset));
        });
      });

  ON_CALL(*this, ExtensionInstallerCancel(_)).WillByDefault(Return(not_found));
  // Creation fails with a different error from the lookups, so a test can tell an unscripted
  // create call from an unknown id.
  ON_CALL(*this, ExtensionInstallerCreateID(_, _, _)).WillByDefault(Return(not_implemented));
  ON_CALL(*this, ExtensionInstallerCreatePath(_, _)).WillByDefault(Return(not_implemented));
  ON_CALL(*this, ExtensionInstallerCreateURL(_, _, _)).WillByDefault(Return(not_implemented));
  ON_CALL(*this, ExtensionInstallerFinish(_, _, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionInstallerGetList(_, _, _))
      .WillByDefault(Return(kuv::Page<kuv::ExtensionInstallerState>{}));
  ON_CALL(*this, ExtensionInstallerGetMetadata(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionInstallerGetState(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionInstallerStart(_)).WillByDefault(Return(not_found));

  ON_CALL(*this, ExtensionModuleLoad(_, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionModuleUnload(_, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionPermissionGrant(_, _, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionPermissionRevoke(_, _, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionReload(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ExtensionUninstall(_)).WillByDefault(Return(not_found));

  // A default-constructed util::Error means success, so code under test gets past start-up without
  // a script.
  ON_CALL(*this, Initialize(_)).WillByDefault(Return(util::Error()));

  ON_CALL(*this, ModuleGetList(_, _)).WillByDefault(Return(kuv::Page<kuv::ModuleState>{}));
  ON_CALL(*this, ModuleGetManifest(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleGetPermissions(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleGetState(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleGetUpdates(_, _, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleGrant(_, _)).WillByDefault(Return(not_found));

  ON_CALL(*this, ModuleInstallerCancel(_)).WillByDefault(Return(not_found));
  // Module creation follows the extension defaults, but these methods take no icons and so have
  // one matcher fewer.
  ON_CALL(*this, ModuleInstallerCreateID(_, _)).WillByDefault(Return(not_implemented));
  ON_CALL(*this, ModuleInstallerCreatePath(_)).WillByDefault(Return(not_implemented));
  ON_CALL(*this, ModuleInstallerCreateURL(_, _)).WillByDefault(Return(not_implemented));
  ON_CALL(*this, ModuleInstallerFinish(_, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleInstallerGetList(_, _, _))
      .WillByDefault(Return(kuv::Page<kuv::ModuleInstallerState>{}));
  ON_CALL(*this, ModuleInstallerGetMetadata(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleInstallerGetState(_)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleInstallerStart(_)).WillByDefault(Return(not_found));

  ON_CALL(*this, ModuleRevoke(_, _)).WillByDefault(Return(not_found));
  ON_CALL(*this, ModuleUninstall(_)).WillByDefault(Return(not_found));

  // Dispose has no rule in this constructor: it returns void, and gMock's built-in action for that
  // is to do nothing.
  ON_CALL(*this, Reload()).WillByDefault(Return(util::Error()));
}

}  // namespace testsupport
