#pragma once

// A fixture whose tests share one certificate service simulator, started once for the suite:
// a start costs a child process and the simulator's key material.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/SimulatorProcess.h"

namespace zentrika::ui::test {

class SimulatorSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        simulator = zentrika::test::SimulatorProcess::Start().release();
        ana = simulator->User("ana.garcia");
    }
    static void TearDownTestSuite() {
        delete simulator;
        simulator = nullptr;
    }

    static inline zentrika::test::SimulatorProcess* simulator = nullptr;
    static inline nlohmann::json ana;  // the simulator's user ana.garcia
};

}  // namespace zentrika::ui::test
