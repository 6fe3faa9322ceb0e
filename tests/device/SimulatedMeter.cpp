/*
 * Wraps the simulator's C functions in JUCE types for the tests and supplies firmware text from
 * the embedded binary data. A test calls reset() first, which sets up the simulator and clears the
 * recorded traffic together, then reads the outcome through summary().
 */
#include "SimulatedMeter.h"

#include "BinaryData.h"
#include "HidSimulatorControl.h"
#include "HidTraffic.h"

#include <cstring>

void SimulatedMeter::reset (const juce::String& options)
{
    zn_sim_reset (options.toRawUTF8());
    HidTraffic::clear();
}

juce::var SimulatedMeter::summary()
{
    // The first call, without a buffer, only asks for the length; the extra byte leaves room for
    // the terminating zero.
    const auto length = zn_sim_summary (nullptr, 0);
    juce::HeapBlock<char> text (length + 1, true);
    zn_sim_summary (text.get(), length + 1);
    return juce::JSON::parse (juce::String::fromUTF8 (text.get(), static_cast<int> (length)));
}

juce::StringArray SimulatedMeter::commandRuns()
{
    juce::StringArray runs;
    const auto meter = summary();

    if (const auto* list = meter["commandRuns"].getArray())
        for (const auto& run : *list)
            runs.add (run[0].toString() + " x" + run[1].toString());

    return runs;
}

juce::String SimulatedMeter::imageDigest (const juce::String& hexText)
{
    char digest[17]{};
    const auto utf8 = hexText.toRawUTF8();
    zn_sim_image_digest (utf8, std::strlen (utf8), digest);
    return digest;
}

juce::String SimulatedMeter::embeddedImage()
{
    return juce::String::fromUTF8 (BinaryData::zn_needlecast_firmware_054_hex,
                                   BinaryData::zn_needlecast_firmware_054_hexSize);
}

juce::String SimulatedMeter::embeddedImageSlice (int lines)
{
    juce::StringArray all;
    all.addLines (embeddedImage());
    all.removeEmptyStrings();

    juce::StringArray slice;

    for (int i = 0; i < lines; ++i)
        slice.add (all[i]);

    // The image's last line always closes the slice: 3 lines asked for give 4. Blank lines were
    // removed above so that this is a real one.
    slice.add (all[all.size() - 1]);
    return slice.joinIntoString ("\r\n") + "\r\n";
}
