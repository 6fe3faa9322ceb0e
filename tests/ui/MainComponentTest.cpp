#include "MainComponent.h"
#include "UiTestSupport.h"

#include "BinaryData.h"
#include "BootLoader.h"
#include "DeviceIdentity.h"
#include "MainFirmware.h"

#include <functional>
#include <stdexcept>
#include <thread>

using uitest::hex;
using uitest::near;

namespace
{
    const juce::String welcomePage = "Welcome to the Zentrova Needlecast firmware updater. \n"
                                     "Please follow instrucions bellow:\n"
                                     "\n"
                                     "1. Turn on Zentrova Needlecast.\n"
                                     "2. Connect Zentrova Needlecast\nto the computer with the USB cable.\n"
                                     "3. Be sure that you have only one Needlecast\nconnected to the computer.\n"
                                     "4. Click \"START\" button.\n";
    const juce::String connectingPage = "Connecting...";
    const juce::String upToDatePage = "Your Zentrova Needlecast is up-to-date!\n"
                                      "All you need is to close update app and to turn on Needlecast.";
    const juce::String problemPage = "There is problem with connection:\n"
                                     "Please try again to follow instrucions below:\n\n"
                                     "1. Turn on Zentrova Needlecast.\n"
                                     "2. Connect Zentrova Needlecast\nto the computer with the USB cable.\n"
                                     "3. Be sure that you have only one Needlecast\nconnected to the computer.\n"
                                     "4. Click \"NEXT\" button.\n";

    enum class Event
    {
        mainClick,
        changelogClick,
        finished,
        failed
    };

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
        return "?";
    }

    /** A wizard under test, with the workers it creates never started (the message loop is only
        run for a few milliseconds at a time, far from the workers' 2 s start delay). Worker
        reports are made in the name of the worker of the current stage (see reporter). */
    class Wizard
    {
    public:
        Wizard()
            : component (std::make_unique<MainComponent>())
        {
        }

        MainComponent& operator*() { return *component; }
        MainComponent* operator->() { return component.get(); }

        juce::Button& button (const char* id)
        {
            auto* found = dynamic_cast<juce::Button*> (component->findChildWithID (id));
            if (found == nullptr)
                throw std::runtime_error (std::string ("no child button ") + id);
            return *found;
        }

        AtomicProgressBar& bar()
        {
            auto* found = dynamic_cast<AtomicProgressBar*> (component->findChildWithID (MainComponent::progressBarId));
            if (found == nullptr)
                throw std::runtime_error ("no progress bar");
            return *found;
        }

        void send (Event event)
        {
            switch (event)
            {
                case Event::mainClick:
                    button (MainComponent::mainButtonId).triggerClick(); // delivered through the message loop
                    MessageLoop::pumpFor (20);
                    break;
                case Event::changelogClick:
                    button (MainComponent::changelogButtonId).triggerClick();
                    MessageLoop::pumpFor (20);
                    break;
                case Event::finished:
                    component->workerFinished (reporter());
                    break;
                case Event::failed:
                    component->workerFailed (reporter());
                    break;
            }
        }

        /** The worker the current state waits for; where it waits for none, a worker left over from
            an earlier stage, or else one that the wizard never made. */
        const DeviceWorker& reporter()
        {
            const DeviceWorker* awaited = component->getState() == WizardState::programming
                                              ? static_cast<const DeviceWorker*> (component->getBootLoader())
                                              : component->getMainFirmware();

            if (awaited == nullptr)
                awaited = component->getBootLoader();

            if (awaited != nullptr)
                return *awaited;

            if (stranger == nullptr)
                stranger = std::make_unique<MainFirmware> (
                    *component, DeviceIdentity::vendorId, DeviceIdentity::mainFirmwareProductId);

            return *stranger;
        }

        /** Drives a fresh wizard into the given state along the normal road. */
        void reach (WizardState target)
        {
            switch (target)
            {
                case WizardState::welcome:
                    break;
                case WizardState::connecting:
                    send (Event::mainClick);
                    break;
                case WizardState::connectionProblem:
                    send (Event::mainClick);
                    send (Event::failed);
                    break;
                case WizardState::programming:
                    send (Event::mainClick);
                    send (Event::finished);
                    break;
                case WizardState::upToDate:
                    send (Event::mainClick);
                    send (Event::finished);
                    send (Event::finished);
                    break;
            }
            ASSERT_EQ (component->getState(), target);
        }

    private:
        std::unique_ptr<MainComponent> component;
        std::unique_ptr<MainFirmware> stranger; // reports to the component: destroyed before it
    };

    /** What one state looks like from outside. */
    struct Page
    {
        WizardState state;
        const char* caption; // nullptr: the main button is hidden
        bool barShown;
        juce::String text;
    };

    const Page welcome{ WizardState::welcome, "START", false, welcomePage };
    const Page connecting{ WizardState::connecting, nullptr, false, connectingPage };
    const Page programming{ WizardState::programming, nullptr, true, connectingPage };
    const Page upToDate{ WizardState::upToDate, "CLOSE", false, upToDatePage };
    const Page problem{ WizardState::connectionProblem, "RETRY", false, problemPage };

    struct Transition
    {
        WizardState from;
        Event event;
        Page expected;
        bool mainFirmware, bootLoader;
    };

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

    /** Stands in for the running application, to see CLOSE ask it to quit. */
    class QuitRecorder final : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return "quit recorder"; }
        const juce::String getApplicationVersion() override { return "0"; }
        void initialise (const juce::String&) override {}
        void shutdown() override {}
        void systemRequestedQuit() override { ++quitRequests; }

        int quitRequests = 0;
    };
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
        Wizard wizard;
        wizard.reach (t.from);
        SCOPED_TRACE (juce::String ("from state ") + juce::String (static_cast<int> (t.from)) + " on " +
                      describe (t.event));

        wizard.send (t.event);

        expectPage (wizard, t.expected);
        EXPECT_EQ (wizard->hasMainFirmware(), t.mainFirmware);
        EXPECT_EQ (wizard->hasBootLoader(), t.bootLoader);
        EXPECT_EQ (wizard->getChangelogWindow() != nullptr, t.event == Event::changelogClick);

        if (t.expected.state == WizardState::programming && t.from != WizardState::programming)
        {
            EXPECT_EQ (wizard->getProgress(), -1.0) << "entering programming shows the stripes";
        }
    }
}

TEST (Wizard, CloseAsksTheApplicationToQuitAndStaysOnItsPage)
{
    const auto previousFactory = juce::JUCEApplicationBase::createInstance;
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    {
        QuitRecorder application;
        Wizard wizard;
        wizard.reach (WizardState::upToDate);

        wizard.send (Event::mainClick);

        EXPECT_EQ (application.quitRequests, 1);
        expectPage (wizard, upToDate);
    }
    juce::JUCEApplicationBase::createInstance = previousFactory;
}

TEST (Wizard, StatusLinesReplaceThePageTextUntilTheNextStateChange)
{
    Wizard wizard;
    wizard.send (Event::mainClick);
    EXPECT_EQ (wizard->getStatusText(), connectingPage);

    wizard->showStatus (wizard.reporter(), "Satring bootloader...");
    EXPECT_EQ (wizard->getStatusText(), "Satring bootloader...");

    wizard.send (Event::failed);
    EXPECT_EQ (wizard->getStatusText(), problemPage);

    // The failed worker is still there, but the error page waits for no worker.
    wizard->showStatus (wizard.reporter(), "Device connected");
    EXPECT_EQ (wizard->getStatusText(), problemPage);
}

// A worker that failed stays in its slot while the wizard goes on with a worker of the other kind.
// Whatever it reports later (its thread may still complete a late open) must not touch the stage
// that runs: a late workerFinished of the failed MainFirmware used to end programming on the
// up-to-date page.
TEST (Wizard, ReportsOfALeftOverWorkerChangeNothing)
{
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
        ASSERT_TRUE (wizard->hasMainFirmware() && wizard->hasBootLoader());

        wizard->showStatus (*leftOver, "Device connected");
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

    std::thread worker (
        [&wizard]
        {
            for (int record = 1; record <= 100; ++record)
                wizard->setProgress (record / 400.0);
        });
    MessageLoop::pumpFor (50); // the bar keeps polling while the other thread stores
    worker.join();
    MessageLoop::pumpFor (2 * AtomicProgressBar::refreshIntervalMs + 20);
    EXPECT_EQ (wizard.bar().getCopiedValue(), 0.25);

    // A failed programming stage and a new one start the bar over with the stripes.
    wizard.send (Event::failed);
    wizard.send (Event::finished);
    ASSERT_EQ (wizard->getState(), WizardState::programming);
    EXPECT_EQ (wizard->getProgress(), -1.0);
    EXPECT_EQ (wizard.bar().getCopiedValue(), -1.0);
}

TEST (Wizard, ChangelogOpensOneWindowAtATimeInEveryState)
{
    for (const auto state : { WizardState::welcome,
                              WizardState::connecting,
                              WizardState::programming,
                              WizardState::connectionProblem,
                              WizardState::upToDate })
    {
        SCOPED_TRACE (static_cast<int> (state));
        Wizard wizard;
        wizard.reach (state);

        wizard.send (Event::changelogClick);
        auto* opened = wizard->getChangelogWindow();
        if (opened == nullptr)
            FAIL() << "no changelog window";
        juce::Component::SafePointer<ChangelogWindow> first (opened);
        EXPECT_TRUE (opened->isVisible());
        EXPECT_EQ (opened->getBounds().getCentre(), wizard->getScreenBounds().getCentre());

        wizard.send (Event::changelogClick);
        EXPECT_EQ (wizard->getChangelogWindow(), first.getComponent());

        int open = 0;
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            open += dynamic_cast<ChangelogWindow*> (juce::Desktop::getInstance().getComponent (i)) != nullptr;
        EXPECT_EQ (open, 1);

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
    for (const auto state : { WizardState::welcome, WizardState::connecting, WizardState::programming })
    {
        SCOPED_TRACE (static_cast<int> (state));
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
        EXPECT_EQ (dynamic_cast<ZentrovaLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
    }
}

//==============================================================================
namespace
{
    /** A wizard in a window like the program's main window, which has the keyboard focus; keys go
        in through the window's peer, the way the window system delivers them. */
    class KeyboardWizard : public Wizard
    {
    public:
        KeyboardWizard()
            : window (std::make_unique<juce::DocumentWindow> ("keyboard test", juce::Colours::black, 0, true))
        {
            window->setUsingNativeTitleBar (true);
            window->setContentNonOwned (&**this, true);
            window->setVisible (true);
            // The window takes the focus itself first; the screen passes it on to a button.
            focused = MessageLoop::pumpUntil ([this] { return (*this)->hasKeyboardFocus (true); });
        }

        ~KeyboardWizard() { window->clearContentComponent(); }

        static juce::Component* focus() { return juce::Component::getCurrentlyFocusedComponent(); }

        juce::ComponentPeer& peer()
        {
            auto* focusedComponent = focus();
            auto* peer = focusedComponent != nullptr ? focusedComponent->getPeer() : window->getPeer();
            if (peer == nullptr)
                throw std::runtime_error ("no window to type into");
            return *peer;
        }

        /** The key goes down; pressed again without a release, it is the held key's auto-repeat. */
        void press (const juce::KeyPress& key)
        {
            peer().handleKeyUpOrDown (true);
            peer().handleKeyPress (key);
            MessageLoop::pumpFor (20); // a press clicks through the message loop
        }

        /** The key comes up, and stays up long enough to count as released. */
        void release()
        {
            peer().handleKeyUpOrDown (false);
            MessageLoop::pumpFor (WizardKeyboard::releaseCheckMs + 50);
        }

        /** A quick press and release (the same key again at once would be taken for a repeat). */
        void type (const juce::KeyPress& key)
        {
            press (key);
            peer().handleKeyUpOrDown (false);
            MessageLoop::pumpFor (5);
        }

        /** Waits out the pause after a page change during which keys press nothing. */
        static void settle() { MessageLoop::pumpFor (WizardKeyboard::settleMs + 50); }

        std::unique_ptr<juce::DocumentWindow> window;
        bool focused = false;
    };

    const juce::KeyPress returnKey (juce::KeyPress::returnKey);
    const juce::KeyPress spaceKey (juce::KeyPress::spaceKey, {}, ' ');
    const juce::KeyPress tabKey (juce::KeyPress::tabKey);
    const juce::KeyPress shiftTabKey (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0);
    const juce::KeyPress escapeKey (juce::KeyPress::escapeKey);

    /** Stands in for the running application while it lives. */
    class RecordingQuits
    {
    public:
        RecordingQuits()
            : previousFactory (juce::JUCEApplicationBase::createInstance)
        {
            juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
            application = std::make_unique<QuitRecorder>();
        }

        ~RecordingQuits()
        {
            application.reset();
            juce::JUCEApplicationBase::createInstance = previousFactory;
        }

        int count() const { return application->quitRequests; }

    private:
        juce::JUCEApplicationBase::CreateInstanceFunction previousFactory;
        std::unique_ptr<QuitRecorder> application;
    };
} // namespace

TEST (Keyboard, FocusStartsOnThePageButtonAndTabMovesBetweenTheTwoButtons)
{
    for (const auto state : { WizardState::welcome,
                              WizardState::connecting,
                              WizardState::programming,
                              WizardState::connectionProblem,
                              WizardState::upToDate })
    {
        SCOPED_TRACE (static_cast<int> (state));
        KeyboardWizard wizard;
        ASSERT_TRUE (wizard.focused) << "the window never got the keyboard focus";
        wizard.reach (state);

        juce::Component* mainButton = &wizard.button (MainComponent::mainButtonId);
        juce::Component* changelogButton = &wizard.button (MainComponent::changelogButtonId);
        const auto mainShown = mainButton->isVisible();

        // After each of: the page appearing, Tab, Tab, Shift+Tab.
        const std::vector<juce::Component*> order =
            mainShown
                ? std::vector<juce::Component*>{ mainButton, changelogButton, mainButton, changelogButton }
                : std::vector<juce::Component*>{ changelogButton, changelogButton, changelogButton, changelogButton };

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

TEST (Keyboard, TheFocusIsMarkedFromTheFirstKeyUntilTheMouseIsUsed)
{
    KeyboardWizard wizard;
    ASSERT_TRUE (wizard.focused);
    auto& mainButton = wizard.button (MainComponent::mainButtonId);
    auto& changelogButton = wizard.button (MainComponent::changelogButtonId);

    const juce::Colour atRest{ 0xff333333 }, mark{ 0xffa0a0a0 };

    // Pixels on the frame three pixels inside a button, away from its caption, and the count of
    // the frame's pixels in the mark's colour.
    const auto frame = [&wizard, mark] (juce::Component& button)
    {
        const auto shot = wizard->createComponentSnapshot (button.getBounds(), true, 1.0f);
        const auto inner = shot.getBounds().reduced (ZentrovaLookAndFeel::focusMarkInset);
        int marked = 0;
        for (int x = inner.getX(); x < inner.getRight(); ++x)
            marked +=
                (shot.getPixelAt (x, inner.getY()) == mark) + (shot.getPixelAt (x, inner.getBottom() - 1) == mark);
        for (int y = inner.getY() + 1; y < inner.getBottom() - 1; ++y)
            marked += (shot.getPixelAt (inner.getX(), y) == mark) + (shot.getPixelAt (inner.getRight() - 1, y) == mark);
        return std::make_pair (shot.getPixelAt (inner.getX(), inner.getCentreY()), marked);
    };
    const auto perimeter = [] (juce::Component& button)
    {
        const auto inner = button.getLocalBounds().reduced (ZentrovaLookAndFeel::focusMarkInset);
        return 2 * (inner.getWidth() + inner.getHeight()) - 4;
    };

    // START has the focus, but nobody has touched the keyboard: the page looks as it always did.
    ASSERT_EQ (wizard.focus(), &mainButton);
    EXPECT_EQ (frame (mainButton).first, atRest);
    EXPECT_EQ (frame (changelogButton).first, atRest);

    wizard.type (tabKey);
    ASSERT_EQ (wizard.focus(), &changelogButton);
    EXPECT_EQ (frame (changelogButton).second, perimeter (changelogButton)) << "a whole frame";
    EXPECT_EQ (frame (mainButton).second, 0);
    uitest::saveScreen (wizard->createComponentSnapshot (wizard->getLocalBounds(), true, 1.0f),
                        "main-welcome-changelog-focused");

    wizard.type (tabKey);
    EXPECT_EQ (frame (mainButton).second, perimeter (mainButton));
    EXPECT_EQ (frame (changelogButton).second, 0);

    // A mouse press anywhere on the screen (here on the logo) puts the mark away.
    const auto now = juce::Time::currentTimeMillis();
    auto& peer = wizard.peer();
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse,
                           { 300.0f, 60.0f },
                           juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                           juce::MouseInputSource::defaultPressure,
                           juce::MouseInputSource::defaultOrientation,
                           now);
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse,
                           { 300.0f, 60.0f },
                           juce::ModifierKeys(),
                           juce::MouseInputSource::defaultPressure,
                           juce::MouseInputSource::defaultOrientation,
                           now + 50);
    MessageLoop::pumpFor (20);
    EXPECT_EQ (wizard.focus(), &mainButton);
    EXPECT_EQ (frame (mainButton).first, atRest);
    EXPECT_EQ (frame (mainButton).second, 0);
}

TEST (Keyboard, ReturnPressesTheMainButtonAndSpaceTheFocusedOne)
{
    struct Case
    {
        const char* name;
        WizardState from;
        std::vector<juce::KeyPress> keys;
        WizardState expected;
        bool changelogOpen, mainFirmware, bootLoader;
    };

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
        wizard.settle();

        for (const auto& key : c.keys)
            wizard.type (key);

        EXPECT_EQ (wizard->getState(), c.expected);
        EXPECT_EQ (wizard->getChangelogWindow() != nullptr, c.changelogOpen);
        EXPECT_EQ (wizard->hasMainFirmware(), c.mainFirmware);
        EXPECT_EQ (wizard->hasBootLoader(), c.bootLoader);
    }
}

/** The worker the wizard's current page waits for, in whose name a test reports; none on the
    pages that wait for no worker. */
const DeviceWorker* awaitedWorker (const MainComponent& wizard)
{
    switch (wizard.getState())
    {
        case WizardState::connecting:
            return wizard.getMainFirmware();
        case WizardState::programming:
            return wizard.getBootLoader();
        default:
            return nullptr;
    }
}

TEST (Keyboard, AHeldKeyPressesOnceAndNeverOnTheNextPage)
{
    RecordingQuits quits;
    {
        KeyboardWizard wizard;
        ASSERT_TRUE (wizard.focused);
        wizard.settle();

        // Return held down from the welcome page to the end of the update: START, and nothing more.
        wizard.press (returnKey);
        ASSERT_EQ (wizard->getState(), WizardState::connecting);
        wizard->workerFinished (*awaitedWorker (*wizard));
        wizard->workerFinished (*awaitedWorker (*wizard));
        ASSERT_EQ (wizard->getState(), WizardState::upToDate);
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
        ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return wizard.focus() == changelogButton; }));
        wizard.settle();
        wizard.press (spaceKey);
        EXPECT_EQ (wizard->getChangelogWindow(), nullptr);
        wizard.release();
        wizard.press (spaceKey);
        EXPECT_NE (wizard->getChangelogWindow(), nullptr);
    }
}

TEST (Keyboard, KeysPressNothingRightAfterAPageChange)
{
    RecordingQuits quits;
    KeyboardWizard wizard;
    ASSERT_TRUE (wizard.focused);

    wizard.reach (WizardState::connectionProblem);
    auto shownAt = juce::Time::getMillisecondCounter();
    wizard.type (returnKey);
    // Only meaningful while the page is still new; a machine that stalled this long proves nothing.
    if (juce::Time::getMillisecondCounter() - shownAt < static_cast<juce::uint32> (WizardKeyboard::settleMs))
    {
        EXPECT_EQ (wizard->getState(), WizardState::connectionProblem) << "Return typed for the page before";
    }
    wizard.settle();
    wizard.type (returnKey);
    ASSERT_EQ (wizard->getState(), WizardState::programming);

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

TEST (Keyboard, TheChangelogTakesTheFocusAndGivesItBackToTheMainButton)
{
    KeyboardWizard wizard;
    ASSERT_TRUE (wizard.focused);
    wizard.settle();
    auto& mainButton = wizard.button (MainComponent::mainButtonId);

    wizard.type (tabKey);
    wizard.press (spaceKey); // the changelog opens before the key comes up
    auto* changelog = wizard->getChangelogWindow();
    ASSERT_NE (changelog, nullptr);
    ASSERT_TRUE (MessageLoop::pumpUntil ([changelog] { return changelog->hasKeyboardFocus (true); }));
    EXPECT_EQ (wizard.focus()->getComponentID(), ChangelogComponent::editorId);
    wizard.release(); // in the changelog

    wizard.type (escapeKey);
    EXPECT_EQ (wizard->getChangelogWindow(), nullptr);
    EXPECT_TRUE (MessageLoop::pumpUntil ([&] { return wizard.focus() == &mainButton; }));

    // The space that came up in the other window is not taken for a held one here.
    wizard.type (spaceKey);
    EXPECT_EQ (wizard->getState(), WizardState::connecting);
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
        ASSERT_NE (window, nullptr);
        ASSERT_NE (screen, nullptr);
        EXPECT_EQ (screen->getRole(), juce::AccessibilityRole::group);
        EXPECT_EQ (screen->getTitle(), page.text);
        EXPECT_EQ (screen->getParent(), window);

        // The buttons shown, by their captions, inside the screen; a hidden main button is not there.
        std::vector<juce::String> buttons;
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
    EXPECT_TRUE (start->getActions().invoke (juce::AccessibilityActionType::press));
    MessageLoop::pumpFor (20);
    EXPECT_EQ (wizard->getState(), WizardState::connecting);
    EXPECT_TRUE (wizard->hasMainFirmware());
}

//==============================================================================
namespace
{
    /** The main screen as painted, beside the bare background the way the screen scales it. */
    struct Screens
    {
        static juce::Image bareBackground()
        {
            const auto picture =
                juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
            juce::Image image (juce::Image::ARGB, picture.getWidth() / 2, picture.getHeight() / 2, true);
            juce::Graphics g (image);
            g.drawImage (
                picture, 0, 0, image.getWidth(), image.getHeight(), 0, 0, picture.getWidth(), picture.getHeight());
            return image;
        }

        static juce::Colour underPanel (juce::Colour bare)
        {
            // 60 % black over the picture.
            return bare.interpolatedWith (juce::Colours::black, 0x99 / 255.0f);
        }
    };

    bool isWhite (juce::Colour pixel)
    {
        return pixel.getRed() >= 240 && pixel.getGreen() >= 240 && pixel.getBlue() >= 240;
    }
} // namespace

TEST (MainScreen, EveryPageMatchesTheLayout)
{
    const auto bare = Screens::bareBackground();
    ASSERT_EQ (bare.getBounds(), juce::Rectangle<int> (0, 0, 600, 400));

    const juce::Colour buttonAtRest{ 0xff333333 }, barBackground{ 0xff555555 }, barForeground{ 0xff808080 };
    juce::Image welcomeShot;

    const std::pair<WizardState, const char*> pages[] = {
        { WizardState::welcome, "welcome" },         { WizardState::connecting, "connecting" },
        { WizardState::programming, "programming" }, { WizardState::connectionProblem, "connection-problem" },
        { WizardState::upToDate, "up-to-date" },
    };

    for (const auto& [state, name] : pages)
    {
        SCOPED_TRACE (name);
        Wizard wizard;
        wizard.reach (state);
        MessageLoop::pumpFor (100); // lets the progress bar take up its value, as on screen
        const auto shot = wizard->createComponentSnapshot (wizard->getLocalBounds(), true, 1.0f);
        uitest::saveScreen (shot, juce::String ("main-") + name);
        ASSERT_EQ (shot.getBounds(), bare.getBounds());

        const auto at = [&shot] (int x, int y) { return shot.getPixelAt (x, y); };
        const auto expectBare = [&] (int x, int y)
        { EXPECT_TRUE (near (at (x, y), bare.getPixelAt (x, y))) << x << "," << y << " " << hex (at (x, y)); };
        const auto expectPanel = [&] (int x, int y)
        {
            EXPECT_TRUE (near (at (x, y), Screens::underPanel (bare.getPixelAt (x, y))))
                << x << "," << y << " " << hex (at (x, y));
        };

        // Text panel (50, 150, 500, 225), translucent, corners rounded (the bottom-right one lies
        // under SHOW CHANGELOG).
        for (const auto y : { 170, 250, 340, 355 })
        {
            expectPanel (50, y);
            expectPanel (549, y);
            expectBare (49, y);
            expectBare (550, y);
        }
        for (const auto x : { 100, 200, 420 })
        {
            expectPanel (x, 374);
            expectBare (x, 375);
            expectBare (x, 149);
        }
        expectBare (50, 150);
        expectBare (549, 150);
        expectBare (50, 374);

        // Main button (225, 358, 150, 30): flat and at rest when shown, panel showing when hidden.
        const bool mainShown = wizard.button (MainComponent::mainButtonId).isVisible();
        for (const auto& corner : { juce::Point<int> (225, 358), { 374, 358 }, { 225, 387 }, { 374, 387 } })
        {
            if (mainShown)
                EXPECT_EQ (at (corner.x, corner.y), buttonAtRest) << corner.toString();
            else if (corner.y < 375)
                expectPanel (corner.x, corner.y);
            else
                expectBare (corner.x, corner.y);
        }
        expectPanel (224, 370);
        expectPanel (375, 370);
        expectPanel (300, 357);
        expectBare (300, 388);

        // SHOW CHANGELOG (450, 358, 125, 30) in every state.
        for (const auto& corner : { juce::Point<int> (450, 358), { 574, 358 }, { 450, 387 }, { 574, 387 } })
            EXPECT_EQ (at (corner.x, corner.y), buttonAtRest) << corner.toString();
        expectPanel (449, 370);
        expectBare (575, 380);
        expectBare (500, 388);

        // Progress bar (60, 280, 475, 25), only while programming; its margin is its background.
        if (state == WizardState::programming)
        {
            for (const auto& corner : { juce::Point<int> (60, 280), { 534, 280 }, { 60, 304 }, { 534, 304 } })
                EXPECT_EQ (at (corner.x, corner.y), barBackground) << corner.toString();

            // Still unknown progress: stripes 25 wide every 50 pixels, and no percentage.
            int stripeStarts = 0;
            for (int x = 62; x < 533; ++x)
                stripeStarts += at (x, 292) == barForeground && at (x - 1, 292) != barForeground ? 1 : 0;
            EXPECT_GE (stripeStarts, 9);
            EXPECT_LE (stripeStarts, 10);
        }
        else
        {
            expectPanel (60, 280);
            expectPanel (534, 304);
        }
        expectPanel (59, 292);
        expectPanel (535, 292);
        expectPanel (300, 279);
        expectPanel (300, 305);

        // The page text stays inside (50, 150, 500, 205), 20 pixels above the panel's bottom edge.
        const auto white = [] (int, int, juce::Colour pixel) { return isWhite (pixel); };
        const auto text = uitest::boundsOfPixels (shot, { 50, 150, 500, 225 }, white);
        ASSERT_FALSE (text.isEmpty());
        EXPECT_GE (text.getY(), 150);
        EXPECT_LE (text.getBottom(), 355);
        EXPECT_NEAR (text.getCentreX(), 300, 3);
        if (state == WizardState::connecting || state == WizardState::programming)
        {
            EXPECT_NEAR (text.getCentreY(), 252, 3) << "a status line is centred in the text rectangle";
        }

        // Title: white, centred in (50, 125, 500, 50), the same on every page.
        const auto title = uitest::boundsOfPixels (shot, { 0, 132, 600, 17 }, white);
        ASSERT_FALSE (title.isEmpty());
        EXPECT_NEAR (title.getCentreX(), 300, 3);
        EXPECT_GE (title.getX(), 50);
        EXPECT_LE (title.getRight(), 550);

        if (state == WizardState::welcome)
            welcomeShot = shot;

        int headerDifferences = 0;
        for (int y = 0; y < 149; ++y)
            for (int x = 0; x < 600; ++x)
                headerDifferences += shot.getPixelAt (x, y) != welcomeShot.getPixelAt (x, y) ? 1 : 0;
        EXPECT_EQ (headerDifferences, 0) << "logo and title are the same on every page";
    }
}

TEST (MainScreen, LogoIsFittedIntoItsBoxWithAShadowAroundIt)
{
    const auto bare = Screens::bareBackground();
    Wizard wizard;
    const auto shot = wizard->createComponentSnapshot (wizard->getLocalBounds(), true, 1.0f);

    // Logo: white fill that the picture does not have there. Its box is (50, 20, 500, ~110).
    juce::Image logoMask (juce::Image::SingleChannel, 600, 125, true);
    const auto logo = uitest::boundsOfPixels (shot,
                                              { 0, 0, 600, 125 },
                                              [&] (int x, int y, juce::Colour pixel)
                                              {
                                                  const bool ink = isWhite (pixel) && !isWhite (bare.getPixelAt (x, y));
                                                  if (ink)
                                                      logoMask.setPixelAt (x, y, juce::Colours::white);
                                                  return ink;
                                              });
    ASSERT_FALSE (logo.isEmpty());
    EXPECT_GE (logo.getX(), 49);
    EXPECT_GE (logo.getY(), 19);
    EXPECT_LE (logo.getRight(), 551);
    EXPECT_LE (logo.getBottom(), 132);
    EXPECT_GE (logo.getWidth(), 450) << "the outline is fitted to the box's width";

    // Shadow: pixels changed from the picture, more than three pixels away from the fill.
    int shadowPixels = 0;
    for (int y = 0; y < 125; ++y)
        for (int x = 3; x < 597; ++x)
        {
            bool nearFill = false;
            for (int dy = -3; dy <= 3 && !nearFill; ++dy)
                for (int dx = -3; dx <= 3 && !nearFill; ++dx)
                    nearFill = y + dy >= 0 && y + dy < 125 && logoMask.getPixelAt (x + dx, y + dy).getAlpha() > 0;

            if (!nearFill && !near (shot.getPixelAt (x, y), bare.getPixelAt (x, y), 3))
                ++shadowPixels;
        }
    EXPECT_GT (shadowPixels, 500);
}
