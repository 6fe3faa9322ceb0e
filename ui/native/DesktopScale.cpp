#include "DesktopScale.h"

#include <cmath>

namespace
{
    std::optional<double> positive (std::optional<double> value)
    {
        return value.has_value() && *value > 0.0 ? value : std::nullopt;
    }

    bool fits (double scale, juce::Rectangle<int> content, juce::Rectangle<int> screen)
    {
        const auto width = (content.getWidth() + DesktopScale::frameAllowanceWidth) * scale;
        const auto height = (content.getHeight() + DesktopScale::frameAllowanceHeight) * scale;
        return width <= screen.getWidth() && height <= screen.getHeight();
    }
} // namespace

double DesktopScale::fromPublished (const Published& published)
{
    std::optional<double> xsettingsDpi;

    if (published.xsettingsDpi.has_value())
        xsettingsDpi = positive (*published.xsettingsDpi / static_cast<double> (xsettingsDpiUnit));

    // The settings daemon speaks for the desktop as it is now; the resources may be left over from
    // an earlier session, so they count only where the daemon says nothing.
    const auto dpi = xsettingsDpi.has_value() ? xsettingsDpi : positive (published.resourceDpi);

    // A desktop at 96 dpi or less asks for nothing beyond what the framework found (GNOME at 1x
    // publishes exactly 96).
    if (!dpi.has_value() || *dpi <= referenceDpi)
        return published.frameworkScale;

    return *dpi / referenceDpi;
}

std::optional<double> DesktopScale::findResourceDpi (const juce::String& resources)
{
    std::optional<double> found;

    for (const auto& line : juce::StringArray::fromLines (resources))
    {
        const auto separator = line.indexOfChar (':');

        if (separator < 0 || line.substring (0, separator).trim() != "Xft.dpi")
            continue;

        const auto value = line.substring (separator + 1).trim();

        // Later lines win, as they do for the X resource database.
        if (value.isNotEmpty() && value.containsOnly ("0123456789.") && value.getDoubleValue() > 0.0)
            found = value.getDoubleValue();
        else
            found.reset();
    }

    return found;
}

double DesktopScale::fitToScreen (double wanted, juce::Rectangle<int> content, juce::Rectangle<int> screen)
{
    if (wanted <= 1.0 || fits (wanted, content, screen))
        return wanted;

    // The steps strictly below the wanted scale, largest first.
    for (auto step = std::ceil (wanted / fallbackStep) - 1.0; step * fallbackStep > 1.0; step -= 1.0)
        if (fits (step * fallbackStep, content, screen))
            return step * fallbackStep;

    return 1.0;
}
