#include "ChangelogWindow.h"

ChangelogWindow::ChangelogWindow()
    : FixedSizeDocumentWindow (windowTitle, juce::Colour (0xff36383d), juce::DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);
    setContentNonOwned (&content, true);
    setAlwaysOnTop (true);
    keepPlaceOnceFramed();

    // Shown, the window passes the focus on to its text (the first of its content in reading
    // order), from where Tab reaches the Close button; a window that kept the focus itself would
    // leave Tab nowhere to go. Escape still reaches keyPressed from either.
    setWantsKeyboardFocus (false);
}

ChangelogWindow::~ChangelogWindow()
{
    // The content is a member: detach it before it is destroyed, ahead of the window base.
    clearContentComponent();
}

bool ChangelogWindow::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();

    if (key.getKeyCode() == juce::KeyPress::escapeKey && !modifiers.isShiftDown() && !modifiers.isCtrlDown() &&
        !modifiers.isAltDown())
    {
        // The window belongs to nobody; closing it means deleting it.
        delete this;
        return true;
    }

    return false;
}

void ChangelogWindow::closeButtonPressed()
{
    delete this;
}
