#include "ZNNeedlecastUpdaterApplication.h"

#include "CarriedFirmware.h"
#include "MainComponent.h"
#include "native/NativeWindowSystem.h"

#include <iostream>

ZNNeedlecastUpdaterApplication::~ZNNeedlecastUpdaterApplication()
{
    mainWindow.reset();
}

juce::String ZNNeedlecastUpdaterApplication::mainWindowTitle()
{
    return juce::String ("Zentrova Needlecast firmware updater - version ") + CarriedFirmware::version;
}

const juce::String ZNNeedlecastUpdaterApplication::getApplicationName()
{
    return applicationName;
}

const juce::String ZNNeedlecastUpdaterApplication::getApplicationVersion()
{
    return applicationVersion;
}

bool ZNNeedlecastUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void ZNNeedlecastUpdaterApplication::initialise (const juce::String&)
{
    // Without a display there is nothing to show; say so instead of failing somewhere inside
    // the windowing code. The close protocol's atoms must exist before the framework first
    // connects, so that comes first.
    if (!NativeWindowSystem::internCloseProtocolOnNamedDisplay() ||
        juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::cerr << "ZN Needlecast Updater needs a graphical display, and none is available "
                     "(is DISPLAY set?)."
                  << std::endl;
        setApplicationReturnValue (1);
        quit();
        return;
    }

    // Before anything is drawn: the main screen decodes its background for the scale it is shown
    // at. The main window is the largest, so it is the one that must fit the screen.
    NativeWindowSystem::applyDesktopScale ({ MainComponent::layoutWidth, MainComponent::layoutHeight });

    wineRepaintPump = WineRepaintPump::createIfRunningUnderWine();
    mainWindow = std::make_unique<MainWindow> (mainWindowTitle());
    heldEventPump = HeldEventPump::createIfNeeded (*mainWindow);
}

void ZNNeedlecastUpdaterApplication::shutdown()
{
    heldEventPump.reset(); // attached to the main window
    mainWindow.reset();
    wineRepaintPump.reset();
}

void ZNNeedlecastUpdaterApplication::anotherInstanceStarted (const juce::String&) {}

void ZNNeedlecastUpdaterApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
ZNNeedlecastUpdaterApplication::MainWindow::MainWindow (const juce::String& title)
    : FixedSizeDocumentWindow (
          title,
          // Taken before the content installs the program's own look-and-feel, so
          // this is the framework default's window background.
          juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
          DocumentWindow::allButtons,
          // Not on the desktop yet: switching to the native title bar would rebuild a native window
          // already shown, so the user would first see an empty 128 x 128 frame replaced moments
          // later. The window is added once, below, when it is complete.
          false)
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);
    setContentOwned (new MainComponent(), true);
    centreWithSize (getWidth(), getHeight());
    addToDesktop();
    setVisible (true);
}

ZNNeedlecastUpdaterApplication::MainWindow::~MainWindow()
{
    // The content takes its look-and-feel out of use as it goes, which tells every window on the
    // desktop, this one included, that its look-and-feel changed. Left to the base destructors,
    // that would reach a half-destroyed window, which would rebuild its native window on the way
    // out; here the window is still whole and simply repaints.
    clearContentComponent();
}

void ZNNeedlecastUpdaterApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
