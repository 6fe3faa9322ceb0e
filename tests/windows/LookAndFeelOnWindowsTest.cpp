#include "LatoRegular_ttf.h"
#include "ZentrovaLookAndFeel.h"

#include <gtest/gtest.h>

// Every text of the program is drawn with the typeface the look-and-feel hands out. On Windows that
// typeface is found through the system's font mapper, which quietly substitutes another font for a
// name it does not know: these tests tell Lato from a stand-in by its glyphs.
namespace
{
    // Glyph numbers of 'Z', 'z' and '@' in the embedded font's character map.
    const juce::Array<int> latoGlyphs{ 32, 65, 124 };

    juce::Array<int> glyphsOf (juce::Typeface& typeface)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        typeface.getGlyphPositions ("Zz@", glyphs, offsets);
        return glyphs;
    }

    juce::Rectangle<float> outlineBounds (juce::Typeface& typeface, int glyph)
    {
        juce::Path outline;
        typeface.getOutlineForGlyph (glyph, outline);
        return outline.getBounds();
    }
} // namespace

TEST (LookAndFeelOnWindows, EveryFontIsTheEmbeddedLato)
{
    ZentrovaLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    const auto embedded = juce::Typeface::createSystemTypefaceFor (
        BinaryData::LatoRegular_ttf, static_cast<size_t> (BinaryData::LatoRegular_ttfSize));
    ASSERT_NE (embedded, nullptr);

    const juce::Font fonts[] = {
        juce::Font (16.0f),
        juce::Font (24.0f, juce::Font::bold),
        juce::Font ("Tahoma", 12.0f, juce::Font::italic),
    };

    for (const auto& font : fonts)
    {
        SCOPED_TRACE (font.getTypefaceName() + " " + font.getTypefaceStyle());
        const auto typeface = font.getTypefacePtr();
        ASSERT_NE (typeface, nullptr);
        EXPECT_EQ (typeface->getName(), "Lato");
        EXPECT_EQ (typeface->getStyle(), "Regular");
        EXPECT_EQ (glyphsOf (*typeface), latoGlyphs);

        // The same outlines as the typeface made straight from the font data.
        for (const auto glyph : latoGlyphs)
            EXPECT_EQ (outlineBounds (*typeface, glyph), outlineBounds (*embedded, glyph)) << "glyph " << glyph;
    }

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
