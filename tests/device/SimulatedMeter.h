#pragma once

#include <juce_core/juce_core.h>

/** The test's handle on the simulated meter: resets it with options, reads its summary and
    computes image digests. Message thread only.
*/
namespace SimulatedMeter
{
    /** A fresh meter ("timing=instant;fault=silent" and the like); also clears HidTraffic. */
    void reset (const juce::String& options);

    /** The meter's JSON summary, parsed. */
    juce::var summary();

    /** The summary's commandRuns as "name x count" strings, e.g. { "checkDevice x1", "erase x1" }. */
    juce::StringArray commandRuns();

    /** The flash digest that programming the given Intel HEX text leaves behind. */
    juce::String imageDigest (const juce::String& hexText);

    /** The firmware image compiled into the program, as text. */
    juce::String embeddedImage();

    /** The first `lines` lines of the embedded image followed by its end-of-file record. */
    juce::String embeddedImageSlice (int lines);
} // namespace SimulatedMeter
