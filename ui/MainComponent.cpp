#include "MainComponent.h"

#include "BinaryData.h"
#include "StatusTexts.h"
#include "logoPathData.h"

#include <future>
#include <system_error>

namespace
{
    const char* const welcomeText = "Welcome to the Zentrova Needlecast firmware updater. \n"
                                    "Please follow instrucions bellow:\n"
                                    "\n"
                                    "1. Turn on Zentrova Needlecast.\n"
                                    "2. Connect Zentrova Needlecast\nto the computer with the USB cable.\n"
                                    "3. Be sure that you have only one Needlecast\nconnected to the computer.\n"
                                    "4. Click \"START\" button.\n";

    const char* const connectingText = "Connecting...";

    const char* const upToDateText = "Your Zentrova Needlecast is up-to-date!\n"
                                     "All you need is to close update app and to turn on Needlecast.";

    // Step 4 names "NEXT" although the button on this page reads "RETRY".
    const char* const connectionProblemText =
        "There is problem with connection:\n"
        "Please try again to follow instrucions below:\n\n"
        "1. Turn on Zentrova Needlecast.\n"
        "2. Connect Zentrova Needlecast\nto the computer with the USB cable.\n"
        "3. Be sure that you have only one Needlecast\nconnected to the computer.\n"
        "4. Click \"NEXT\" button.\n";

    // The layout, in pixels of the 600 x 400 screen. Insets are measured from the right or bottom edge.
    constexpr int sideMargin = 50; // left and right of the logo, the title and the text panel
    constexpr float logoTop = 20.0f;
    constexpr float titleTop = 125.0f;
    constexpr float titleHeight = 50.0f;
    constexpr float panelTop = 150.0f;
    constexpr int panelBottomInset = 25;
    constexpr int panelTextBottomPadding = 20; // the text is centred above the panel's lowest part
    constexpr int panelMaxLines = 10;
    constexpr int buttonWidth = 150;
    constexpr int changelogButtonWidth = 125;
    constexpr int buttonHeight = 30;
    constexpr int buttonBottomInset = 42;
    constexpr int changelogButtonRightInset = 150;
    constexpr int progressBarLeft = 60;
    constexpr int progressBarRightInset = 65;
    constexpr int progressBarBottomInset = 120;
    constexpr int progressBarHeight = 25;
    constexpr int logoShadowRadius = 10;
    constexpr float fontHeight = 20.0f;
    constexpr float panelCornerSize = 10.0f;
    constexpr int changelogWidth = 500;
    constexpr int changelogHeight = 350;

    /** The background as it is kept: the pixels the display can show, and the size it is shown at. */
    struct LoadedBackground
    {
        juce::Image pixels;
        int shownWidth = 0;
        int shownHeight = 0;
    };

    double displayScale()
    {
        const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        return juce::jlimit (1.0, 2.0, display != nullptr ? display->scale : 1.0);
    }

    // Any thread. The picture is shown at half its size. On a display that shows one pixel per point
    // the half-size copy that comes with it is exactly what is shown: a quarter of the pixels to
    // decode, nothing to scale and no full-size picture in memory while the window is being made.
    // Elsewhere only the pixels the display can show are kept (all of them on a display scaled by
    // two), which saves most of the picture's memory and the scaling on every repaint; it is scaled
    // once here exactly as paint would scale it.
    LoadedBackground loadBackground (double scale)
    {
        if (scale <= 1.0)
        {
            const auto half =
                juce::ImageCache::getFromMemory (BinaryData::background_half_png, BinaryData::background_half_pngSize);
            return { half, half.getWidth(), half.getHeight() };
        }

        const auto picture =
            juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
        LoadedBackground loaded{ picture, picture.getWidth() / 2, picture.getHeight() / 2 };

        const auto keptWidth = juce::roundToInt (picture.getWidth() / 2 * scale);
        const auto keptHeight = juce::roundToInt (picture.getHeight() / 2 * scale);

        if (!picture.isValid() || keptWidth >= picture.getWidth())
            return loaded;

        juce::Image kept (juce::Image::ARGB, keptWidth, keptHeight, true);
        {
            juce::Graphics g (kept);
            g.drawImage (picture, 0, 0, keptWidth, keptHeight, 0, 0, picture.getWidth(), picture.getHeight());
        }
        loaded.pixels = kept;
        return loaded;
    }

    /** The screen as assistive software sees it: a group named by the text in the panel, read at the
        moment it is asked for, so that a screen reader reads the page or the latest status line. */
    class ScreenAccessibilityHandler final : public juce::AccessibilityHandler
    {
    public:
        explicit ScreenAccessibilityHandler (MainComponent& screenToRead)
            : juce::AccessibilityHandler (screenToRead, juce::AccessibilityRole::group)
            , screen (screenToRead)
        {
        }

        juce::String getTitle() const override { return screen.getStatusText(); }

    private:
        MainComponent& screen;
    };

    std::future<LoadedBackground> startLoadingBackground (double scale)
    {
        try
        {
            return std::async (std::launch::async, loadBackground, scale);
        }
        catch (const std::system_error&)
        {
            // No thread to be had: decode it on the caller's thread when it is asked for.
            return std::async (std::launch::deferred, loadBackground, scale);
        }
    }
} // namespace

MainComponent::MainComponent()
{
    // Decoding the background and making the look-and-feel's typeface (which has the framework scan
    // the system's fonts) are the two slow steps of building this screen, each tens of milliseconds
    // on the message thread while the user waits for the window. They do not depend on each other,
    // so the picture is decoded on a helper thread meanwhile.
    auto loading = startLoadingBackground (displayScale());

    // Installed before any child exists, so every child is drawn by it from the start.
    lookAndFeel = std::make_unique<ZentrovaLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    const auto loaded = loading.get();
    background = loaded.pixels;

    // The cache would hold the full-size picture for several seconds more.
    juce::ImageCache::releaseUnusedImages();

    setSize (loaded.shownWidth, loaded.shownHeight);
    const auto width = getWidth();
    const auto height = getHeight();

    {
        juce::MemoryInputStream logoStream (
            BinaryData::logoPathData, static_cast<size_t> (BinaryData::logoPathDataSize), false);
        logo.loadPathFromStream (logoStream);

        // Fitted once here, so paint only fills it.
        const auto bounds = logo.getBounds();
        const auto logoWidth = static_cast<float> (width - 2 * sideMargin);

        if (!bounds.isEmpty())
            logo.applyTransform (
                logo.getTransformToScaleToFit ({ static_cast<float> (sideMargin),
                                                 logoTop,
                                                 logoWidth,
                                                 logoWidth * (bounds.getHeight() / bounds.getWidth()) },
                                               true,
                                               juce::Justification::centred));
    }

    mainButton = std::make_unique<juce::TextButton>();
    mainButton->setComponentID (mainButtonId);
    addAndMakeVisible (*mainButton);
    mainButton->setBounds ((width - buttonWidth) / 2, height - buttonBottomInset, buttonWidth, buttonHeight);
    mainButton->setVisible (false);
    mainButton->addListener (this);

    changelogButton = std::make_unique<juce::TextButton>();
    changelogButton->setComponentID (changelogButtonId);
    addAndMakeVisible (*changelogButton);
    changelogButton->setBounds (
        width - changelogButtonRightInset, height - buttonBottomInset, changelogButtonWidth, buttonHeight);
    changelogButton->setButtonText ("SHOW CHANGELOG");
    changelogButton->addListener (this);

    progressBar = std::make_unique<AtomicProgressBar> (sequence.getProgressValue());
    progressBar->setComponentID (progressBarId);
    addAndMakeVisible (*progressBar);
    progressBar->setBounds (progressBarLeft,
                            height - progressBarBottomInset,
                            width - progressBarLeft - progressBarRightInset,
                            progressBarHeight);
    progressBar->setVisible (false);

    textArea = { static_cast<float> (sideMargin),
                 panelTop,
                 static_cast<float> (width - 2 * sideMargin),
                 static_cast<float> (height) - panelTop - static_cast<float> (panelBottomInset) };

    keyboard = std::make_unique<WizardKeyboard> (*this, *mainButton, *changelogButton);

    // For assistive software the buttons and the bar sit inside the screen, the group that the
    // panel's text names (the keyboard's Tab order is not affected).
    setFocusContainerType (juce::Component::FocusContainerType::focusContainer);

    setState (WizardState::welcome);
}

MainComponent::~MainComponent()
{
    // Before the changelog window goes: its closing must not hand the focus back to this screen.
    keyboard.reset();

    // The changelog window is drawn by this component's look-and-feel, so it must not outlive it.
    if (auto* window = changelogWindow.getComponent())
        delete window;

    changelogWindow = nullptr;

    // Workers first: their destructors stop their timers and threads (which close the device), so
    // nothing calls back into this component or stores a progress once it starts to go away.
    sequence.destroyWorkers();

    mainButton->removeListener (this);
    changelogButton->removeListener (this);

    // Take the look-and-feel out of use before it is deleted with the members.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == lookAndFeel.get())
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void MainComponent::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();

    if (background.isValid())
        g.drawImage (background, 0, 0, width, height, 0, 0, background.getWidth(), background.getHeight());

    juce::DropShadow (juce::Colours::darkgrey, logoShadowRadius, {}).drawForPath (g, logo);

    g.setColour (juce::Colours::white);
    g.fillPath (logo);

    g.setFont (fontHeight);
    g.drawText (
        title,
        juce::Rectangle<float> (
            static_cast<float> (sideMargin), titleTop, static_cast<float> (width - 2 * sideMargin), titleHeight),
        juce::Justification::centredTop,
        true);

    g.setColour (juce::Colours::black.withAlpha (static_cast<juce::uint8> (0x99)));
    g.fillRoundedRectangle (textArea, panelCornerSize);

    g.setColour (juce::Colours::white);
    g.setFont (fontHeight);
    g.drawFittedText (statusText,
                      static_cast<int> (textArea.getX()),
                      static_cast<int> (textArea.getY()),
                      static_cast<int> (textArea.getWidth()),
                      static_cast<int> (textArea.getHeight()) - panelTextBottomPadding,
                      juce::Justification::centred,
                      panelMaxLines,
                      0.0f);
}

void MainComponent::resized()
{
    // The layout is fixed and computed once in the constructor.
}

std::unique_ptr<juce::AccessibilityHandler> MainComponent::createAccessibilityHandler()
{
    return std::make_unique<ScreenAccessibilityHandler> (*this);
}

void MainComponent::buttonClicked (juce::Button* button)
{
    if (button == changelogButton.get())
    {
        showChangelog();
        return;
    }

    if (isIn (WizardState::welcome))
    {
        sequence.searchMainFirmware();
    }
    else if (isIn (WizardState::upToDate))
    {
        if (auto* application = juce::JUCEApplication::getInstance())
            application->systemRequestedQuit();
    }
    else if (isIn (WizardState::connectionProblem))
    {
        // Straight to programming: the device may already wait in its bootloader. The failed
        // MainFirmware stays in its slot until a new one replaces it.
        sequence.searchBootLoader();
    }
}

void MainComponent::showStatus (const DeviceWorker&, const juce::String& text)
{
    statusText = text;
    repaint();
    announceStatusText();
}

void MainComponent::workerReported (const DeviceWorker& worker, const UpdateReport& report)
{
    sequence.workerReported (worker, report);
}

void MainComponent::workerFinished (const DeviceWorker& worker)
{
    sequence.workerFinished (worker);
}

void MainComponent::workerFailed (const DeviceWorker& worker)
{
    sequence.workerFailed (worker);
}

void MainComponent::setProgress (double newProgress)
{
    sequence.setProgress (newProgress);
}

void MainComponent::updateReported (const UpdateReport& report)
{
    const auto show = [this] (const juce::String& text)
    {
        statusText = text;
        repaint();
        announceStatusText();
    };

    // The pages follow the sequence's stages; the worker's events are status lines, which the page
    // text replaces at the next state change.
    switch (report.event)
    {
        case UpdateEvent::searchingMainFirmware:
            setState (WizardState::connecting);
            break;
        case UpdateEvent::searchingBootLoader:
            setState (WizardState::programming);
            break;
        case UpdateEvent::upToDate:
            setState (WizardState::upToDate);
            break;

        case UpdateEvent::mainFirmwareConnected:
        case UpdateEvent::bootLoaderConnected:
            show (StatusTexts::deviceConnected);
            break;
        case UpdateEvent::restarting:
            show (StatusTexts::startingBootLoader);
            break;
        case UpdateEvent::checking:
            show (StatusTexts::checkingDevice);
            break;
        case UpdateEvent::erasing:
            show (StatusTexts::erasing);
            break;
        case UpdateEvent::programming:
            show (StatusTexts::programming);
            break;
        case UpdateEvent::noResponse:
            show (StatusTexts::noResponse);
            break;
        case UpdateEvent::imageNotLoaded:
            show (StatusTexts::imageRewindFailed);
            break;
        case UpdateEvent::imageInvalid:
            show (StatusTexts::invalidImage);
            break;
        case UpdateEvent::verifyResult:
            show ("CRC: " + juce::String (report.verifyFirst) + "." + juce::String (report.verifySecond));

            if (report.verifyFirst == 0 && report.verifySecond == 0)
                show (StatusTexts::verificationPassed);

            break;

        case UpdateEvent::answersOverdue:
            // The page keeps saying that the meter gave no response, and an answer that still comes
            // goes on with the update.
            break;
    }
}

void MainComponent::meterNotFound (UpdateSequence::Stage failedSearch)
{
    switch (failedSearch)
    {
        case UpdateSequence::Stage::mainFirmware:
            setState (WizardState::connectionProblem); // the failed MainFirmware stays in its slot
            break;

        case UpdateSequence::Stage::bootLoader:
            // Back to the main-firmware stage; the failed BootLoader stays in its slot until the next
            // programming stage replaces it.
            sequence.searchMainFirmware();
            break;

        case UpdateSequence::Stage::idle:
        case UpdateSequence::Stage::held:
        case UpdateSequence::Stage::upToDate:
        case UpdateSequence::Stage::stopped:
            break;
    }
}

void MainComponent::setState (int newState)
{
    if (newState == state)
        return;

    switch (static_cast<WizardState> (newState))
    {
        case WizardState::welcome:
            mainButton->setButtonText ("START");
            mainButton->setVisible (true);
            progressBar->setVisible (false);
            break;

        case WizardState::connecting:
            mainButton->setVisible (false);
            progressBar->setVisible (false);
            break;

        case WizardState::upToDate:
            mainButton->setButtonText ("CLOSE");
            mainButton->setVisible (true);
            progressBar->setVisible (false);
            break;

        case WizardState::programming:
            // The sequence has just put the progress back to unknown: the bar starts with its stripes.
            mainButton->setVisible (false);
            progressBar->setVisible (true);
            break;

        case WizardState::connectionProblem:
            mainButton->setButtonText ("RETRY");
            mainButton->setVisible (true);
            progressBar->setVisible (false);
            break;
    }

    state = newState;
    updateText();
    keyboard->pageChanged();
}

void MainComponent::updateText()
{
    switch (static_cast<WizardState> (state))
    {
        case WizardState::welcome:
            statusText = welcomeText;
            break;
        case WizardState::connecting:
        case WizardState::programming:
            statusText = connectingText;
            break;
        case WizardState::upToDate:
            statusText = upToDateText;
            break;
        case WizardState::connectionProblem:
            statusText = connectionProblemText;
            break;
    }

    repaint();
    announceStatusText();
}

void MainComponent::announceStatusText()
{
    // Nothing to tell before the screen is on the desktop (and nothing on platforms without an
    // accessibility backend, where both calls do nothing).
    if (auto* handler = getAccessibilityHandler())
    {
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::titleChanged);
        juce::AccessibilityHandler::postAnnouncement (statusText,
                                                      juce::AccessibilityHandler::AnnouncementPriority::medium);
    }
}

void MainComponent::showChangelog()
{
    if (changelogWindow != nullptr)
        return;

    // The window deletes itself when closed; this component only watches it.
    auto* window = new ChangelogWindow();
    changelogWindow = window;
    keyboard->returnFocusWhenClosed (*window);
    window->centreAroundComponent (this, changelogWidth, changelogHeight);
    window->setVisible (true);
}
