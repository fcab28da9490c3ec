// A control object under test with a scripted engine, peers that stay on this machine
// (no local agent unless a test starts one, a store that is never reached otherwise),
// and its log, standard output and saved analytics readable by the test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/control.h"
#include "support/fake_engine.h"
#include "support/temp_dir.h"
#include "support/text_count.h"
#include "util/path.h"

namespace control {

class ControlTest : public testing::Test {
 protected:
  ControlTest();
  ~ControlTest() override;

  Config MakeConfig() const;
  ControlOptions Options();
  util::Result<std::shared_ptr<Control>> Make() {
    return Control::NewControl(MakeConfig(), Options());
  }

  std::string data() const { return dir_.Join("data"); }
  // Every log file's lines.
  std::string Log() const;
  // The saved analytics batches, one after the other.
  std::string Saved() const;
  std::vector<std::string> SavedBatchNames() const;

  testsupport::TempDir dir_;
  std::shared_ptr<testing::NiceMock<testsupport::FakeEngine>> engine_ =
      std::make_shared<testing::NiceMock<testsupport::FakeEngine>>();
  int engines_made_ = 0;
  std::ostringstream stdout_;
  int quiet_stderr_ = -1;
};

using testsupport::CountOf;

}  // namespace control
