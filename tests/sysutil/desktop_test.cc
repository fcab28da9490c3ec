/*
 * Runs the enable and disable calls against a fake gnome-extensions script and checks its
 * arguments and the error texts. Settings puts the test folder's bin first on the child's PATH, so
 * a script written there is the one that runs.
 */
#include "sysutil/desktop.h"

#include <gtest/gtest.h>

#include "fake_program.h"
#include "support/temp_dir.h"

namespace sysutil {
namespace {

class DesktopTest : public testing::Test {
 protected:
  DesktopSettings Settings() {
    DesktopSettings settings;
    settings.extension_uuid = "vibrancy@test.kuv";
    settings.process.environment = testsupport::FakeProgramEnvironment(dir_);
    return settings;
  }

  testsupport::TempDir dir_;
};

TEST_F(DesktopTest, RunsGnomeExtensionsWithActionAndUUID) {
  const std::string log = dir_.Join("calls");
  // Appends, so the log holds both calls in order, one line per call.
  testsupport::WriteFakeProgram(dir_, "gnome-extensions", "echo \"$@\" >> '" + log + "'\n");
  EXPECT_FALSE(VibrancyEnable(Settings()));
  EXPECT_FALSE(VIbrancyDisable(Settings()));
  EXPECT_EQ(testsupport::ReadFile(log), "enable vibrancy@test.kuv\ndisable vibrancy@test.kuv\n");
}

TEST_F(DesktopTest, ToolFailuresAreReported) {
  EXPECT_EQ(VibrancyEnable(Settings()).Message(),
            "failed to enable gnome extension: exec: \"gnome-extensions\": executable file not "
            "found in $PATH");
  testsupport::WriteFakeProgram(dir_, "gnome-extensions",
                                "echo \"Extension does not exist\" >&2\nexit 2\n");
  // The script's stderr stays out of the message, which gives just the exit status, 2.
  EXPECT_EQ(VibrancyEnable(Settings()).Message(),
            "failed to enable gnome extension: exit status 2");
  EXPECT_EQ(VIbrancyDisable(Settings()).Message(),
            "failed to disable gnome extension: exit status 2");
}

}  // namespace
}  // namespace sysutil
