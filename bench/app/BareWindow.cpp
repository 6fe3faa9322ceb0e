/** A bare JUCE window for comparison with the updater's start-up time and memory, built as the
    updater's main window is: the same framework library, the same display preparation, the same
    FixedSizeDocumentWindow (native title bar, not resizable, painted as it is shown) made with the
    same calls, a 600 x 400 content and the same embedded Lato face made the default font, but none
    of the updater's pictures, wizard or device code. Everything runs on the message thread. */

#include "FixedSizeDocumentWindow.h"
#include "LatoRegular_ttf.h"
#include "native/NativeWindowSystem.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    constexpr int windowWidth = 600;
    constexpr int windowHeight = 400;

    class BareLookAndFeel final : public juce::LookAndFeel_V4
    {
    public:
        BareLookAndFeel()
            : lato (juce::Typeface::createSystemTypefaceFor (BinaryData::LatoRegular_ttf,
                                                             static_cast<size_t> (BinaryData::LatoRegular_ttfSize)))
        {
            // As the updater's look-and-feel does: the default face is the embedded one.
            setDefaultSansSerifTypefaceName ("Lato");
        }

        juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override { return lato; }

    private:
        juce::Typeface::Ptr lato;
    };

    class BareContent final : public juce::Component
    {
    public:
        BareContent()
        {
            // Installed by the content, as the updater's main component installs its own.
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
            setSize (windowWidth, windowHeight);
        }

        ~BareContent() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

        void paint (juce::Graphics& g) override
        {
            // Draws text so that the face is really loaded and glyphs are rendered, as in the updater.
            g.fillAll (juce::Colours::black);
            g.setColour (juce::Colours::white);
            g.setFont (20.0f);
            g.drawText ("Bare window", getLocalBounds(), juce::Justification::centred);
        }

    private:
        BareLookAndFeel lookAndFeel;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BareContent)
    };

    class BareWindow final : public FixedSizeDocumentWindow
    {
    public:
        explicit BareWindow (const juce::String& title)
            : FixedSizeDocumentWindow (title,
                                       juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                           juce::ResizableWindow::backgroundColourId),
                                       DocumentWindow::allButtons,
                                       false)
        {
            // The same calls, in the same order, as the updater's main window.
            setUsingNativeTitleBar (true);
            setResizable (false, false);
            setContentOwned (new BareContent(), true);
            centreWithSize (getWidth(), getHeight());
            addToDesktop();
            setVisible (true);
        }

        ~BareWindow() override { clearContentComponent(); }

        void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BareWindow)
    };

    class BareWindowApplication final : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return "Bare Window"; }
        const juce::String getApplicationVersion() override { return "1.0.0"; }
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise (const juce::String&) override
        {
            // The updater prepares the display, asks for the primary one and takes the desktop's
            // scale before it makes its window; so does this.
            if (!NativeWindowSystem::internCloseProtocolOnNamedDisplay() ||
                juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            {
                setApplicationReturnValue (1);
                quit();
                return;
            }

            NativeWindowSystem::applyDesktopScale ({ windowWidth, windowHeight });
            window = std::make_unique<BareWindow> ("Bare JUCE window");
        }

        void shutdown() override { window.reset(); }

    private:
        std::unique_ptr<BareWindow> window;
    };
} // namespace

START_JUCE_APPLICATION (BareWindowApplication)
