// MainComponent as painted: the layout of every page, and the logo with its shadow.

#include "BinaryData.h"
#include "UiTestSupport.h"
#include "WizardFixtures.h"

using namespace uitest;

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

TEST (MainScreen, OnAScaledDesktopThePictureIsTheFullOneScaledDown)
{
    // At 150 % the screen covers 900 x 600 pixels: the half-size copy would have to be enlarged
    // there, so the full picture is scaled down to them instead.
    constexpr float scale = 1.5f;
    constexpr int width = 900, height = 600;

    struct ScopedDesktopScale
    {
        ScopedDesktopScale() { juce::Desktop::getInstance().setGlobalScaleFactor (scale); }
        ~ScopedDesktopScale() { juce::Desktop::getInstance().setGlobalScaleFactor (1.0f); }
    };

    const auto drawnAtScreenSize = [] (const void* data, int size)
    {
        const auto picture = juce::ImageCache::getFromMemory (data, size);
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        g.drawImage (picture, 0, 0, width, height, 0, 0, picture.getWidth(), picture.getHeight());
        return image;
    };
    const auto full = drawnAtScreenSize (BinaryData::background_png, BinaryData::background_pngSize);
    const auto halfEnlarged = drawnAtScreenSize (BinaryData::background_half_png, BinaryData::background_half_pngSize);

    juce::Image shot;
    {
        ScopedDesktopScale scaled;
        Wizard wizard;
        wizard.reach (WizardState::connecting); // one short line in the panel, clear of the meter
        EXPECT_EQ (wizard->getLocalBounds(), juce::Rectangle<int> (600, 400)) << "the layout is the same";
        shot = wizard->createComponentSnapshot (wizard->getLocalBounds(), true, scale);
    }
    uitest::saveScreen (shot, "main-connecting-150");
    ASSERT_EQ (shot.getBounds(), full.getBounds());

    // The shot must be the full picture scaled down, under the panel as well as beside it; the
    // enlarged half-size copy differs from it wherever the picture has detail, as on the meter's
    // dial, which lies under the panel to the right of the status line.
    int pixels = 0, unlikeFull = 0, unlikeHalfEnlarged = 0;
    const auto compare = [&] (juce::Rectangle<int> area, bool underPanel)
    {
        const auto expected = [underPanel] (juce::Colour picture)
        { return underPanel ? Screens::underPanel (picture) : picture; };

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                ++pixels;
                const auto pixel = shot.getPixelAt (x, y);
                unlikeFull += near (pixel, expected (full.getPixelAt (x, y)), 2) ? 0 : 1;
                unlikeHalfEnlarged += near (pixel, expected (halfEnlarged.getPixelAt (x, y)), 3) ? 0 : 1;
            }
    };
    compare ({ 0, 225, 74, 337 }, false);
    compare ({ 828, 225, 72, 305 }, false);
    compare ({ 620, 280, 180, 130 }, true);

    EXPECT_EQ (unlikeFull, 0) << "of " << pixels;
    EXPECT_GT (unlikeHalfEnlarged, pixels / 50) << "of " << pixels;
}
