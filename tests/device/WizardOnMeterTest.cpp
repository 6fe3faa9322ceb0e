#include "HidTraffic.h"
#include "MainComponent.h"
#include "MessageLoop.h"
#include "SimulatedMeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    void clickMainButton (MainComponent& wizard)
    {
        auto* button = dynamic_cast<juce::Button*> (wizard.findChildWithID (MainComponent::mainButtonId));
        ASSERT_NE (button, nullptr);
        ASSERT_TRUE (button->isVisible());
        button->triggerClick(); // delivered through the message loop
    }

    /** Pumps the message loop until the wizard is in the given state, noting each state it passes
        through; true if it got there in time. */
    bool waitForState (MainComponent& wizard, WizardState target, std::vector<WizardState>& seen, int timeoutMs)
    {
        return MessageLoop::pumpUntil (
            [&]
            {
                if (seen.empty() || seen.back() != wizard.getState())
                    seen.push_back (wizard.getState());

                return wizard.getState() == target;
            },
            timeoutMs);
    }
} // namespace

// The first open of the meter takes 5 s, so the main-firmware search gives up and the error page
// shows; RETRY is pressed at once. The failed MainFirmware's open completes while the BootLoader
// looks for the meter in vain (the meter still runs its main firmware). It must neither restart the
// meter nor end programming: the wizard goes back to the main-firmware stage, which restarts the
// meter, and the up-to-date page comes only after the meter has been programmed and finished.
TEST (WizardOnMeter, LateOpenOfAFailedSearchDoesNotEndTheUpdate)
{
    SimulatedMeter::reset ("timing=instant");
    HidTraffic::delayOpens (5000, 1);
    MainComponent wizard;
    std::vector<WizardState> seen{ wizard.getState() };

    clickMainButton (wizard);
    ASSERT_TRUE (waitForState (wizard, WizardState::connectionProblem, seen, 20000));
    clickMainButton (wizard); // RETRY

    ASSERT_TRUE (waitForState (wizard, WizardState::upToDate, seen, 180000))
        << "stopped in state " << static_cast<int> (wizard.getState());

    // Read as the up-to-date page shows: the meter had been programmed and told to finish.
    const auto meter = SimulatedMeter::summary();
    EXPECT_TRUE (static_cast<bool> (meter["finished"]));
    EXPECT_EQ (meter["flashDigest"].toString(), SimulatedMeter::imageDigest (SimulatedMeter::embeddedImage()));
    EXPECT_EQ (static_cast<int> (meter["restartReports"]), 1) << "only the second search restarts the meter";

    const std::vector<WizardState> expected{ WizardState::welcome,           WizardState::connecting,
                                             WizardState::connectionProblem, WizardState::programming,
                                             WizardState::connecting,        WizardState::programming,
                                             WizardState::upToDate };
    EXPECT_EQ (seen, expected);
}
