#pragma once

#include "BootLoader.h"
#include "DeviceIdentity.h"
#include "MainComponent.h"
#include "MainFirmware.h"
#include "MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

/** The main screen's tests share these: a wizard driven from outside (Wizard), the same wizard in a
    window with the keyboard focus (KeyboardWizard), what each page looks like (Page), and stand-ins
    for the running application that count its quit requests (QuitRecorder, RecordingQuits).

    Message thread only, like the screen itself.
*/
namespace uitest
{
    inline const juce::String welcomePage = "Welcome to the Zentrova Needlecast firmware updater. \n"
                                            "Please follow instrucions bellow:\n"
                                            "\n"
                                            "1. Turn on Zentrova Needlecast.\n"
                                            "2. Connect Zentrova Needlecast\nto the computer with the USB cable.\n"
                                            "3. Be sure that you have only one Needlecast\nconnected to the computer.\n"
                                            "4. Click \"START\" button.\n";
    inline const juce::String connectingPage = "Connecting...";
    inline const juce::String upToDatePage = "Your Zentrova Needlecast is up-to-date!\n"
                                             "All you need is to close update app and to turn on Needlecast.";
    inline const juce::String problemPage = "There is problem with connection:\n"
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

    inline const Page welcome{ WizardState::welcome, "START", false, welcomePage };
    inline const Page connecting{ WizardState::connecting, nullptr, false, connectingPage };
    inline const Page programming{ WizardState::programming, nullptr, true, connectingPage };
    inline const Page upToDate{ WizardState::upToDate, "CLOSE", false, upToDatePage };
    inline const Page problem{ WizardState::connectionProblem, "RETRY", false, problemPage };

    /** Every state of the wizard, for tests that must hold in each. */
    inline constexpr std::array allStates{ WizardState::welcome,
                                           WizardState::connecting,
                                           WizardState::programming,
                                           WizardState::connectionProblem,
                                           WizardState::upToDate };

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

    /** The worker the wizard's current page waits for, in whose name a test reports; none on the
        pages that wait for no worker. */
    inline const DeviceWorker* awaitedWorker (const MainComponent& wizard)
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
} // namespace uitest
