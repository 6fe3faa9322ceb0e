// MainComponent as the wizard: its pages and workers on every event, the changelog window, and
// the screen as assistive software sees it.

#include "WizardFixtures.h"

#include <functional>
#include <thread>

using namespace uitest;

namespace
{
    // Names the event in failure traces.
    const char* describe (Event event)
    {
        switch (event)
        {
            case Event::mainClick:
                return "main button";
            case Event::changelogClick:
                return "SHOW CHANGELOG";
            case Event::finished:
                return "workerFinished";
            case Event::failed:
                return "workerFailed";
        }
        // Reached only by a value outside the enumeration. With no default case, the compiler can
        // warn when an event is added and not named here.
        return "?";
    }

    // One row: the event sent in a state, the page it must lead to, and whether each of the two
    // worker slots is filled afterwards.
    struct Transition
    {
        WizardState from;
        Event event;
        Page expected;
        bool mainFirmware, bootLoader;
    };

    // A report in a state that waits for no worker changes nothing, and the changelog button never
    // changes the page. The main button on the up-to-date page has no row, because it asks the
    // application to quit and needs the setup of its own test below.
    const Transition transitions[] = {
        { WizardState::welcome, Event::mainClick, connecting, true, false },
        { WizardState::welcome, Event::finished, welcome, false, false },
        { WizardState::welcome, Event::failed, welcome, false, false },
        { WizardState::welcome, Event::changelogClick, welcome, false, false },

        { WizardState::connecting, Event::finished, programming, false, true },
        { WizardState::connecting, Event::failed, problem, true, false },
        { WizardState::connecting, Event::changelogClick, connecting, true, false },

        // RETRY programs at once; the failed MainFirmware stays in its slot.
        { WizardState::connectionProblem, Event::mainClick, programming, true, true },
        { WizardState::connectionProblem, Event::finished, problem, true, false },
        { WizardState::connectionProblem, Event::failed, problem, true, false },
        { WizardState::connectionProblem, Event::changelogClick, problem, true, false },

        { WizardState::programming, Event::finished, upToDate, false, false },
        // Back to the main-firmware stage; the failed BootLoader stays in its slot.
        { WizardState::programming, Event::failed, connecting, true, true },
        { WizardState::programming, Event::changelogClick, programming, false, true },

        { WizardState::upToDate, Event::finished, upToDate, false, false },
        { WizardState::upToDate, Event::failed, upToDate, false, false },
        { WizardState::upToDate, Event::changelogClick, upToDate, false, false },
    };

    // Checks everything a page fixes. A page without a caption is one whose main button is hidden,
    // so the button's text is compared only when there is a caption. The changelog button must be
    // there on every page.
    void expectPage (Wizard& wizard, const Page& page)
    {
        auto& mainButton = wizard.button (MainComponent::mainButtonId);
        auto& changelogButton = wizard.button (MainComponent::changelogButtonId);

        EXPECT_EQ (wizard->getState(), page.state);
        EXPECT_EQ (wizard->getStatusText(), page.text);
        EXPECT_EQ (mainButton.isVisible(), page.caption != nullptr);
        if (page.caption != nullptr)
        {
            EXPECT_EQ (mainButton.getButtonText(), page.caption);
        }
        EXPECT_EQ (wizard.bar().isVisible(), page.barShown);
        EXPECT_TRUE (changelogButton.isVisible());
        EXPECT_EQ (changelogButton.getButtonText(), "SHOW CHANGELOG");
    }
} // namespace

TEST (Wizard, StartsOnTheWelcomePage)
{
    Wizard wizard;
    expectPage (wizard, welcome);
    EXPECT_FALSE (wizard->hasMainFirmware());
    EXPECT_FALSE (wizard->hasBootLoader());
    EXPECT_EQ (wizard->getChangelogWindow(), nullptr);
    EXPECT_EQ (wizard->getWidth(), 600);
    EXPECT_EQ (wizard->getHeight(), 400);
}

TEST (Wizard, EventTable)
{
    for (const auto& t : transitions)
    {
        // A new wizard for each row, so that workers left in their slots or an open changelog
        // cannot carry over to the next.
        Wizard wizard;
        wizard.reach (t.from);
        SCOPED_TRACE (juce::String ("from state ") + juce::String (static_cast<int> (t.from)) + " on " +
                      describe (t.event));

        wizard.send (t.event);

        expectPage (wizard, t.expected);
        EXPECT_EQ (wizard->hasMainFirmware(), t.mainFirmware);
        EXPECT_EQ (wizard->hasBootLoader(), t.bootLoader);
        // The wizard is new, so a window can exist only if this very event opened it.
        EXPECT_EQ (wizard->getChangelogWindow() != nullptr, t.event == Event::changelogClick);

        // Only for rows that enter programming; the changelog row that starts there does not
        // restart the bar.
        if (t.expected.state == WizardState::programming && t.from != WizardState::programming)
        {
            EXPECT_EQ (wizard->getProgress(), -1.0) << "entering programming shows the stripes";
        }
    }
}

TEST (Wizard, CloseAsksTheApplicationToQuitAndStaysOnItsPage)
{
    // JUCE takes the program for a standalone application only while a factory is set, so one that
    // makes nothing stands in for the length of this test.
    const auto previousFactory = juce::JUCEApplicationBase::createInstance;
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    {
        // Declared before the wizard so that it outlives it. The block ends both before the
        // factory is put back.
        QuitRecorder application;
        Wizard wizard;
        wizard.reach (WizardState::upToDate);

        wizard.send (Event::mainClick);

        EXPECT_EQ (application.quitRequests, 1);
        expectPage (wizard, upToDate);
    }
    // The factory is global state and would otherwise reach the tests that run later.
    juce::JUCEApplicationBase::createInstance = previousFactory;
}

TEST (Wizard, StatusLinesReplaceThePageTextUntilTheNextStateChange)
{
    Wizard wizard;
    wizard.send (Event::mainClick);
    EXPECT_EQ (wizard->getStatusText(), connectingPage);

    wizard->showStatus (wizard.reporter(), "Satring bootloader...");
    EXPECT_EQ (wizard->getStatusText(), "Satring bootloader...");

    // A change of state puts the page's own text back over the status line.
    wizard.send (Event::failed);
    EXPECT_EQ (wizard->getStatusText(), problemPage);

    // A status line replaces the text of a page that waits for no worker too, until the next page.
    wizard->showStatus (wizard.reporter(), "Device connected");
    EXPECT_EQ (wizard->getStatusText(), "Device connected");
    // From the problem page this click enters programming, as the event table has it. The text
    // expected is still connectingPage, so the two stages share it.
    wizard.send (Event::mainClick);
    EXPECT_EQ (wizard->getStatusText(), connectingPage);
}

// A worker that failed stays in its slot while the wizard goes on with a worker of the other kind.
// Its end of stage, reported late, must not touch the stage that runs: a late workerFinished of the
// failed MainFirmware used to end programming on the up-to-date page.
TEST (Wizard, ReportsOfALeftOverWorkerChangeNothing)
{
    // reach brings the wizard to a stage with a failed worker left over, leftOver picks that
    // worker out of its slot, and page is what must stay on screen.
    struct Case
    {
        const char* name;
        std::function<void (Wizard&)> reach;
        std::function<const DeviceWorker*(MainComponent&)> leftOver;
        Page page;
    };

    const Case cases[] = {
        { "programming after RETRY, the failed MainFirmware reports",
          [] (Wizard& w)
          {
              w.reach (WizardState::connectionProblem);
              w.send (Event::mainClick);
          },
          [] (MainComponent& c) -> const DeviceWorker* { return c.getMainFirmware(); },
          programming },
        { "connecting after programming failed, the failed BootLoader reports",
          [] (Wizard& w)
          {
              w.reach (WizardState::programming);
              w.send (Event::failed);
          },
          [] (MainComponent& c) -> const DeviceWorker* { return c.getBootLoader(); },
          connecting },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        Wizard wizard;
        testCase.reach (wizard);
        const auto* leftOver = testCase.leftOver (*wizard);
        ASSERT_NE (leftOver, nullptr);
        // Confirms the setup: the left-over worker and the one of the running stage are both
        // there.
        ASSERT_TRUE (wizard->hasMainFirmware() && wizard->hasBootLoader());

        // Taken for the stage's own, either report would move the wizard on: in programming, to
        // the up-to-date page or back to connecting; in connecting, to programming or the problem
        // page. Neither may change the page or empty a slot.
        wizard->workerFinished (*leftOver);
        wizard->workerFailed (*leftOver);

        expectPage (wizard, testCase.page);
        EXPECT_TRUE (wizard->hasMainFirmware());
        EXPECT_TRUE (wizard->hasBootLoader());

        // The worker of the stage is still heard.
        wizard->showStatus (wizard.reporter(), "Programming...");
        EXPECT_EQ (wizard->getStatusText(), "Programming...");
    }

    // The stage's own worker still ends it.
    Wizard wizard;
    // The same route as the first case, with the failed MainFirmware still in its slot, but now
    // the report comes from the worker the stage waits for.
    wizard.reach (WizardState::connectionProblem);
    wizard.send (Event::mainClick);
    wizard.send (Event::finished);
    expectPage (wizard, upToDate);
}

TEST (Wizard, ProgressStoredFromAnotherThreadReachesTheBar)
{
    Wizard wizard;
    wizard.reach (WizardState::programming);
    EXPECT_EQ (wizard.bar().getCopiedValue(), -1.0) << "a freshly shown bar starts with the stripes";

    // Stores 1/400 up to 100/400 while this thread runs the bar. The last value is exactly 0.25 in
    // binary, so it can be compared without a tolerance.
    std::thread worker (
        [&wizard]
        {
            for (int record = 1; record <= 100; ++record)
                wizard->setProgress (record / 400.0);
        });
    MessageLoop::pumpFor (50); // the bar keeps polling while the other thread stores
    // Joined before the last wait, so that the final value is certainly stored. The pump after it
    // then gives the bar two refresh intervals and a little more to pick it up.
    worker.join();
    MessageLoop::pumpFor (2 * AtomicProgressBar::refreshIntervalMs + 20);
    EXPECT_EQ (wizard.bar().getCopiedValue(), 0.25);

    // A failed programming stage and a new one start the bar over with the stripes.
    wizard.send (Event::failed);
    // The failure led back to connecting, so this report starts a second programming stage. Its
    // bar must not begin at the 0.25 of the first.
    wizard.send (Event::finished);
    ASSERT_EQ (wizard->getState(), WizardState::programming);
    EXPECT_EQ (wizard->getProgress(), -1.0);
    EXPECT_EQ (wizard.bar().getCopiedValue(), -1.0);
}

TEST (Wizard, ChangelogOpensOneWindowAtATimeInEveryState)
{
    for (const auto state : allStates)
    {
        SCOPED_TRACE (static_cast<int> (state));
        Wizard wizard;
        wizard.reach (state);

        wizard.send (Event::changelogClick);
        auto* opened = wizard->getChangelogWindow();
        if (opened == nullptr)
            FAIL() << "no changelog window";
        // Turns null when the window is deleted, which the plain pointer cannot show.
        juce::Component::SafePointer<ChangelogWindow> first (opened);
        EXPECT_TRUE (opened->isVisible());
        // The window opens centred over the wizard, wherever that is on the screen.
        EXPECT_EQ (opened->getBounds().getCentre(), wizard->getScreenBounds().getCentre());

        wizard.send (Event::changelogClick);
        EXPECT_EQ (wizard->getChangelogWindow(), first.getComponent());

        // Counts the windows on the desktop itself, since a second one that the wizard had lost
        // track of would not show through its getter. Windows of earlier passes do not disturb the
        // count, because each wizard closes its own when it is destroyed.
        int open = 0;
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            open += dynamic_cast<ChangelogWindow*> (juce::Desktop::getInstance().getComponent (i)) != nullptr;
        EXPECT_EQ (open, 1);

        // The window is deleted within the call. The wizard must then answer null and not hand out
        // the old pointer.
        opened->closeButtonPressed();
        EXPECT_EQ (first, nullptr);
        EXPECT_EQ (wizard->getChangelogWindow(), nullptr);

        wizard.send (Event::changelogClick);
        EXPECT_NE (wizard->getChangelogWindow(), nullptr) << "a new one after the old one closed";
        EXPECT_EQ (wizard->getState(), state);
    }
}

TEST (Wizard, DestroyingItClosesTheChangelogAndReleasesTheLookAndFeel)
{
    // By the event table these are a state without a worker, one with a MainFirmware and one with
    // a BootLoader, so the wizard is destroyed with each kind of slot filled.
    for (const auto state : { WizardState::welcome, WizardState::connecting, WizardState::programming })
    {
        SCOPED_TRACE (static_cast<int> (state));
        // Outside the inner block, so that it can still be asked after the wizard is gone.
        juce::Component::SafePointer<ChangelogWindow> changelog;
        {
            Wizard wizard;
            wizard.reach (state);
            wizard.send (Event::changelogClick);
            changelog = wizard->getChangelogWindow();
            ASSERT_NE (changelog, nullptr);
            EXPECT_NE (dynamic_cast<ZentrovaLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
        }
        EXPECT_EQ (changelog, nullptr);
        // Had the default still pointed at the wizard's look and feel, components made later would
        // draw through a destroyed object.
        EXPECT_EQ (dynamic_cast<ZentrovaLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
    }
}

TEST (Accessibility, TheScreenIsNamedByItsTextAndHoldsTheButtonsByCaption)
{
    const Page pages[] = { welcome, connecting, programming, problem, upToDate };

    for (const auto& page : pages)
    {
        SCOPED_TRACE (static_cast<int> (page.state));
        KeyboardWizard wizard;
        ASSERT_TRUE (wizard.focused);
        wizard.reach (page.state);

        auto* window = wizard.window->getAccessibilityHandler();
        auto* screen = wizard->getAccessibilityHandler();
        // A handler can be null, so both are checked before anything is read through them.
        ASSERT_NE (window, nullptr);
        ASSERT_NE (screen, nullptr);
        EXPECT_EQ (screen->getRole(), juce::AccessibilityRole::group);
        EXPECT_EQ (screen->getTitle(), page.text);
        // The screen sits directly under the window, with no unnamed group between them.
        EXPECT_EQ (screen->getParent(), window);

        // The buttons shown, by their captions, inside the screen; a hidden main button is not there.
        std::vector<juce::String> buttons;
        // Only direct children are looked at, and their order counts: the main button, when shown,
        // comes before the changelog button.
        for (auto* child : screen->getChildren())
            if (child->getRole() == juce::AccessibilityRole::button)
                buttons.push_back (child->getTitle());

        std::vector<juce::String> expected;
        if (page.caption != nullptr)
            expected.push_back (page.caption);
        expected.push_back ("SHOW CHANGELOG");
        EXPECT_EQ (buttons, expected);

        // A status line from the worker the page waits for is what the screen is named by until the
        // next page.
        if (const auto* worker = awaitedWorker (*wizard))
        {
            wizard->showStatus (*worker, "Device connected");
            // Read through the handler fetched before the status changed, so the title has to
            // follow the text and not be fixed when the handler is made.
            EXPECT_EQ (screen->getTitle(), "Device connected");
        }
    }
}

TEST (Accessibility, PressingAButtonThroughItsHandlerIsAClick)
{
    KeyboardWizard wizard;
    ASSERT_TRUE (wizard.focused);
    auto* start = wizard.button (MainComponent::mainButtonId).getAccessibilityHandler();
    ASSERT_NE (start, nullptr);
    // invoke() returns true only if the button offers a press action.
    EXPECT_TRUE (start->getActions().invoke (juce::AccessibilityActionType::press));
    // The press is delivered as a posted click, so the state changes once the message loop has
    // run. The outcome is that of the main button on the welcome page: connecting, with a
    // MainFirmware in its slot.
    MessageLoop::pumpFor (20);
    EXPECT_EQ (wizard->getState(), WizardState::connecting);
    EXPECT_TRUE (wizard->hasMainFirmware());
}
