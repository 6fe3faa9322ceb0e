#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Placeholder main screen: sized from the background picture, which it paints. */
class MainComponent final : public juce::Component
{
public:
    MainComponent();
    void paint (juce::Graphics& g) override;

private:
    juce::Image background;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
