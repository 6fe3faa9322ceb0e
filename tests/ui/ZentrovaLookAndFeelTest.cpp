/*
 * Checks the look-and-feel by calling its drawing methods on blank images and comparing the pixels
 * with shades and shapes worked out here. The fixture makes a new look-and-feel for each test and
 * installs it as the default, so that fonts created in a test resolve through it as well. The
 * button tests share one table of mouse and toggle states, and a changed shade has to be changed
 * there. Progress bars that show stripes depend on the clock, so their test first pins down the
 * moment of drawing. The focus mark is the exception to drawing without a window, because it needs
 * a button that really has the keyboard focus.
 */
#include "ZentrovaLookAndFeel.h"
#include "UiTestSupport.h"

#include "LatoRegular_ttf.h"

#include <cmath>

using uitest::hex;
using uitest::near;

namespace
{
    // The palette's two progress bar colours, repeated here so that the drawing tests do not take
    // their expected values from the object under test.
    const juce::Colour barBackground{ 0xff555555 };
    const juce::Colour barForeground{ 0xff808080 };

    /** Installs a fresh look-and-feel as the default for one test (fonts resolve through the
        default), and takes it out of use again afterwards. */
    class LookAndFeelTest : public ::testing::Test
    {
    protected:
        LookAndFeelTest() { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }
        // The destructor's body runs before the member is destroyed, so the default is reset while
        // the look-and-feel still exists.
        ~LookAndFeelTest() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

        static juce::Image blank (int width, int height)
        {
            // The last argument clears the image to transparent, so a pixel with an alpha above 0
            // is one that the drawing touched.
            return juce::Image (juce::Image::ARGB, width, height, true);
        }

        juce::Image drawBar (double value, const juce::String& text, int width = 475, int height = 25)
        {
            // The progress bar keeps a reference to the double it is given. Here that is the
            // parameter, which outlives the bar.
            juce::ProgressBar bar (value);
            bar.setSize (width, height);
            auto image = blank (width, height);
            juce::Graphics g (image);
            lookAndFeel.drawProgressBar (g, bar, width, height, value, text);
            return image;
        }

        ZentrovaLookAndFeel lookAndFeel;
    };

    // One combination of the flags passed to the drawing methods, with the background and caption
    // colours expected for it.
    struct ButtonCase
    {
        const char* name;
        bool toggled, highlighted, down;
        juce::uint32 background, text;
    };

    // Later rules win: for the background pressed beats hovered; for the text hovered and toggled
    // beat pressed (all three light up the caption).
    const ButtonCase buttonCases[] = {
        { "at rest", false, false, false, 0xff333333, 0xffa0a0a0 },
        { "hovered", false, true, false, 0xff5a5a5a, 0xffe0e0e0 },
        { "pressed", false, true, true, 0xff262626, 0xffe0e0e0 },
        { "pressed, mouse elsewhere", false, false, true, 0xff262626, 0xffe0e0e0 },
        { "toggled", true, false, false, 0xff262626, 0xffe0e0e0 },
        { "toggled and hovered", true, true, false, 0xff5a5a5a, 0xffe0e0e0 },
    };
} // namespace

TEST_F (LookAndFeelTest, EveryFontIsLato)
{
    const juce::Font fonts[] = {
        juce::Font ("DejaVu Serif", 12.0f, juce::Font::plain),
        juce::Font (16.0f),
        juce::Font (16.0f, juce::Font::bold),
        juce::Font (juce::Font::getDefaultMonospacedFontName(), 30.0f, juce::Font::italic),
    };

    // This typeface is the yardstick for the loop below: the other names, sizes and styles must
    // yield the very same object, so bold and italic requests get no face of their own.
    const auto first = lookAndFeel.getTypefaceForFont (fonts[0]);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getName(), "Lato");

    for (const auto& font : fonts)
    {
        SCOPED_TRACE (font.getTypefaceName() + " " + font.getTypefaceStyle());
        EXPECT_EQ (lookAndFeel.getTypefaceForFont (font), first);
        // What the framework itself uses when it draws the font.
        EXPECT_EQ (font.getTypefacePtr()->getName(), "Lato");
    }
}

TEST_F (LookAndFeelTest, PaletteDerivedFromTheTwoGreys)
{
    // Pins the resolved values rather than the way they are derived. The entries of 0x00000000 are
    // fully transparent, so a label lets whatever is behind it show through.
    const std::pair<int, juce::uint32> table[] = {
        { juce::TextButton::buttonColourId, 0xff404040 },
        { juce::TextButton::buttonOnColourId, 0xff404040 },
        { juce::TextButton::textColourOffId, 0xffa0a0a0 },
        { juce::TextButton::textColourOnId, 0xffa0a0a0 },
        { juce::Label::backgroundColourId, 0x00000000 },
        { juce::Label::textColourId, 0xffa0a0a0 },
        { juce::Label::outlineColourId, 0x00000000 },
        { juce::Label::backgroundWhenEditingColourId, 0xff262626 },
        { juce::Label::textWhenEditingColourId, 0xffe0e0e0 },
        { juce::Label::outlineWhenEditingColourId, 0x00000000 },
        { juce::TextEditor::highlightColourId, 0xff404040 },
        { juce::TextEditor::highlightedTextColourId, 0xffe0e0e0 },
        { juce::CaretComponent::caretColourId, 0xffe0e0e0 },
        { juce::PopupMenu::backgroundColourId, 0xffa0a0a0 },
        { juce::PopupMenu::textColourId, 0xff404040 },
        { juce::PopupMenu::highlightedBackgroundColourId, 0xff808080 },
        { juce::PopupMenu::highlightedTextColourId, 0xffffffff },
        { juce::AlertWindow::backgroundColourId, 0xff404040 },
        { juce::AlertWindow::outlineColourId, 0xff000000 },
        { juce::AlertWindow::textColourId, 0xffa0a0a0 },
        { juce::ToggleButton::textColourId, 0xffffffff },
        { juce::ToggleButton::tickColourId, 0xffffffff },
        { juce::ProgressBar::backgroundColourId, 0xff555555 },
        { juce::ProgressBar::foregroundColourId, 0xff808080 },
    };

    // The id is printed in hexadecimal, the form in which the framework's headers define the
    // colour ids.
    for (const auto& [id, argb] : table)
        EXPECT_EQ (lookAndFeel.findColour (id).getARGB(), argb) << "colour id 0x" << juce::String::toHexString (id);

    // Colours it does not set keep the base look-and-feel's (the changelog's white editor).
    EXPECT_EQ (lookAndFeel.findColour (juce::TextEditor::backgroundColourId),
               juce::LookAndFeel_V3().findColour (juce::TextEditor::backgroundColourId));
}

TEST_F (LookAndFeelTest, ButtonBackgroundIsOneFlatShadeFollowingTheMouse)
{
    for (const auto& c : buttonCases)
    {
        SCOPED_TRACE (c.name);
        juce::TextButton button ("START");
        button.setSize (150, 30);
        button.setToggleState (c.toggled, juce::dontSendNotification);

        auto image = blank (150, 30);
        {
            juce::Graphics g (image);
            // The colour handed in is the palette's 0xff404040, while the case at rest expects
            // 0xff333333: the method derives its shade and does not simply fill with its argument.
            lookAndFeel.drawButtonBackground (
                g, button, button.findColour (juce::TextButton::buttonColourId), c.highlighted, c.down);
        }

        // Every pixel, corners included: square, no outline, no gradient.
        int wrongPixels = 0;
        // Compares all 4500 pixels, because a rounded corner or an outline would leave the centre
        // unchanged.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 150; ++x)
                wrongPixels += image.getPixelAt (x, y).getARGB() != c.background ? 1 : 0;

        EXPECT_EQ (wrongPixels, 0) << "e.g. corner " << hex (image.getPixelAt (0, 0)) << ", centre "
                                   << hex (image.getPixelAt (75, 15));
    }
}

TEST_F (LookAndFeelTest, ButtonCaptionIsLatoAtFourFifthsOfTheHeightInItsIndentedArea)
{
    // Loads the typeface straight from the embedded data, so that the expected picture does not
    // depend on the look-and-feel's own font lookup.
    const auto lato = juce::Typeface::createSystemTypefaceFor (BinaryData::LatoRegular_ttf,
                                                               static_cast<size_t> (BinaryData::LatoRegular_ttfSize));

    for (const auto& c : buttonCases)
    {
        SCOPED_TRACE (c.name);
        juce::TextButton button ("START");
        button.setSize (150, 30);
        button.setToggleState (c.toggled, juce::dontSendNotification);

        auto actual = blank (150, 30);
        {
            juce::Graphics g (actual);
            lookAndFeel.drawButtonText (g, button, c.highlighted, c.down);
        }

        // The same caption drawn by hand: Lato at 24 in (9, 4, 132, 22), centred, in the state's colour.
        auto expected = blank (150, 30);
        {
            juce::Graphics g (expected);
            g.setColour (juce::Colour (c.text));
            // The height is 0.8 * 30 = 24. The area leaves 9 pixels on the left and right, 150 -
            // 18 = 132, and 4 at the top and bottom, 30 - 8 = 22.
            g.setFont (juce::Font (lato).withHeight (24.0f));
            g.drawFittedText ("START", 9, 4, 132, 22, juce::Justification::centred, 2, 0.0f);
        }

        // The pictures must agree exactly, transparent pixels included, so a caption shifted by
        // one pixel or drawn in a neighbouring shade fails.
        int differences = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 150; ++x)
                differences += actual.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;

        EXPECT_EQ (differences, 0);
    }
}

TEST_F (LookAndFeelTest, LongCaptionIsSqueezedIntoTheIndentsAndANarrowButtonShowsNone)
{
    const auto inked = [] (int, int, juce::Colour pixel) { return pixel.getAlpha() > 0; };

    juce::TextButton wide ("A CAPTION FAR TOO LONG FOR ONE HUNDRED AND FIFTY PIXELS");
    wide.setSize (150, 30);
    auto image = blank (150, 30);
    {
        juce::Graphics g (image);
        lookAndFeel.drawButtonText (g, wide, false, false);
    }

    const auto ink = uitest::boundsOfPixels (image, image.getBounds(), inked);
    // The indented area runs from x = 9 to 9 + 132 = 141. The first two checks keep the ink inside
    // it; the next two allow 3 pixels at each end for the space around the outer letters.
    EXPECT_GE (ink.getX(), 9);
    EXPECT_LE (ink.getRight(), 141);
    EXPECT_LE (ink.getX(), 12) << "the caption should be squeezed to the full width";
    EXPECT_GE (ink.getRight(), 138);

    juce::TextButton narrow ("X");
    // Six pixels leave no room for a caption between the indents, and the expected result is no
    // ink at all rather than a sliver of a letter.
    narrow.setSize (6, 30);
    auto narrowImage = blank (6, 30);
    {
        juce::Graphics g (narrowImage);
        lookAndFeel.drawButtonText (g, narrow, false, false);
    }
    EXPECT_TRUE (uitest::boundsOfPixels (narrowImage, narrowImage.getBounds(), inked).isEmpty());
}

TEST_F (LookAndFeelTest, KnownProgressFillsInsideAOnePixelMargin)
{
    // 0.5 on 475 x 25 fills (1, 1, 236.5, 23).
    const auto image = drawBar (0.5, {});

    for (int y = 0; y < 25; ++y)
    {
        SCOPED_TRACE ("row " + juce::String (y));
        // The margin takes the first and last of the 25 rows, so rows 1 to 23 are filled.
        const bool filledRow = y >= 1 && y <= 23;
        EXPECT_EQ (image.getPixelAt (0, y), barBackground);
        EXPECT_EQ (image.getPixelAt (1, y), filledRow ? barForeground : barBackground);
        // The fill is (475 - 2) * 0.5 = 236.5 wide and starts at 1, so it ends at x = 237.5.
        // Column 236 is the last one covered completely, 237 is covered by half, and 238 is
        // untouched.
        EXPECT_EQ (image.getPixelAt (236, y), filledRow ? barForeground : barBackground);
        EXPECT_EQ (image.getPixelAt (238, y), barBackground);
        EXPECT_EQ (image.getPixelAt (474, y), barBackground);

        if (filledRow) // the half-covered column lies between the two shades
        {
            const auto edge = image.getPixelAt (237, y).getRed();
            EXPECT_GT (edge, barBackground.getRed());
            EXPECT_LT (edge, barForeground.getRed());
        }
    }
}

TEST_F (LookAndFeelTest, UnknownProgressAndFullProgressShowStripesMovingWithTheClock)
{
    // One period of the pattern is 50 pixels wide, half of it lit and half in the background
    // shade.
    constexpr int width = 475, height = 25, stripe = 2 * height;

    // A negative value means unknown progress. Values of 1 and above have nothing left to fill and
    // must show the same stripes.
    for (const auto value : { -1.0, 1.0, 3.0 })
    {
        SCOPED_TRACE ("progress " + juce::String (value));

        // The pattern depends on the millisecond counter: draw until the counter stayed in one
        // 15 ms step for the whole drawing, so the expected offset is known.
        juce::Image image;
        // Stays at -1 until a drawing falls within one clock step; after 20 failed attempts the
        // assertion below stops the test instead of letting it compare with a guessed offset.
        int offset = -1;
        for (int attempt = 0; attempt < 20 && offset < 0; ++attempt)
        {
            // The pattern moves one pixel per step of 15 ms and repeats after 50 steps, or 750 ms.
            // At a counter of 1000 the step is 66 and the offset 66 % 50 = 16.
            const auto before = juce::Time::getMillisecondCounter() / 15;
            image = drawBar (value, {});
            if (juce::Time::getMillisecondCounter() / 15 == before)
                offset = static_cast<int> (before) % stripe;
        }
        ASSERT_GE (offset, 0);

        int checked = 0, wrong = 0;
        for (int y = 0; y < height; ++y)
        {
            for (int x = 0; x < width; ++x)
            {
                const auto pixel = image.getPixelAt (x, y);

                if (y == 0 || y == height - 1) // one pixel short of the top and bottom
                {
                    wrong += pixel != barBackground ? 1 : 0;
                    continue;
                }

                // Each stripe's left edge runs from (x0, 1) down to (x0 - 25, 24).
                const auto centreX = x + 0.5, centreY = y + 0.5;
                // The slant grows from 0 at y = 1 to 25 * 23 / 23 = 25 at y = 24. Pixel centres
                // are used because coverage is decided around them.
                const auto shift = (stripe * 0.5) * (centreY - 1.0) / (height - 2.0);
                // For example, with offset 16 the pixel (0, 12) has a shift of 25 * 11.5 / 23 =
                // 12.5 and a phase of 0.5 + 16 + 12.5 = 29, which lies in the background half.
                auto phase = std::fmod (centreX + offset + shift, static_cast<double> (stripe));
                if (phase < 0)
                    phase += stripe;

                juce::Colour expected;
                // Phases from 1 to 24 are lit and those from 26 to 49 are not. The strip of one
                // pixel on either side of each edge is skipped, as its shade is a blend.
                if (phase > 1.0 && phase < stripe * 0.5 - 1.0)
                    expected = barForeground;
                else if (phase > stripe * 0.5 + 1.0 && phase < stripe - 1.0)
                    expected = barBackground;
                else
                    continue; // an anti-aliased edge

                ++checked;
                if (!near (pixel, expected, 1)) // the rasteriser leaves the clip's last column 1 short
                {
                    ++wrong;
                    ADD_FAILURE() << x << "," << y << " phase " << phase << " offset " << offset << " " << hex (pixel);
                }
            }
        }

        // Guards against a loop that skips nearly everything and so finds nothing wrong. About 46
        // of 50 phases are compared, well above the three quarters required of the 475 * 23 inner
        // pixels.
        EXPECT_GT (checked, width * (height - 2) * 3 / 4);
        EXPECT_EQ (wrong, 0);
    }
}

TEST_F (LookAndFeelTest, BarsTooSmallForAFillOrStripesShowOnlyTheirBackground)
{
    // None of these leaves any area inside the one-pixel margin: even 2 x 2 comes to 0 x 0.
    const std::pair<int, int> sizes[] = { { 0, 0 }, { 1, 1 }, { 2, 0 }, { 2, 2 }, { 40, 0 } };

    for (const auto& [width, height] : sizes)
    {
        for (const auto value : { 0.5, -1.0, 1.0 })
        {
            SCOPED_TRACE (juce::String (width) + " x " + juce::String (height) + " at " + juce::String (value));
            // The progress bar wants a reference to a double it may read later, and the loop's
            // value is const, hence the copy.
            auto shown = value;
            juce::ProgressBar bar (shown);
            bar.setSize (width, height);

            // The image has a fixed size because a bar of 0 x 0 could not have an image of its
            // own. All 16 pixels must be background, so the drawing has to fill its whole clip
            // area and not just the bar's width and height.
            auto image = blank (4, 4);
            {
                juce::Graphics g (image);
                lookAndFeel.drawProgressBar (g, bar, width, height, value, {});
            }

            int others = 0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    others += image.getPixelAt (x, y) != barBackground ? 1 : 0;
            EXPECT_EQ (others, 0);
        }
    }
}

TEST_F (LookAndFeelTest, PercentageIsDrawnCentredOnlyWhenThereIsText)
{
    // Text ink is the only thing outside the range between the bar's two shades.
    const auto isText = [] (int, int, juce::Colour pixel)
    { return pixel.getRed() < barBackground.getRed() - 2 || pixel.getRed() > barForeground.getRed() + 2; };

    // Without text, neither the fill nor the stripes may produce a pixel outside the two shades.
    // This also shows that isText does not mistake a blended edge for ink.
    for (const auto value : { 0.5, -1.0 })
    {
        const auto image = drawBar (value, {});
        EXPECT_TRUE (uitest::boundsOfPixels (image, image.getBounds(), isText).isEmpty()) << value;
    }

    const auto actual = drawBar (0.5, "50%");
    const auto ink = uitest::boundsOfPixels (actual, actual.getBounds(), isText);
    ASSERT_FALSE (ink.isEmpty());

    // Where Lato at 0.7 x 25 = 17.5 puts the same text, centred in the whole bar.
    auto expected = juce::Image (juce::Image::ARGB, 475, 25, true);
    {
        juce::Graphics g (expected);
        g.fillAll (barBackground);
        g.setColour (barForeground);
        g.fillRect (1.0f, 1.0f, 236.5f, 23.0f);
        g.setColour (juce::Colour::contrasting (barBackground, barForeground));
        // No typeface is named: the font becomes Lato through the default look-and-feel that the
        // fixture installed.
        g.setFont (juce::Font (17.5f));
        g.drawText ("50%", 0, 0, 475, 25, juce::Justification::centred, false);
    }
    // Compares the extent of the ink, not its single pixels. The centre is then checked against
    // 475 / 2, rounded down to 237, in case both pictures were off in the same way.
    EXPECT_EQ (ink, uitest::boundsOfPixels (expected, expected.getBounds(), isText));
    EXPECT_NEAR (ink.getCentreX(), 237, 2);
}

TEST_F (LookAndFeelTest, ToggleBoxOpensForTheTick)
{
    const auto white = juce::Colours::white;

    for (const bool ticked : { false, true })
    {
        SCOPED_TRACE (ticked ? "on" : "off");
        juce::ToggleButton toggle ("Option");
        toggle.setSize (120, 30); // the 22-pixel drawing area sits 4 pixels down
        toggle.setToggleState (ticked, juce::dontSendNotification);

        auto image = blank (120, 30);
        {
            juce::Graphics g (image);
            // Drawn as hovered and pressed, and the box and caption are still expected in plain
            // white.
            lookAndFeel.drawToggleButton (g, toggle, true, true);
        }

        const auto at = [&image] (int x, int y) { return image.getPixelAt (x, y); };
        EXPECT_EQ (at (2, 14), white) << "left edge of the box";
        EXPECT_EQ (at (10, 7), white) << "top edge, left part";
        EXPECT_EQ (at (16, 20), white) << "bottom edge, right part";
        EXPECT_EQ (at (17, 18), white) << "right edge, low part";
        EXPECT_EQ (at (10, 14).getAlpha(), 0) << "inside the box, away from the tick";

        // The top-right corner is open when ticked; the tick crosses the box there.
        EXPECT_EQ (at (17, 9) == white, !ticked) << hex (at (17, 9));
        EXPECT_EQ (at (17, 10) == white, !ticked) << hex (at (17, 10));
        EXPECT_EQ (at (13, 12) == white, ticked) << "tick stroke " << hex (at (13, 12));

        // The caption in white from x = 27 on, nothing between box and caption.
        const auto caption = uitest::boundsOfPixels (
            image, { 20, 0, 100, 30 }, [] (int, int, juce::Colour pixel) { return pixel.getAlpha() > 0; });
        EXPECT_GE (caption.getX(), 27);
        EXPECT_LE (caption.getX(), 30);
    }
}

TEST_F (LookAndFeelTest, FocusMarkOnlyOnAKeyboardFocusedButtonThatAsksForIt)
{
    juce::TextButton button ("START");
    button.setSize (150, 30);
    // A component has the keyboard focus only inside a window that has it, so an image alone is
    // not enough for this test.
    ASSERT_TRUE (uitest::showWithFocus (button));

    // A one-pixel frame in the caption's colour, three pixels inside the edge.
    const auto inner = button.getLocalBounds().reduced (ZentrovaLookAndFeel::focusMarkInset);
    // With an inset of 3 the frame is made up of columns 3 and 146 and rows 3 and 26. The
    // contains() test cuts off the parts of those lines that run on to the button's edge.
    const auto onFrame = [&inner] (int x, int y)
    {
        return inner.contains (x, y) &&
               (x == inner.getX() || x == inner.getRight() - 1 || y == inner.getY() || y == inner.getBottom() - 1);
    };

    // Counts the pixels that differ from the case's flat background, with the frame laid over it
    // when marked is true. A mark that is missing, misplaced or not asked for therefore gives a
    // count above 0.
    const auto wrongPixels = [&] (const ButtonCase& c, bool marked)
    {
        auto image = blank (150, 30);
        {
            juce::Graphics g (image);
            lookAndFeel.drawButtonBackground (
                g, button, button.findColour (juce::TextButton::buttonColourId), c.highlighted, c.down);
        }
        int wrong = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 150; ++x)
                wrong += image.getPixelAt (x, y).getARGB() != (marked && onFrame (x, y) ? 0xffa0a0a0 : c.background);
        return wrong;
    };

    // The frame is expected in 0xffa0a0a0 for each state, even where the caption itself lights up
    // to 0xffe0e0e0.
    for (const auto& c : buttonCases)
    {
        SCOPED_TRACE (c.name);
        button.setToggleState (c.toggled, juce::dontSendNotification);

        button.setHasFocusOutline (false);
        EXPECT_EQ (wrongPixels (c, false), 0) << "focused, but not asking for a mark";

        button.setHasFocusOutline (true);
        EXPECT_EQ (wrongPixels (c, true), 0) << "focused and asking for a mark";
    }

    // The last case left the button toggled, while buttonCases[0] expects it at rest. The request
    // for a mark stays on from the loop, so the lost focus is the only reason for the frame to go.
    button.setToggleState (false, juce::dontSendNotification);
    button.giveAwayKeyboardFocus();
    ASSERT_FALSE (button.hasKeyboardFocus (false));
    EXPECT_EQ (wrongPixels (buttonCases[0], false), 0) << "asking for a mark without the focus";
}
