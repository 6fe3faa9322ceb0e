#include "ChangelogComponent.h"

#include "BinaryData.h"

ChangelogComponent::ChangelogComponent()
{
    closeButton.setButtonText ("Close");
    closeButton.setComponentID (closeButtonId);
    // Marked only when Tab brings the focus to it: a click does not take the focus, so the button
    // keeps its plain shades under the mouse.
    closeButton.setHasFocusOutline (true);
    closeButton.setMouseClickGrabsKeyboardFocus (false);
    addAndMakeVisible (closeButton);

    // Closing goes through the window's own close path, as the title bar's close box does.
    closeButton.onClick = [this]
    {
        if (auto* peer = getPeer())
            peer->getComponent().userTriedToCloseWindow();
    };

    // The stream copies the data and is given its size: the text is not zero-terminated.
    juce::MemoryInputStream changelogStream (
        BinaryData::Needlecast_changelog_txt, static_cast<size_t> (BinaryData::Needlecast_changelog_txtSize), true);
    changelogText = changelogStream.readEntireStreamAsString();

    changelogEditor.setComponentID (editorId);
    changelogEditor.setMultiLine (true);
    changelogEditor.setReadOnly (true);
    changelogEditor.setCaretVisible (false);
    changelogEditor.setFont (juce::Font (15.0f));
    changelogEditor.setText (changelogText, true);
    addAndMakeVisible (changelogEditor);

    setSize (100, 100);
}

ChangelogComponent::~ChangelogComponent() = default;

void ChangelogComponent::paint (juce::Graphics&) {}

bool ChangelogComponent::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress (juce::KeyPress::spaceKey) && closeButton.hasKeyboardFocus (false))
    {
        closeButton.triggerClick();
        return true;
    }

    return false;
}

void ChangelogComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();

    changelogEditor.setBounds (10, 10, width - 20, height - 80);
    // Five pixels left of the centre, as the window has always had it.
    closeButton.setBounds (width / 2 - 80, height - 50, 150, 30);
}
