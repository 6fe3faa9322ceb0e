#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The program's appearance: one typeface (the embedded Lato Regular) for every font, a flat grey
    palette, flat rectangular buttons whose shade follows the mouse, and a flat progress bar with
    moving stripes while the progress is not known. A button that has the keyboard focus and asks
    for a focus outline (juce::Component::setHasFocusOutline) carries a thin frame in its caption's
    colour inside its edge; no other button changes.

    Owned by MainComponent, which installs it as the default look-and-feel and takes it out of use
    again before deleting it. Every member runs on the message thread (the framework calls them
    while components paint).
*/
class ZentrovaLookAndFeel final : public juce::LookAndFeel_V3
{
public:
    ZentrovaLookAndFeel();
    ~ZentrovaLookAndFeel() override;

    /** The Lato typeface, whatever the font asks for (name, style, bold or italic). */
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;

    void drawButtonBackground (juce::Graphics& g,
                               juce::Button& button,
                               const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics& g,
                         juce::TextButton& button,
                         bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;
    void drawToggleButton (juce::Graphics& g,
                           juce::ToggleButton& button,
                           bool shouldDrawButtonAsHighlighted,
                           bool shouldDrawButtonAsDown) override;

    int getAlertWindowButtonHeight() override;

    /** None: the buttons draw their own focus mark (the framework's would be a separate window
        around the component). */
    std::unique_ptr<juce::FocusOutline> createFocusOutlineForComponent (juce::Component& component) override;

    /** Known progress (0 <= progress < 1) is a flat fill inside a one-pixel margin; anything else,
        1.0 included, shows slanted stripes that move one pixel to the left every 15 ms. */
    void drawProgressBar (juce::Graphics& g,
                          juce::ProgressBar& progressBar,
                          int width,
                          int height,
                          double progress,
                          const juce::String& textToShow) override;

    static constexpr int alertWindowButtonHeight = 22;
    static constexpr int focusMarkInset = 3;
    static constexpr int stripeStepMs = 15;

private:
#if JUCE_WINDOWS
    // The typeface made straight from the embedded font data. On Windows it registers the font
    // with the system for as long as it lives; latoTypeface is then found by family name.
    juce::Typeface::Ptr embeddedLatoFace;
#endif
    juce::Typeface::Ptr latoTypeface;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZentrovaLookAndFeel)
};
