// WizardKeyboard on the main screen: focus, its mark, and the keys that press the buttons.

#include "UiTestSupport.h"
#include "WizardFixtures.h"

#include <vector>

using namespace uitest;

namespace
{
    const juce::KeyPress returnKey (juce::KeyPress::returnKey);
    // Space carries its text character as a real keystroke would, whereas Return, Tab and Escape
    // are identified by key code alone.
    const juce::KeyPress spaceKey (juce::KeyPress::spaceKey, {}, ' ');
    const juce::KeyPress tabKey (juce::KeyPress::tabKey);
    const juce::KeyPress shiftTabKey (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0);
    const juce::KeyPress escapeKey (juce::KeyPress::escapeKey);
} // namespace

// Visits each state in a fresh window, because where Tab leads depends on whether the page shows
// its main button.
TEST (WizardKeyboard, FocusStartsOnThePageButtonAndTabMovesBetweenTheTwoButtons)
{
    for (const auto state : allStates)
    {
        SCOPED_TRACE (static_cast<int> (state));
        KeyboardWizard wizard;
        ASSERT_TRUE (wizard.focused) << "the window never got the keyboard focus";
        wizard.reach (state);

        juce::Component* mainButton = &wizard.button (MainComponent::mainButtonId);
        juce::Component* changelogButton = &wizard.button (MainComponent::changelogButtonId);
        // A hidden main button cannot take the focus. On such a page SHOW CHANGELOG is the only
        // stop, so Tab and Shift+Tab both leave the focus where it is.
        const auto mainShown = mainButton->isVisible();

        // After each of: the page appearing, Tab, Tab, Shift+Tab.
        const std::vector<juce::Component*> order =
            mainShown
                ? std::vector<juce::Component*>{ mainButton, changelogButton, mainButton, changelogButton }
                : std::vector<juce::Component*>{ changelogButton, changelogButton, changelogButton, changelogButton };

        // With both buttons shown the focus goes round in a ring: main, changelog, then main again
        // past the end. Shift+Tab from there goes backwards past the start and so lands on the
        // changelog button once more.
        EXPECT_EQ (wizard.focus(), order[0]);
        wizard.type (tabKey);
        EXPECT_EQ (wizard.focus(), order[1]);
        wizard.type (tabKey);
        EXPECT_EQ (wizard.focus(), order[2]);
        wizard.type (shiftTabKey);
        EXPECT_EQ (wizard.focus(), order[3]);

        EXPECT_EQ (wizard->getState(), state) << "moving the focus presses nothing";
        EXPECT_EQ (wizard->getChangelogWindow(), nullptr);
    }
}

// Follows one window through three phases whose order matters: focused but unmarked, marked after
// a key, and unmarked again after a mouse press, with the focus itself still in place.
TEST (WizardKeyboard, TheFocusIsMarkedFromTheFirstKeyUntilTheMouseIsUsed)
{
    KeyboardWizard wizard;
    ASSERT_TRUE (wizard.focused);
    auto& mainButton = wizard.button (MainComponent::mainButtonId);
    auto& changelogButton = wizard.button (MainComponent::changelogButtonId);

    // The button's background at rest and the caption's grey. The frame is drawn over the
    // background, so a pixel on it has the first colour without the mark and the second with it.
    const juce::Colour atRest{ 0xff333333 }, mark{ 0xffa0a0a0 };

    // Pixels on the frame three pixels inside a button, away from its caption, and the count of
    // the frame's pixels in the mark's colour.
    const auto frame = [&wizard, mark] (juce::Component& button)
    {
        // At scale 1 one image pixel is one component pixel, and the image starts at the button's
        // top-left corner. The marked count can therefore be compared directly with perimeter().
        const auto shot = wizard->createComponentSnapshot (button.getBounds(), true, 1.0f);
        const auto inner = shot.getBounds().reduced (ZentrovaLookAndFeel::focusMarkInset);
        int marked = 0;
        // The top and bottom rows include the four corners. The side columns below leave them out,
        // so that no corner is counted twice.
        for (int x = inner.getX(); x < inner.getRight(); ++x)
            marked +=
                (shot.getPixelAt (x, inner.getY()) == mark) + (shot.getPixelAt (x, inner.getBottom() - 1) == mark);
        for (int y = inner.getY() + 1; y < inner.getBottom() - 1; ++y)
            marked += (shot.getPixelAt (inner.getX(), y) == mark) + (shot.getPixelAt (inner.getRight() - 1, y) == mark);
        // The first value is the pixel halfway down the frame's left side, for comparing with a
        // shade; the second is the number of marked pixels on all four sides.
        return std::make_pair (shot.getPixelAt (inner.getX(), inner.getCentreY()), marked);
    };
    const auto perimeter = [] (juce::Component& button)
    {
        // The four corners belong to two sides each, hence the minus 4. With an inset of 3, a 150
        // x 30 button has an inner area of 144 x 24 and a frame of 2 * 168 - 4 = 332 pixels, which
        // is also what frame() counts: 2 * 144 + 2 * 22.
        const auto inner = button.getLocalBounds().reduced (ZentrovaLookAndFeel::focusMarkInset);
        return 2 * (inner.getWidth() + inner.getHeight()) - 4;
    };

    // START has the focus, but nobody has touched the keyboard: the page looks as it always did.
    ASSERT_EQ (wizard.focus(), &mainButton);
    EXPECT_EQ (frame (mainButton).first, atRest);
    EXPECT_EQ (frame (changelogButton).first, atRest);

    wizard.type (tabKey);
    ASSERT_EQ (wizard.focus(), &changelogButton);
    // Equality with the perimeter demands an unbroken frame; a gap or a single corner in another
    // shade would lower the count.
    EXPECT_EQ (frame (changelogButton).second, perimeter (changelogButton)) << "a whole frame";
    EXPECT_EQ (frame (mainButton).second, 0);
    uitest::saveScreen (wizard->createComponentSnapshot (wizard->getLocalBounds(), true, 1.0f),
                        "main-welcome-changelog-focused");

    // The second Tab wraps round to START, and the mark has to move with the focus: complete on
    // one button, gone from the other.
    wizard.type (tabKey);
    EXPECT_EQ (frame (mainButton).second, perimeter (mainButton));
    EXPECT_EQ (frame (changelogButton).second, 0);

    // A mouse press anywhere on the screen (here on the logo) puts the mark away.
    const auto now = juce::Time::currentTimeMillis();
    // The events go in at the window's native peer, so they take the framework's own route for
    // mouse input instead of calling a component directly.
    auto& peer = wizard.peer();
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse,
                           { 300.0f, 60.0f },
                           juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                           juce::MouseInputSource::defaultPressure,
                           juce::MouseInputSource::defaultOrientation,
                           now);
    // The same position without a button held, 50 ms later, is the release that completes the
    // click. Without it the framework would go on believing that the left button is down.
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse,
                           { 300.0f, 60.0f },
                           juce::ModifierKeys(),
                           juce::MouseInputSource::defaultPressure,
                           juce::MouseInputSource::defaultOrientation,
                           now + 50);
    MessageLoop::pumpFor (20);
    // The click removes the mark but not the focus. The at-rest shade also shows that START was
    // neither hovered nor pressed by it.
    EXPECT_EQ (wizard.focus(), &mainButton);
    EXPECT_EQ (frame (mainButton).first, atRest);
    EXPECT_EQ (frame (mainButton).second, 0);
}

// Return goes to the main button wherever the focus is, while space goes to the focused button.
// Each case types its keys into a fresh window and compares the whole outcome, not just the state.
TEST (WizardKeyboard, ReturnPressesTheMainButtonAndSpaceTheFocusedOne)
{
    struct Case
    {
        const char* name;
        WizardState from;
        std::vector<juce::KeyPress> keys;
        WizardState expected;
        // The firmware flags tell apart ways of arriving at one state. Programming entered through
        // RETRY has both images, while programming set up by reach() has only the boot loader, so
        // a stray press that started something over would show here.
        bool changelogOpen, mainFirmware, bootLoader;
    };

    // A modifier turns the key into another one: these three must press nothing, although the
    // plain keys press START from the same page.
    const juce::KeyPress ctrlReturn (juce::KeyPress::returnKey, juce::ModifierKeys::ctrlModifier, 0);
    const juce::KeyPress shiftReturn (juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0);
    const juce::KeyPress altSpace (juce::KeyPress::spaceKey, juce::ModifierKeys::altModifier, ' ');

    const Case cases[] = {
        { "Return on START", WizardState::welcome, { returnKey }, WizardState::connecting, false, true, false },
        { "Return with SHOW CHANGELOG focused presses START",
          WizardState::welcome,
          { tabKey, returnKey },
          WizardState::connecting,
          false,
          true,
          false },
        { "space on START", WizardState::welcome, { spaceKey }, WizardState::connecting, false, true, false },
        { "space on SHOW CHANGELOG",
          WizardState::welcome,
          { tabKey, spaceKey },
          WizardState::welcome,
          true,
          false,
          false },
        { "Return on RETRY",
          WizardState::connectionProblem,
          { returnKey },
          WizardState::programming,
          false,
          true,
          true },
        { "space on RETRY", WizardState::connectionProblem, { spaceKey }, WizardState::programming, false, true, true },
        { "Return while connecting presses nothing",
          WizardState::connecting,
          { returnKey },
          WizardState::connecting,
          false,
          true,
          false },
        { "Return while programming presses nothing",
          WizardState::programming,
          { returnKey },
          WizardState::programming,
          false,
          false,
          true },
        { "space while programming opens the changelog beside the running stage",
          WizardState::programming,
          { spaceKey },
          WizardState::programming,
          true,
          false,
          true },
        { "Ctrl+Return", WizardState::welcome, { ctrlReturn }, WizardState::welcome, false, false, false },
        { "Shift+Return", WizardState::welcome, { shiftReturn }, WizardState::welcome, false, false, false },
        { "Alt+space", WizardState::welcome, { altSpace }, WizardState::welcome, false, false, false },
        { "Escape and a letter",
          WizardState::welcome,
          { escapeKey, juce::KeyPress ('s', {}, 's') },
          WizardState::welcome,
          false,
          false,
          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KeyboardWizard wizard;
        ASSERT_TRUE (wizard.focused);
        wizard.reach (c.from);
        // Keys are ignored while a page is new. Without this wait the cases that expect a press
        // would fail, and those that expect none would pass for the wrong reason.
        wizard.settle();

        for (const auto& key : c.keys)
            wizard.type (key);

        EXPECT_EQ (wizard->getState(), c.expected);
        EXPECT_EQ (wizard->getChangelogWindow() != nullptr, c.changelogOpen);
        EXPECT_EQ (wizard->hasMainFirmware(), c.mainFirmware);
        EXPECT_EQ (wizard->hasBootLoader(), c.bootLoader);
    }
}

// In both parts press() without release() stands for the auto-repeat of a key that stays down. The
// first part holds Return across pages, the second holds space while the focus moves to another
// button.
TEST (WizardKeyboard, AHeldKeyPressesOnceAndNeverOnTheNextPage)
{
    // Declared outside both blocks so that it outlives the windows whose CLOSE button it counts.
    RecordingQuits quits;
    {
        KeyboardWizard wizard;
        ASSERT_TRUE (wizard.focused);
        wizard.settle();

        // Return held down from the welcome page to the end of the update: START, and nothing more.
        wizard.press (returnKey);
        ASSERT_EQ (wizard->getState(), WizardState::connecting);
        // Two workers have to finish between START and the last page, one call for each. Return
        // stays down all the while.
        wizard->workerFinished (*awaitedWorker (*wizard));
        wizard->workerFinished (*awaitedWorker (*wizard));
        ASSERT_EQ (wizard->getState(), WizardState::upToDate);
        // Waits out the new page's own delay, so that from here on only the rule about held keys
        // can be what stops the repeats.
        wizard.settle();
        wizard.press (returnKey);
        wizard.press (returnKey);
        // The X server may repeat a key as a release and a press together.
        wizard.type (returnKey);
        wizard.press (returnKey);
        EXPECT_EQ (quits.count(), 0) << "the auto-repeat of the held Return pressed CLOSE";

        // Let go, and press again: CLOSE.
        wizard.release();
        wizard.press (returnKey);
        EXPECT_EQ (quits.count(), 1);
        wizard.release();
    }
    {
        KeyboardWizard wizard;
        ASSERT_TRUE (wizard.focused);
        wizard.settle();

        // Space held on START: the focus moves to SHOW CHANGELOG, which the repeat must not press.
        wizard.press (spaceKey);
        ASSERT_EQ (wizard->getState(), WizardState::connecting);
        auto* changelogButton = &wizard.button (MainComponent::changelogButtonId);
        // The focus may arrive only once the message loop has run, so the test waits for it.
        // Pressing earlier would not show that the repeat spares the newly focused button.
        ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return wizard.focus() == changelogButton; }));
        wizard.settle();
        wizard.press (spaceKey);
        EXPECT_EQ (wizard->getChangelogWindow(), nullptr);
        // After a release the same key on the same button does open the changelog, which shows
        // that only the holding stopped it before.
        wizard.release();
        wizard.press (spaceKey);
        EXPECT_NE (wizard->getChangelogWindow(), nullptr);
    }
}

TEST (WizardKeyboard, KeysPressNothingRightAfterAPageChange)
{
    RecordingQuits quits;
    KeyboardWizard wizard;
    ASSERT_TRUE (wizard.focused);

    wizard.reach (WizardState::connectionProblem);
    // The counter is an unsigned 32-bit value, so the subtraction below gives the elapsed time
    // even when it wraps: from 4294967290 to 4 is 10 ms.
    auto shownAt = juce::Time::getMillisecondCounter();
    wizard.type (returnKey);
    // Only meaningful while the page is still new; a machine that stalled this long proves nothing.
    if (juce::Time::getMillisecondCounter() - shownAt < static_cast<juce::uint32> (WizardKeyboard::settleMs))
    {
        EXPECT_EQ (wizard->getState(), WizardState::connectionProblem) << "Return typed for the page before";
    }
    // The same key works once the delay is over. If a stalled machine let the first Return
    // through, the state is already programming, where Return presses nothing, and the assertion
    // still holds.
    wizard.settle();
    wizard.type (returnKey);
    ASSERT_EQ (wizard->getState(), WizardState::programming);

    // Finishing the programming worker brings up a page whose focused button quits, which makes
    // the quit count the sign of a press.
    wizard->workerFinished (*awaitedWorker (*wizard));
    shownAt = juce::Time::getMillisecondCounter();
    wizard.type (spaceKey);
    if (juce::Time::getMillisecondCounter() - shownAt < static_cast<juce::uint32> (WizardKeyboard::settleMs))
    {
        EXPECT_EQ (quits.count(), 0) << "space typed for the page before";
    }
    wizard.settle();
    wizard.type (spaceKey);
    EXPECT_EQ (quits.count(), 1);
}

TEST (WizardKeyboard, TheChangelogTakesTheFocusAndGivesItBackToTheMainButton)
{
    KeyboardWizard wizard;
    ASSERT_TRUE (wizard.focused);
    wizard.settle();
    auto& mainButton = wizard.button (MainComponent::mainButtonId);

    wizard.type (tabKey);
    wizard.press (spaceKey); // the changelog opens before the key comes up
    auto* changelog = wizard->getChangelogWindow();
    ASSERT_NE (changelog, nullptr);
    // The argument true also accepts the focus on a child of the window, which is where it ends
    // up: in the changelog's editor.
    ASSERT_TRUE (MessageLoop::pumpUntil ([changelog] { return changelog->hasKeyboardFocus (true); }));
    EXPECT_EQ (wizard.focus()->getComponentID(), ChangelogComponent::editorId);
    wizard.release(); // in the changelog

    wizard.type (escapeKey);
    EXPECT_EQ (wizard->getChangelogWindow(), nullptr);
    // SHOW CHANGELOG opened the window, yet the focus returns to START. The space typed next
    // relies on that to begin connecting.
    EXPECT_TRUE (MessageLoop::pumpUntil ([&] { return wizard.focus() == &mainButton; }));

    // The space that came up in the other window is not taken for a held one here.
    wizard.type (spaceKey);
    EXPECT_EQ (wizard->getState(), WizardState::connecting);
}
