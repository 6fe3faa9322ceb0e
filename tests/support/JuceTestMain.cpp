#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Tests that create components, timers or threads need the framework running on the main thread,
// which then acts as the message thread. Listing the tests must work without a display, so the
// framework is brought up only when tests actually run.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    if (testing::GTEST_FLAG (list_tests))
        return RUN_ALL_TESTS();

    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
