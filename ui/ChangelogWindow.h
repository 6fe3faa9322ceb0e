#pragma once

#include "ChangelogComponent.h"
#include "FixedSizeDocumentWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** A small always-on-top window that shows the firmware changelog the program carries.

    Belongs to nobody: its creator makes it on the heap, keeps only a SafePointer to it, sizes,
    centres and shows it. It deletes itself when closed by its close box, its Close button or a
    plain Escape. Once shown, the keyboard focus is in its text. Message thread only.
*/
class ChangelogWindow final : public FixedSizeDocumentWindow
{
public:
    /** Built invisible at 100 x 100; the creator gives it its size and position and shows it. */
    ChangelogWindow();
    ~ChangelogWindow() override;

    /** Escape without Shift, Ctrl or Alt closes (deletes) the window. */
    bool keyPressed (const juce::KeyPress& key) override;

    /** Deletes the window. */
    void closeButtonPressed() override;

    static constexpr const char* windowTitle = "Changelog";

private:
    ChangelogComponent content;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogWindow)
};
