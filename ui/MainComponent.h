#pragma once

#include "AtomicProgressBar.h"
#include "ChangelogWindow.h"
#include "DeviceWorkerOwner.h"
#include "UpdateSequence.h"
#include "WizardKeyboard.h"
#include "ZentrovaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

/** The stages of the updater wizard; the numbers are the values kept in MainComponent's state. */
enum class WizardState : int
{
    welcome = 1,
    connecting = 2,
    upToDate = 3,
    programming = 5,
    connectionProblem = 6
};

/** The main window's content: the updater wizard and the main screen in one, a view of the update.

    The update itself is decided by the UpdateSequence it owns (the same engine as the command
    line's): START searches for the meter in its main firmware, RETRY goes straight to its
    bootloader, and the wizard's pages follow what the sequence reports, each state showing its page
    text in a translucent panel and each event of the worker its status line. Where the sequence asks
    what to do about a meter not found, the wizard answers as its pages say: the error page with
    RETRY after the main firmware's search, a new main-firmware search after the bootloader's.

    It owns the program's look-and-feel (installed as the default while it lives), its children (main
    button, SHOW CHANGELOG button, progress bar, which shows the sequence's progress) and the
    sequence. It only watches the changelog window, which deletes itself when closed. A
    WizardKeyboard of its own lets the keyboard press its buttons as a mouse click would.

    Owned by the main window. Everything runs on the message thread except setProgress, which a
    worker may call from its thread, and the background's decoding, which the constructor hands to a
    short-lived helper thread while it builds the rest and waits for before it returns.
*/
class MainComponent final
    : public juce::Component
    , public juce::Button::Listener
    , public DeviceWorkerOwner
    , private UpdateSequence::Listener
{
public:
    MainComponent();

    /** Destroys the workers (stopping their threads and closing the device), closes a changelog
        window that is still open and takes the look-and-feel out of use before deleting it. */
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Assistive software sees the screen as a group named by the text in its panel. */
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    void buttonClicked (juce::Button* button) override;

    /** Shows a status line: it replaces the panel's text in every state, until the next state
        change. The worker named is not looked at. */
    void showStatus (const DeviceWorker& worker, const juce::String& text);

    /** A report made in a worker's name goes to the sequence, as the worker's own would: only the
        worker that the current stage waits for is heard (a worker that failed earlier stays in its
        slot and its reports change nothing). */
    void workerReported (const DeviceWorker& worker, const UpdateReport& report) override;
    void workerFinished (const DeviceWorker& worker) override;
    void workerFailed (const DeviceWorker& worker) override;

    /** Any thread. The fraction of the image programmed, or -1 while it is not known. */
    void setProgress (double newProgress) override;

    /** The current wizard state (read-only view for tests and tools). */
    WizardState getState() const noexcept { return static_cast<WizardState> (state); }

    /** The text the panel currently shows. */
    const juce::String& getStatusText() const noexcept { return statusText; }

    /** The value the progress bar is fed from. */
    double getProgress() const noexcept { return sequence.getProgress(); }

    /** The open changelog window, or nullptr. */
    ChangelogWindow* getChangelogWindow() const noexcept { return changelogWindow.getComponent(); }

    /** Whether a worker of each kind is currently owned. */
    bool hasMainFirmware() const noexcept { return getMainFirmware() != nullptr; }
    bool hasBootLoader() const noexcept { return getBootLoader() != nullptr; }

    /** The workers currently owned, or nullptr (for tests that report in their name). */
    const MainFirmware* getMainFirmware() const noexcept { return sequence.getWorkers().getMainFirmware(); }
    const BootLoader* getBootLoader() const noexcept { return sequence.getWorkers().getBootLoader(); }

    /** The screen's size in logical pixels, which its layout is made for: half the background
        picture's. On a scaled desktop the window is this times the scale. */
    static constexpr int layoutWidth = 600;
    static constexpr int layoutHeight = 400;

    static constexpr const char* title = "ZENTROVA NEEDLECAST FIRMWARE UPDATER";
    static constexpr const char* mainButtonId = "mainButton";
    static constexpr const char* changelogButtonId = "changelogButton";
    static constexpr const char* progressBarId = "progressBar";

private:
    void updateReported (const UpdateReport& report) override;
    void meterNotFound (UpdateSequence::Stage failedSearch) override;

    void setState (int newState);
    void setState (WizardState newState) { setState (static_cast<int> (newState)); }
    bool isIn (WizardState expected) const noexcept { return state == static_cast<int> (expected); }
    void updateText();
    void announceStatusText();
    void showChangelog();

    std::unique_ptr<ZentrovaLookAndFeel> lookAndFeel;
    int state = 0;
    juce::Image background;
    juce::Path logo;
    juce::Rectangle<float> textArea;
    UpdateSequence sequence{ *this }; // the update; its progress outlives the bar that shows it
    std::unique_ptr<AtomicProgressBar> progressBar;
    std::unique_ptr<juce::TextButton> mainButton;
    std::unique_ptr<juce::TextButton> changelogButton;
    juce::String statusText;
    juce::Component::SafePointer<ChangelogWindow> changelogWindow;
    std::unique_ptr<WizardKeyboard> keyboard;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
