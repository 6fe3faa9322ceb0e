#include "WizardKeyboard.h"

WizardKeyboard::WizardKeyboard (juce::Component& screenToServe, juce::Button& main, juce::Button& other)
    : screen (screenToServe)
    , mainButton (main)
    , otherButton (other)
{
    // The buttons hear a key before the framework's own handling of it: a focused button would
    // otherwise press itself on Return, so that Return on SHOW CHANGELOG would open the changelog
    // instead of pressing the page's main button.
    mainButton.addKeyListener (this);
    otherButton.addKeyListener (this);
    mainButton.setExplicitFocusOrder (1);
    otherButton.setExplicitFocusOrder (2);

    screen.addMouseListener (this, true);
    screen.addComponentListener (this);
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

WizardKeyboard::~WizardKeyboard()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    screen.removeComponentListener (this);
    screen.removeMouseListener (this);
    otherButton.removeKeyListener (this);
    mainButton.removeKeyListener (this);

    if (auto* window = watchedWindow.getComponent())
        window->removeComponentListener (this);
}

void WizardKeyboard::pageChanged()
{
    pageShownAtMs = juce::Time::getMillisecondCounter();
    focusReturning = false;

    // Taking the focus while the window does not have it would pull the window in front of
    // whatever the user is doing elsewhere (or of the changelog); the focus moves when it returns.
    const auto* focused = juce::Component::getCurrentlyFocusedComponent();
    const auto* peer = screen.getPeer();

    // Hiding a focused button can leave the focus with nobody while the window still has it.
    if (isInWindow (focused) || (focused == nullptr && peer != nullptr && peer->isFocused()))
        focusPageButton();
    else
        focusPending = true;
}

void WizardKeyboard::returnFocusWhenClosed (juce::Component& window)
{
    if (auto* previous = watchedWindow.getComponent())
        previous->removeComponentListener (this);

    watchedWindow = &window;
    window.addComponentListener (this);
}

bool WizardKeyboard::keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent)
{
    const auto isReturn = key.isKeyCode (juce::KeyPress::returnKey);
    const auto isSpace = key.isKeyCode (juce::KeyPress::spaceKey);

    if (!isReturn && !isSpace && !key.isKeyCode (juce::KeyPress::tabKey))
        return false;

    // The user acts on the focus as it is now; a move still waiting must not undo a Tab.
    focusPending = false;
    focusReturning = false;
    setMarkingFocus (true);

    if (!isReturn && !isSpace)
        return false; // Tab: the framework moves the focus

    // Every Return and space is used up here, also those that press nothing, so that the focused
    // button never presses itself on one.
    auto& keyState = isReturn ? returnKey : spaceKey;
    ++keyState.presses;

    if (keyState.held)
        return true; // the key's auto-repeat

    keyState.held = true;

    const auto sincePageShownMs = juce::Time::getMillisecondCounter() - pageShownAtMs;

    if (key.getModifiers().isAnyModifierKeyDown() || sincePageShownMs < static_cast<juce::uint32> (settleMs))
        return true;

    auto* target = isReturn ? &mainButton : dynamic_cast<juce::Button*> (originatingComponent);

    if (target != nullptr && target->isShowing() && target->isEnabled())
        target->triggerClick();

    return true;
}

bool WizardKeyboard::keyStateChanged (bool isKeyDown, juce::Component*)
{
    if (isKeyDown)
        return false;

    // The framework does not say which key went up, and a release may be half of an auto-repeat:
    // a held key is let go only if it is still up, and was not pressed again, a moment later. The
    // check is this object's own timer, so that none is left waiting once the screen is gone.
    for (auto* keyState : { &returnKey, &spaceKey })
        keyState->pressesAtRelease = keyState->presses;

    startTimer (releaseCheckMs);
    return false;
}

void WizardKeyboard::timerCallback()
{
    stopTimer();

    for (const auto* keyState : { &returnKey, &spaceKey })
        if (keyState->held)
            forgetIfReleased (keyState->keyCode, keyState->pressesAtRelease);
}

void WizardKeyboard::mouseDown (const juce::MouseEvent&)
{
    focusReturning = false;
    setMarkingFocus (false);
}

void WizardKeyboard::componentParentHierarchyChanged (juce::Component& component)
{
    // A window keeps the focus itself when it is activated if it wants it, and from there Tab and
    // Return reach nothing. Without it, the window hands the focus to its first button in Tab
    // order: the page's button.
    if (&component == &screen)
        if (auto* window = screen.getTopLevelComponent(); window != &screen)
            window->setWantsKeyboardFocus (false);
}

void WizardKeyboard::componentBeingDeleted (juce::Component& window)
{
    if (&window == &screen)
        return;

    window.removeComponentListener (this);

    // The window is still on the desktop here. Only a window that had the focus hands it back:
    // one closed from elsewhere must not pull this one to the front.
    const auto* peer = window.getPeer();

    if (!window.hasKeyboardFocus (true) && (peer == nullptr || !peer->isFocused()))
        return;

    // Later, once the window and its content are gone.
    juce::MessageManager::callAsync (
        [self = juce::WeakReference<WizardKeyboard> (this)]
        {
            if (auto* keyboard = self.get())
                keyboard->takeFocusBack();
        });
}

void WizardKeyboard::takeFocusBack()
{
    // A window manager gives this window the focus back a moment after the other one has gone, and
    // the framework then hands it to whichever button had it before that window opened: until the
    // user moves it, the focus belongs to the page's button.
    focusReturning = true;
    focusPageButton();
}

void WizardKeyboard::globalFocusChanged (juce::Component* focusedComponent)
{
    const auto inWindow = isInWindow (focusedComponent);

    // A key released while the focus was elsewhere was never heard of here.
    if (inWindow && !focusWasInWindow)
        for (auto* keyState : { &returnKey, &spaceKey })
            keyState->held = juce::KeyPress::isKeyCurrentlyDown (keyState->keyCode);

    focusWasInWindow = inWindow;

    // A window that gets the focus back hands it to the button that had it last without telling
    // the button that has it now, which would keep its mark: both are drawn again at every change.
    if (markingFocus)
        for (auto* button : { &mainButton, &otherButton })
            button->repaint();

    if (inWindow && (focusPending || (focusReturning && focusedComponent != &pageButton())))
        focusPageButton();
}

juce::Button& WizardKeyboard::pageButton() const noexcept
{
    return mainButton.isVisible() ? mainButton : otherButton;
}

void WizardKeyboard::focusPageButton()
{
    focusPending = false;
    auto& button = pageButton();

    if (!button.hasKeyboardFocus (false))
        button.grabKeyboardFocus();
}

bool WizardKeyboard::isInWindow (const juce::Component* component) const
{
    const auto* window = screen.getTopLevelComponent();
    return component != nullptr && (component == window || window->isParentOf (component));
}

void WizardKeyboard::setMarkingFocus (bool shouldMark)
{
    if (markingFocus == shouldMark)
        return;

    markingFocus = shouldMark;

    for (auto* button : { &mainButton, &otherButton })
    {
        button->setHasFocusOutline (shouldMark);
        button->repaint();
    }
}

void WizardKeyboard::forgetIfReleased (int keyCode, juce::uint32 pressesAtRelease)
{
    auto& keyState = stateOf (keyCode);

    if (keyState.presses == pressesAtRelease && !juce::KeyPress::isKeyCurrentlyDown (keyCode))
        keyState.held = false;
}
