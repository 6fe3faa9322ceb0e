// The other compiled-in resources, checked as the program uses them: through the arrays and their
// byte counts, never through a terminating zero.

#include "BinaryData.h"
#include "LatoRegular_ttf.h"
#include "logoPathData.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    std::uint32_t bigEndian32 (const unsigned char* p)
    {
        return (std::uint32_t{ p[0] } << 24) | (std::uint32_t{ p[1] } << 16) | (std::uint32_t{ p[2] } << 8) | p[3];
    }

    double luminance (juce::Colour c)
    {
        return 0.2126 * c.getRed() + 0.7152 * c.getGreen() + 0.0722 * c.getBlue();
    }

    // Mean and standard deviation of the luminance over a rectangle of the image.
    std::pair<double, double> luminanceStats (const juce::Image& image, juce::Rectangle<int> area)
    {
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
        double sum = 0, sumOfSquares = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto l = luminance (pixels.getPixelColour (x, y));
                sum += l;
                sumOfSquares += l * l;
            }
        const auto n = static_cast<double> (area.getWidth()) * area.getHeight();
        const auto mean = sum / n;
        return { mean, std::sqrt (sumOfSquares / n - mean * mean) };
    }

    juce::Path loadLogo (const void* data, size_t size)
    {
        juce::Path path;
        juce::MemoryInputStream stream (data, size, false);
        path.loadPathFromStream (stream);
        return path;
    }
} // namespace

TEST (Changelog, IsTheExactTextWithCrLfEndings)
{
    const std::string expected = ">> firmware version 0.54 - 20/10/2026\r\n"
                                 " - Added meter clearing when there is no communication\r\n"
                                 " - Improved backlight control\r\n"
                                 "\r\n"
                                 ">> firmware version 0.53 - 12/10/2026\r\n";

    ASSERT_EQ (BinaryData::Needlecast_changelog_txtSize, 167);
    EXPECT_EQ (std::string (BinaryData::Needlecast_changelog_txt, 167), expected);

    // Read through the count, the text is the same whatever follows it in memory.
    std::vector<char> followed (BinaryData::Needlecast_changelog_txt, BinaryData::Needlecast_changelog_txt + 167);
    followed.insert (followed.end(), { 'X', 'Y', 'Z' });
    EXPECT_EQ (juce::String::fromUTF8 (followed.data(), 167), juce::String (expected));
}

TEST (Pictures, PngHeaderAndDecodedSize)
{
    struct Case
    {
        const char* name;
        const char* data;
        int size;
        int width, height;
    };

    const Case cases[] = {
        { "background", BinaryData::background_png, BinaryData::background_pngSize, 1200, 800 },
        { "background, half size", BinaryData::background_half_png, BinaryData::background_half_pngSize, 600, 400 },
        { "icon", BinaryData::icon_png, BinaryData::icon_pngSize, 256, 256 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_GT (c.size, 33);
        const auto* bytes = reinterpret_cast<const unsigned char*> (c.data);

        // Signature, then IHDR: width, height, bit depth, colour type, compression, filter, interlace.
        EXPECT_EQ (std::memcmp (bytes, "\x89PNG\r\n\x1a\n", 8), 0);
        EXPECT_EQ (std::memcmp (bytes + 12, "IHDR", 4), 0);
        EXPECT_EQ (bigEndian32 (bytes + 16), static_cast<std::uint32_t> (c.width));
        EXPECT_EQ (bigEndian32 (bytes + 20), static_cast<std::uint32_t> (c.height));
        EXPECT_EQ (bytes[24], 8) << "bit depth";
        EXPECT_EQ (bytes[25], 6) << "colour type (RGBA)";
        EXPECT_EQ (bytes[28], 0) << "interlace method";

        const auto image = juce::ImageCache::getFromMemory (c.data, c.size);
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), c.width);
        EXPECT_EQ (image.getHeight(), c.height);
        EXPECT_TRUE (image.hasAlphaChannel());
    }
}

TEST (Pictures, BackgroundIsADarkPictureNotAFlatFill)
{
    const auto image = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    ASSERT_EQ (image.getBounds(), juce::Rectangle<int> (0, 0, 1200, 800));

    // White text must read on it: dark overall, and dark where the text panel lies (the panel's
    // rectangle at the picture's full size).
    const auto [mean, spread] = luminanceStats (image, image.getBounds());
    const auto [panelMean, panelSpread] = luminanceStats (image, { 100, 300, 1000, 450 });
    EXPECT_LT (mean, 50.0);
    EXPECT_LT (panelMean, 60.0);

    // A picture has shapes and light, not one colour or a smooth ramp only.
    EXPECT_GT (spread, 10.0);
    EXPECT_GT (panelSpread, 10.0);

    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    int brightPixels = 0;
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            brightPixels += luminance (pixels.getPixelColour (x, y)) > 80.0;
    EXPECT_GT (brightPixels, 1000) << "no lit detail at all";
}

TEST (Pictures, HalfSizeBackgroundIsTheFullPictureScaledAsTheScreenScalesIt)
{
    // The main screen shows the half-size copy instead of scaling the full picture on a display of
    // one pixel per point: they must show the same colours, within a rounding step, everywhere.
    // (Only the colours: the framework's scaling leaves the last column a little transparent.)
    const auto full = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    const auto half =
        juce::ImageCache::getFromMemory (BinaryData::background_half_png, BinaryData::background_half_pngSize);
    ASSERT_EQ (half.getBounds(), juce::Rectangle<int> (0, 0, full.getWidth() / 2, full.getHeight() / 2));

    juce::Image scaled (juce::Image::ARGB, half.getWidth(), half.getHeight(), true);
    {
        juce::Graphics g (scaled);
        g.drawImage (full, 0, 0, scaled.getWidth(), scaled.getHeight(), 0, 0, full.getWidth(), full.getHeight());
    }

    const juce::Image::BitmapData halfPixels (half, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData scaledPixels (scaled, juce::Image::BitmapData::readOnly);
    int largestDifference = 0;
    for (int y = 0; y < half.getHeight(); ++y)
        for (int x = 0; x < half.getWidth(); ++x)
        {
            const auto a = halfPixels.getPixelColour (x, y);
            const auto b = scaledPixels.getPixelColour (x, y);
            largestDifference = std::max ({ largestDifference,
                                            std::abs (a.getRed() - b.getRed()),
                                            std::abs (a.getGreen() - b.getGreen()),
                                            std::abs (a.getBlue() - b.getBlue()) });
        }
    EXPECT_LE (largestDifference, 1) << "regenerate it: resources/tools/make_background_half.py";
}

TEST (Pictures, IconIsAWhiteMonogramOnBlack)
{
    const auto image = juce::ImageCache::getFromMemory (BinaryData::icon_png, BinaryData::icon_pngSize);
    ASSERT_TRUE (image.isValid());

    int white = 0, black = 0, edge = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            EXPECT_EQ (c.getAlpha(), 255);
            EXPECT_TRUE (c.getRed() == c.getGreen() && c.getGreen() == c.getBlue()) << x << "," << y;
            (c.getRed() == 255 ? white : c.getRed() == 0 ? black : edge)++;
        }

    EXPECT_EQ (image.getPixelAt (0, 0), juce::Colours::black);
    EXPECT_GT (white, 256 * 256 / 10);
    EXPECT_GT (black, 256 * 256 / 2);
    EXPECT_GT (edge, 200) << "the letters' edges should be antialiased";
}

TEST (Font, LatoRegularLoadsFromMemory)
{
    EXPECT_EQ (BinaryData::LatoRegular_ttfSize, 661592);

    const auto typeface = juce::Typeface::createSystemTypefaceFor (
        BinaryData::LatoRegular_ttf, static_cast<size_t> (BinaryData::LatoRegular_ttfSize));
    ASSERT_NE (typeface, nullptr);
#if JUCE_WINDOWS
    // There the framework names a typeface made from font data after the font's full name.
    EXPECT_EQ (typeface->getName(), "Lato Regular");
    EXPECT_EQ (typeface->getStyle(), "");
#else
    EXPECT_EQ (typeface->getName(), "Lato");
    EXPECT_EQ (typeface->getStyle(), "Regular");
#endif

    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface->getGlyphPositions ("Zz@", glyphs, offsets);
#if JUCE_WINDOWS
    // There the glyphs are drawn by the system's font mapper, which substitutes another font for
    // a face it cannot find; they carry the embedded font's own glyph numbers, which another font
    // would number differently. (Elsewhere the typeface reads the data itself and numbers glyphs
    // by character.)
    EXPECT_EQ (glyphs, juce::Array<int> ({ 32, 65, 124 }));
#endif
    ASSERT_EQ (glyphs.size(), 3);
    juce::Path outline;
    typeface->getOutlineForGlyph (glyphs[0], outline);
    EXPECT_FALSE (outline.isEmpty());
}

TEST (Logo, StreamIsWellFormedAndEndsWithTwoUnreadZeros)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (BinaryData::logoPathData);
    const auto size = static_cast<size_t> (BinaryData::logoPathDataSize);
    ASSERT_GT (size, 4u);

    // Walk the elements by their markers: every marker must be known, the first is the winding
    // rule, and the end marker sits just before the two trailing zero bytes.
    ASSERT_EQ (bytes[0], 'n');
    size_t position = 1;
    int moves = 0, closes = 0, curves = 0;
    while (position < size && bytes[position] != 'e')
    {
        const auto marker = bytes[position++];
        switch (marker)
        {
            case 'm':
                ++moves;
                position += 8;
                break;
            case 'l':
                position += 8;
                break;
            case 'q':
                ++curves;
                position += 16;
                break;
            case 'b':
                ++curves;
                position += 24;
                break;
            case 'c':
                ++closes;
                break;
            default:
                FAIL() << "unknown marker " << int (marker) << " at byte " << position - 1;
        }
    }

    EXPECT_EQ (position, size - 3) << "end marker";
    EXPECT_EQ (bytes[size - 2], 0);
    EXPECT_EQ (bytes[size - 1], 0);
    EXPECT_GE (moves, 8) << "one sub-path per letter at least";
    EXPECT_EQ (closes, moves);
    EXPECT_GT (curves, 50) << "script lettering is mostly curves";
}

TEST (Logo, LoadsAsAWideWordmarkAndReadingStopsAtTheEndMarker)
{
    const auto size = static_cast<size_t> (BinaryData::logoPathDataSize);
    juce::MemoryInputStream stream (BinaryData::logoPathData, size, false);
    juce::Path logo;
    logo.loadPathFromStream (stream);

    EXPECT_EQ (stream.getPosition(), static_cast<juce::int64> (size - 2)) << "the two zero bytes stay unread";
    ASSERT_FALSE (logo.isEmpty());
    EXPECT_TRUE (logo.isUsingNonZeroWinding());

    const auto bounds = logo.getBounds();
    // The main screen fits the outline by these bounds (control points included): 104.24 by 23.02.
    EXPECT_NEAR (bounds.getX(), 179.811f, 0.001f);
    EXPECT_NEAR (bounds.getRight(), 284.055f, 0.001f);
    EXPECT_NEAR (bounds.getY(), 315.382f, 0.001f);
    EXPECT_NEAR (bounds.getBottom(), 338.406f, 0.001f);
    EXPECT_NEAR (bounds.getHeight() / bounds.getWidth(), 0.2209f, 0.0001f);

    // Outlines of letters: the middle of the word is partly inked, partly not.
    int inside = 0;
    const int samples = 400;
    for (int i = 0; i < samples; ++i)
        inside += logo.contains (bounds.getX() + bounds.getWidth() * (i + 0.5f) / samples, bounds.getCentreY()) ? 1 : 0;
    EXPECT_GT (inside, samples / 20);
    EXPECT_LT (inside, samples * 3 / 4);

    // Read through the count: an exact copy, and a copy followed by more path elements, load the
    // same outline.
    std::vector<char> exact (BinaryData::logoPathData, BinaryData::logoPathData + size);
    std::vector<char> followed (exact);
    const char extra[] = { 'm', 0, 0, 0, 0, 0, 0, 0, 0, 'l', 0, 0, (char) 0x80, 0x3f, 0, 0, (char) 0x80, 0x3f, 'e' };
    followed.insert (followed.end(), std::begin (extra), std::end (extra));

    EXPECT_TRUE (loadLogo (exact.data(), exact.size()) == logo);
    EXPECT_TRUE (loadLogo (followed.data(), followed.size()) == logo);
}
