#pragma once

#include "FixedSizeDocumentWindow.h"
#include "HeldEventPump.h"
#include "WineRepaintPump.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The application object: identity strings and the one main window.

    Created by the framework's entry point (START_JUCE_APPLICATION); every member runs on the
    message thread.
*/
class ZNNeedlecastUpdaterApplication final : public juce::JUCEApplication
{
public:
    static constexpr const char* applicationName = "ZN Needlecast Updater";
    static constexpr const char* applicationVersion = "1.0.0";
    /** "Zentrova Needlecast firmware updater - version " and the carried firmware's version. */
    static juce::String mainWindowTitle();

    ZNNeedlecastUpdaterApplication() = default;
    ~ZNNeedlecastUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The main window: native title bar, not resizable, sized by its content and centred.
        Owns the MainComponent. Closing it quits the application.
    */
    class MainWindow final : public FixedSizeDocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& title);

        /** Deletes the content while the window is still whole (see the .cpp). */
        ~MainWindow() override;

        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<WineRepaintPump> wineRepaintPump; // only under wine; see WineRepaintPump.h
    std::unique_ptr<HeldEventPump> heldEventPump;     // only on X11, on the main window; see HeldEventPump.h

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZNNeedlecastUpdaterApplication)
};
