#pragma once

// A fixture for tests that send the test process SIGINT, SIGTERM or SIGHUP.

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/interrupt.h"

namespace fennrow::testing {

/// Catches interrupts for one test, as main does, and gives the test process
/// its default dispositions back afterwards.
class InterruptsCaught : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_interrupt();
    catch_interrupts();
  }
  void TearDown() override {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    clear_interrupt();
  }
};

}  // namespace fennrow::testing
