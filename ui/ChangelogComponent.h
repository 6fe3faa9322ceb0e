#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The changelog window's content: the carried firmware changelog in a read-only editor, and a
    Close button that closes the window showing it. From the keyboard, Tab moves between the two;
    Return or space presses the Close button when it has the focus, which it shows.

    Held by value in ChangelogWindow. Message thread only.
*/
class ChangelogComponent final : public juce::Component
{
public:
    ChangelogComponent();
    ~ChangelogComponent() override;

    /** Draws nothing: the window's background shows around the editor and the button. */
    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Space on the focused Close button presses it (the framework's buttons take only Return). */
    bool keyPressed (const juce::KeyPress& key) override;

    static constexpr const char* closeButtonId = "closeButton";
    static constexpr const char* editorId = "changelogEditor";

private:
    juce::TextButton closeButton;
    juce::String changelogText;
    juce::TextEditor changelogEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogComponent)
};
