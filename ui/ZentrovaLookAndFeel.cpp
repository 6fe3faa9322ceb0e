/*
 * Paints buttons, tick boxes and progress bars in flat colours, with one embedded typeface behind
 * all the text. The constructor loads the face and fills the colour table; the drawing methods
 * read their colours back through findColour, or are handed them by the framework, so a component
 * that sets its own colour overrides the palette. A text button is painted in two passes,
 * background and then caption, and each pass picks its shade by its own order of states. Nothing
 * is remembered between paints: even the moving stripes take their position from the clock.
 */
#include "ZentrovaLookAndFeel.h"

#include "LatoRegular_ttf.h"

namespace
{
    const juce::Colour darkGrey{ 0xff404040 };
    const juce::Colour lightGrey{ 0xffa0a0a0 };
    // Zero alpha: a label with this background or outline lets its parent show through.
    const juce::Colour transparentBlack{ 0x00000000 };

    // Must be the family name stored in the embedded font, since on Windows the constructor looks
    // the registered font up by it.
    constexpr const char* latoFamily = "Lato";

    juce::Typeface::Ptr typefaceFromEmbeddedFont()
    {
        return juce::Typeface::createSystemTypefaceFor (BinaryData::LatoRegular_ttf,
                                                        static_cast<size_t> (BinaryData::LatoRegular_ttfSize));
    }
} // namespace

// On Windows the two typeface members are initialised in the order the header declares them, not
// the order written here. embeddedLatoFace has to stay declared first, because the lookup by
// family name relies on the registration it makes.
ZentrovaLookAndFeel::ZentrovaLookAndFeel()
#if JUCE_WINDOWS
    // The framework names a typeface made from font data after the font's full name, "Lato
    // Regular", with no style, and asks the system's font mapper for a face of that name, which
    // only the family name is sure to find. Once the embedded font is registered, the typeface asked
    // for by family and style is the same font, under the name and style it has everywhere else.
    : embeddedLatoFace (typefaceFromEmbeddedFont())
    , latoTypeface (juce::Typeface::createSystemTypefaceFor (juce::Font (latoFamily, "Regular", 12.0f)))
#else
    : latoTypeface (typefaceFromEmbeddedFont())
#endif
{
    // On and off share their colours, so a toggled button differs only by the brightness factors
    // that drawButtonBackground and drawButtonText apply.
    setColour (juce::TextButton::buttonColourId, darkGrey);
    setColour (juce::TextButton::buttonOnColourId, darkGrey);
    setColour (juce::TextButton::textColourOffId, lightGrey);
    setColour (juce::TextButton::textColourOnId, lightGrey);

    setColour (juce::Label::backgroundColourId, transparentBlack);
    setColour (juce::Label::textColourId, lightGrey);
    setColour (juce::Label::outlineColourId, transparentBlack);
    // Brightness factors scale the grey level: 64 x 0.6 gives about 38 here, and 160 x 1.4 gives
    // 224 for the text being edited.
    setColour (juce::Label::backgroundWhenEditingColourId, darkGrey.withMultipliedBrightness (0.6f));
    setColour (juce::Label::textWhenEditingColourId, lightGrey.withMultipliedBrightness (1.4f));
    setColour (juce::Label::outlineWhenEditingColourId, transparentBlack);

    setColour (juce::TextEditor::highlightColourId, darkGrey);
    setColour (juce::TextEditor::highlightedTextColourId, lightGrey.withMultipliedBrightness (1.4f));
    setColour (juce::CaretComponent::caretColourId, lightGrey.withMultipliedBrightness (1.4f));

    setColour (juce::PopupMenu::backgroundColourId, lightGrey);
    setColour (juce::PopupMenu::textColourId, darkGrey);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, lightGrey.withMultipliedBrightness (0.8f));
    setColour (juce::PopupMenu::highlightedTextColourId, darkGrey.withBrightness (1.4f));

    setColour (juce::AlertWindow::backgroundColourId, darkGrey);
    setColour (juce::AlertWindow::outlineColourId, juce::Colours::black);
    setColour (juce::AlertWindow::textColourId, lightGrey);

    setColour (juce::ToggleButton::textColourId, juce::Colours::white);
    setColour (juce::ToggleButton::tickColourId, juce::Colours::white);

    // The framework's own darkgrey and grey, not the darkGrey constant above.
    setColour (juce::ProgressBar::backgroundColourId, juce::Colours::darkgrey);
    setColour (juce::ProgressBar::foregroundColourId, juce::Colours::grey);

    setDefaultSansSerifTypefaceName (latoFamily);
}

ZentrovaLookAndFeel::~ZentrovaLookAndFeel() = default;

juce::Typeface::Ptr ZentrovaLookAndFeel::getTypefaceForFont (const juce::Font&)
{
    // The font's height still applies, as the shared face is scaled to it; a request for bold gets
    // the same regular face.
    return latoTypeface;
}

// The shade is a factor on the colour handed in. For the palette's grey level of 64 that is about
// 51 at rest, 90 hovered and 38 pressed or toggled. The framework reports a pressed button as
// highlighted too, so testing pressed last is what makes it darken.
void ZentrovaLookAndFeel::drawButtonBackground (juce::Graphics& g,
                                                juce::Button& button,
                                                const juce::Colour& backgroundColour,
                                                bool shouldDrawButtonAsHighlighted,
                                                bool shouldDrawButtonAsDown)
{
    // Later rules win: pressed beats hovered, which beats toggled.
    auto colour = backgroundColour.withMultipliedBrightness (0.8f);

    if (button.getToggleState())
        colour = backgroundColour.withMultipliedBrightness (0.6f);

    if (shouldDrawButtonAsHighlighted)
        colour = backgroundColour.withMultipliedBrightness (1.4f);

    if (shouldDrawButtonAsDown)
        colour = backgroundColour.withMultipliedBrightness (0.6f);

    g.fillAll (colour);

    // The mark stays clear of the edge, so the shade still frames the button in every state.
    if (button.hasFocusOutline() && button.hasKeyboardFocus (false))
    {
        // With an inset of 3, a 100 x 30 button gets a 94 x 24 frame. WizardKeyboard turns the
        // outline request on and off; the focus test limits the mark to the button itself, not a
        // child of it.
        g.setColour (button.findColour (juce::TextButton::textColourOffId));
        g.drawRect (button.getLocalBounds().reduced (focusMarkInset), 1);
    }
}

void ZentrovaLookAndFeel::drawButtonText (juce::Graphics& g,
                                          juce::TextButton& button,
                                          bool shouldDrawButtonAsHighlighted,
                                          bool shouldDrawButtonAsDown)
{
    const auto width = button.getWidth();
    const auto height = button.getHeight();

    g.setFont (juce::Font (static_cast<float> (height) * 0.8f));

    // Unlike the background, hovering wins over pressing here; a disabled caption is not dimmed.
    auto colour = button.findColour (juce::TextButton::textColourOffId);

    if (shouldDrawButtonAsDown)
        colour = button.findColour (juce::TextButton::textColourOnId).withMultipliedBrightness (1.4f);

    if (shouldDrawButtonAsHighlighted)
        colour = button.findColour (juce::TextButton::textColourOffId).withMultipliedBrightness (1.4f);

    // Tested last, so toggled wins over both mouse states. With the palette's equal on and off
    // colours, all three cases give the same lighter grey.
    if (button.getToggleState())
        colour = button.findColour (juce::TextButton::textColourOnId).withMultipliedBrightness (1.4f);

    g.setColour (colour);

    // The cap of 4 takes effect from a height of 12; a 10-pixel button gets 3.
    const auto verticalIndent = juce::jmin (4, juce::roundToInt (static_cast<float> (height) * 0.3f));
    const auto indentLimit = juce::roundToInt (static_cast<float> (height) * 0.8f);
    // Integer arithmetic: a 100 x 30 button has a cornerSize of 15, so each side is indented 2 +
    // 15 / 2 = 9 and 82 pixels remain for the caption. A side joined to a neighbour gets 2 + 15 /
    // 4 = 5.
    const auto cornerSize = juce::jmin (width, height) / 2;
    const auto leftIndent = juce::jmin (indentLimit, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const auto rightIndent = juce::jmin (indentLimit, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));
    const auto textWidth = width - leftIndent - rightIndent;

    // On a tiny button the indents can exceed the width: at 4 x 4 they are 3 each, leaving -2. The
    // caption may take two lines, and the final 0 selects the framework's default limit for
    // squeezing text.
    if (textWidth > 0)
        g.drawFittedText (button.getButtonText(),
                          leftIndent,
                          verticalIndent,
                          textWidth,
                          height - verticalIndent * 2,
                          juce::Justification::centred,
                          2,
                          0.0f);
}

void ZentrovaLookAndFeel::drawToggleButton (juce::Graphics& g,
                                            juce::ToggleButton& button,
                                            bool /*shouldDrawButtonAsHighlighted*/,
                                            bool /*shouldDrawButtonAsDown*/)
{
    const auto height = button.getHeight();
    const auto ticked = button.getToggleState();

    // The box and tick are drawn for a 22-pixel-high area, centred vertically in the button.
    const auto centring = static_cast<float> (height - 22) * 0.5f;
    const juce::PathStrokeType boxStroke (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    juce::Path box;

    if (ticked)
    {
        // Gaps at the top-right corner and under the tick's point make room for the tick.
        box.startNewSubPath (13.0f, 3.0f);
        box.lineTo (3.0f, 3.0f);
        box.lineTo (3.0f, 17.0f);
        box.lineTo (9.0f, 17.0f);
        // A new sub-path leaves the gap from 9 to 12 undrawn. Neither part is closed, as closing
        // would draw a line across the gaps.
        box.startNewSubPath (12.0f, 17.0f);
        box.lineTo (17.0f, 17.0f);
        box.lineTo (17.0f, 7.0f);
    }
    else
    {
        box.startNewSubPath (3.0f, 3.0f);
        box.lineTo (3.0f, 17.0f);
        box.lineTo (17.0f, 17.0f);
        box.lineTo (17.0f, 3.0f);
        // Closing joins the last side to the first with a mitred corner instead of two blunt ends.
        box.closeSubPath();
    }

    g.setColour (button.findColour (juce::ToggleButton::tickColourId));
    g.strokePath (box, boxStroke, juce::AffineTransform::translation (0.0f, centring));

    if (ticked)
    {
        juce::Path tick;
        tick.startNewSubPath (1.5f, 3.0f);
        tick.lineTo (3.0f, 6.0f);
        tick.lineTo (6.0f, 0.0f);

        const auto scale = 22.0f / 9.0f;
        // The transform acts on the points before they are stroked, so the line stays 2.5 thick
        // while the tick grows. Its lowest point (3, 6) lands at about (10.3, 14.7) plus the
        // centring, over the gap in the box's bottom edge.
        g.strokePath (tick,
                      juce::PathStrokeType (2.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt),
                      juce::AffineTransform::scale (scale).translated (3.0f, centring));
    }

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    // The size is fixed whatever the button's height. The text starts at 27, clear of the tick,
    // and ends 2 pixels before the right edge.
    g.setFont (20.0f);
    g.drawFittedText (
        button.getButtonText(), 27, 0, button.getWidth() - 29, height, juce::Justification::centredLeft, 10, 0.0f);
}

int ZentrovaLookAndFeel::getAlertWindowButtonHeight()
{
    return alertWindowButtonHeight;
}

std::unique_ptr<juce::FocusOutline> ZentrovaLookAndFeel::createFocusOutlineForComponent (juce::Component&)
{
    // The outline flag stays set on the component even so, and drawButtonBackground reads it.
    return {};
}

void ZentrovaLookAndFeel::drawProgressBar (juce::Graphics& g,
                                           juce::ProgressBar& progressBar,
                                           int width,
                                           int height,
                                           double progress,
                                           const juce::String& textToShow)
{
    const auto background = progressBar.findColour (juce::ProgressBar::backgroundColourId);
    const auto foreground = progressBar.findColour (juce::ProgressBar::foregroundColourId);

    g.fillAll (background);
    g.setColour (foreground);

    if (progress >= 0.0 && progress < 1.0)
    {
        // A bar narrower than its two margins gets an inner width of 0, which keeps the limits
        // below in order. At width 102, progress 0.25 fills 25 pixels.
        const auto innerWidth = static_cast<double> (juce::jmax (0, width - 2));
        const auto fillWidth = juce::jlimit (0.0, innerWidth, progress * innerWidth);
        g.fillRect (1.0f, 1.0f, static_cast<float> (fillWidth), static_cast<float> (height - 2));
    }
    else if (height > 2)
    {
        // One stripe period is twice the bar's height. A bar with no room inside its one-pixel
        // margins shows only its background (and a bar with no height would make the period zero).
        const auto stripeWidth = height * 2;
        // Dividing before the cast keeps the count within int for any counter value, so the offset
        // runs from 0 to stripeWidth - 1. A bar 20 high has a period of 40 and repeats every 600
        // ms.
        const auto offset =
            static_cast<int> (juce::Time::getMillisecondCounter() / static_cast<juce::uint32> (stripeStepMs)) %
            stripeWidth;

        const auto stripe = static_cast<float> (stripeWidth);
        const auto top = 1.0f;
        const auto bottom = static_cast<float> (height - 1);
        juce::Path stripes;

        // Each stripe leans left, its bottom edge half a period behind its top. The loop therefore
        // runs one period past the width, or the lower right corner would lack stripes.
        for (auto x = static_cast<float> (-offset); x < static_cast<float> (width) + stripe; x += stripe)
            stripes.addQuadrilateral (x, top, x + stripe * 0.5f, top, x, bottom, x - stripe * 0.5f, bottom);

        g.fillPath (stripes);
    }

    if (textToShow.isNotEmpty())
    {
        // Chosen against both colours, because the text may lie across filled and unfilled parts.
        g.setColour (juce::Colour::contrasting (background, foreground));
        g.setFont (static_cast<float> (height) * 0.7f);
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}
