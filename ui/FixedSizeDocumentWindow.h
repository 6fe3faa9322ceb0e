#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A top-level document window whose size nobody but the program can change, under every window
    manager: the size it has when it is first shown.

    The framework makes a window that is not resizable fixed on Windows and macOS through its style.
    On X11 it only tells the window manager where the window is and how large, and each time the
    program moves or sizes the window it replaces the size hints with exactly that, so a window
    manager lets the user maximise the window, make it full screen or drag its frame. This window
    states minimum = maximum = its size (the client area, without the window manager's frame) in
    its size hints before it is shown and after every change of its bounds. Should a window manager
    still impose another size (some put a window full screen whatever its hints say), the window
    leaves the maximised and full-screen states and takes its own size back. This class decides
    when; the requests themselves are NativeWindowSystem's, one source per platform.

    Use it like a juce::DocumentWindow that is not resizable; owned like one. Message thread only.
*/
class FixedSizeDocumentWindow
    : public juce::DocumentWindow
    , private juce::Timer
{
public:
    using juce::DocumentWindow::DocumentWindow;

    void moved() override;
    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

protected:
    /** For a window placed relative to another one: once the window manager has framed it after it
        was first shown, its content is moved back where the program placed it, should the window
        manager have put the frame there instead. Call before showing the window. */
    void keepPlaceOnceFramed();

private:
    /** The size to keep: the one the window was first shown with; until then, its current one. */
    juce::Rectangle<int> getSizeToKeep() const;

    /** Writes the fixed-size hints unless the native window already carries them. */
    void restateFixedSize();

    /** Waits for the window manager's frame after the window is first shown (see
        keepPlaceOnceFramed). */
    void timerCallback() override;

    /** Undoes a size imposed from outside. */
    void takeSizeBack();

    juce::Rectangle<int> shownSize;
    juce::Point<int> shownPosition;
    bool keepsPlace = false;
    int frameWaitTicks = 0;

    static constexpr int frameWaitIntervalMs = 50;
    static constexpr int frameWaitTickLimit = 60;
    bool takingSizeBack = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FixedSizeDocumentWindow)
};
