#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Makes the main screen usable without a mouse.

    - Return (and Enter on the keypad) presses the main button wherever the focus is on the screen,
      as a dialog's default button; space presses the focused button. Both press through
      juce::Button::triggerClick, the path a click and an accessibility client take.
    - Tab and Shift+Tab move between the main button and the other button (the framework's own
      traversal); after a page change the focus goes to the main button, or to the other button
      while the main one is hidden.
    - A key presses a button only on a fresh press: never on the auto-repeat of a held key (a key
      counts as released once it has stayed up for releaseCheckMs), and not within settleMs of a
      page change (a key typed for the previous page).
    - The focused button is marked (juce::Component::setHasFocusOutline, drawn by the look-and-feel)
      from the first key until the next mouse press on the screen, so that the screen looks
      exactly the same to someone using the mouse.

    The window that shows the screen is told not to take the keyboard focus itself, so that it
    hands it to the page's button whenever it is activated.

    Owned by MainComponent, which calls pageChanged after every page change. It must be destroyed
    before the screen and the buttons it was given. Message thread only.
*/
class WizardKeyboard final
    : private juce::KeyListener
    , private juce::MouseListener
    , private juce::ComponentListener
    , private juce::FocusChangeListener
    , private juce::Timer
{
public:
    WizardKeyboard (juce::Component& screen, juce::Button& mainButton, juce::Button& otherButton);
    ~WizardKeyboard() override;

    /** The page has changed: keys wait settleMs before they press again, and the focus moves to the
        page's button if the screen's window has the focus (otherwise once it gets it back). */
    void pageChanged();

    /** Watches a window opened from the screen (the changelog): if it has the focus when it goes
        away, the focus comes back to the page's button. */
    void returnFocusWhenClosed (juce::Component& window);

    /** Whether the focused button is being marked (the keyboard is in use). */
    bool isMarkingFocus() const noexcept { return markingFocus; }

    static constexpr int settleMs = 500;

    /** How long a released key must stay up before a press counts as new. The X server repeats a
        held key as a release and a press at the same moment, and the framework does not always
        recognise the pair. */
    static constexpr int releaseCheckMs = 150;

private:
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;
    bool keyStateChanged (bool isKeyDown, juce::Component* originatingComponent) override;
    void mouseDown (const juce::MouseEvent& event) override;
    void componentParentHierarchyChanged (juce::Component& component) override;
    void componentBeingDeleted (juce::Component& component) override;
    void globalFocusChanged (juce::Component* focusedComponent) override;

    juce::Button& pageButton() const noexcept;
    void focusPageButton();
    void takeFocusBack();
    bool isInWindow (const juce::Component* component) const;
    void setMarkingFocus (bool shouldMark);

    /** What is known of one of the two keys that press buttons. */
    struct KeyState
    {
        int keyCode;
        bool held = false;                 // pressed and not known to be released: presses are its auto-repeat
        juce::uint32 presses = 0;          // every press seen, auto-repeat included
        juce::uint32 pressesAtRelease = 0; // presses when a key last went up
    };

    KeyState& stateOf (int keyCode) noexcept { return keyCode == returnKey.keyCode ? returnKey : spaceKey; }
    void forgetIfReleased (int keyCode, juce::uint32 pressesAtRelease);

    /** releaseCheckMs after the last key release: lets go of the held keys that stayed up. */
    void timerCallback() override;

    juce::Component& screen;
    juce::Button& mainButton;
    juce::Button& otherButton;

    bool markingFocus = false;
    KeyState returnKey{ juce::KeyPress::returnKey };
    KeyState spaceKey{ juce::KeyPress::spaceKey };
    bool focusPending = false;   // the page changed while the window did not have the focus
    bool focusReturning = false; // a closed window gave the focus back; the user has not moved it since
    bool focusWasInWindow = false;
    juce::uint32 pageShownAtMs = 0;
    juce::Component::SafePointer<juce::Component> watchedWindow;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WizardKeyboard)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WizardKeyboard)
};
