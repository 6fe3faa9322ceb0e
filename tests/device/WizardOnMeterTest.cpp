#include "HidSimulatorControl.h"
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

    /** START on a meter that is not in its main firmware: the error page, then RETRY, and the
        update up to the up-to-date page. */
    void startThenRetryToUpToDate (MainComponent& wizard, std::vector<WizardState>& seen)
    {
        clickMainButton (wizard);
        ASSERT_TRUE (waitForState (wizard, WizardState::connectionProblem, seen, 20000));
        clickMainButton (wizard); // RETRY

        ASSERT_TRUE (waitForState (wizard, WizardState::upToDate, seen, 180000))
            << "stopped in state " << static_cast<int> (wizard.getState());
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

    ASSERT_NO_FATAL_FAILURE (startThenRetryToUpToDate (wizard, seen));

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

// The user's story of an interrupted update: the window is closed while the meter is being programmed
// (each frame takes the meter 20 ms, so the answer to the last one comes after the device was closed
// and waits in the meter). The updater is started again (a fresh meter configured from the state the
// first session left, as a new process finds it): START, the error page (the meter is still in its
// bootloader), RETRY. The update must run whole, and the up-to-date page come only after it.
TEST (WizardOnMeter, AnUpdateCutOffWhileProgrammingIsCompletedByTheNextAttempt)
{
    const auto directory = juce::File::createTempFile ("zn-interrupted");
    ASSERT_TRUE (directory.createDirectory());
    const auto stateFile = directory.getChildFile ("meter.json");
    const auto options = "state=" + stateFile.getFullPathName();

    {
        SimulatedMeter::reset ("timing=usb;program_ms=20;" + options);
        MainComponent wizard;
        std::vector<WizardState> seen{ wizard.getState() };
        clickMainButton (wizard);
        ASSERT_TRUE (waitForState (wizard, WizardState::programming, seen, 20000));
        ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return wizard.getProgress() > 0.001; }, 20000));
    } // the window closes

    ASSERT_EQ (zn_sim_save_state(), 0);
    const auto left = juce::JSON::parse (stateFile);
    ASSERT_EQ (left["mode"].toString(), "bootloader");
    ASSERT_EQ (left["waitingReports"].size(), 1) << "the answer to the last program frame waits in the meter";

    SimulatedMeter::reset ("timing=instant;" + options);
    MainComponent wizard;
    std::vector<WizardState> seen{ wizard.getState() };
    ASSERT_NO_FATAL_FAILURE (startThenRetryToUpToDate (wizard, seen));

    const auto meter = SimulatedMeter::summary();
    EXPECT_FALSE (meter["carriedOver"].isVoid());
    EXPECT_EQ (SimulatedMeter::commandRuns(),
               juce::StringArray ({ "checkDevice x1", "erase x1", "program x13390", "finish x1" }));
    EXPECT_EQ (meter["flashDigest"].toString(), SimulatedMeter::imageDigest (SimulatedMeter::embeddedImage()));
    EXPECT_EQ (static_cast<int> (meter["errorCount"]), 0) << juce::JSON::toString (meter["errors"]);
    EXPECT_TRUE (static_cast<bool> (meter["finished"]));

    const std::vector<WizardState> expected{ WizardState::welcome,
                                             WizardState::connecting,
                                             WizardState::connectionProblem,
                                             WizardState::programming,
                                             WizardState::upToDate };
    EXPECT_EQ (seen, expected);
    directory.deleteRecursively();
}

// The meter answers a program frame only after the frame was sent again, and is unplugged when the
// repeat reaches it, so the answer owed for the repeat never comes. The window must not wait for it for
// ever: the programming page says that the meter gave no response, within the bound of the marker's
// attempts, and nothing is written to the meter after that.
TEST (WizardOnMeter, AMeterGoneWhileAnAnswerIsOwedLeavesTheNoResponseText)
{
    SimulatedMeter::reset ("timing=instant;fault=slow,vanish;slow_nth=5;slow_ms=5500;vanish_after=5");
    MainComponent wizard;
    std::vector<WizardState> seen{ wizard.getState() };
    clickMainButton (wizard);
    ASSERT_TRUE (waitForState (wizard, WizardState::programming, seen, 20000));

    // The slow frame's answer after 5.5 s, then at most three marker attempts 5 s apart.
    ASSERT_TRUE (
        MessageLoop::pumpUntil ([&] { return wizard.getStatusText() == "There was no response from device"; }, 60000))
        << "stuck on: " << wizard.getStatusText();

    const auto writes = HidTraffic::writes().size();
    MessageLoop::pumpFor (6000); // past the time an answer to the last attempt was due
    EXPECT_EQ (HidTraffic::writes().size(), writes) << "nothing is written after the no-response text";
    EXPECT_EQ (wizard.getState(), WizardState::programming);
    EXPECT_EQ (wizard.getStatusText(), "There was no response from device");
    EXPECT_FALSE (static_cast<bool> (SimulatedMeter::summary()["finished"]));
}
