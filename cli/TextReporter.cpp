/*
 * Turns update reports into text for a sink, as a redrawn bar on a terminal, as plain lines, or as
 * errors only. The start report creates the progress meter, which later reports feed and the
 * formatting functions read. Status lines and the bar share the last screen line through
 * barLength, the length of the bar now shown without a line end, or 0 when there is none. Whatever
 * writes while a bar is shown has to replace it or end its line first.
 */
#include "TextReporter.h"

#include "CommandLine.h"

#include <cmath>

namespace
{
    // Counts the two brackets, so the narrowest bar has ten cells.
    constexpr int shortestBarWidth = 12;
    constexpr int tenthsInWhole = 10;
} // namespace

TextReporter::TextReporter (Style styleToUse, Sink sinkToUse, std::function<int()> widthSource)
    : style (styleToUse)
    , sink (std::move (sinkToUse))
    , terminalWidth (std::move (widthSource))
{
}

void TextReporter::started (const juce::String& firmwareVersion, int totalRecords)
{
    // Until this exists, progress reports are ignored and no bar is drawn.
    progress = std::make_unique<ProgressMeter> (totalRecords);
    line ("Updating the meter to firmware " + firmwareVersion + " (" + formatCount (totalRecords) + " records).");
}

void TextReporter::waiting (int seconds)
{
    line ("No meter is connected: waiting up to " + juce::String (seconds) + " s for one to be plugged in.");
}

void TextReporter::meterFound (const MeterScan::Meter& meter, int metersListed)
{
    if (meter.mode == MeterScan::Mode::bootLoader)
        line ("Found the meter at " + meter.listing.path +
              " in its bootloader (an earlier update did not complete): programming it.");
    else
        line ("Found the meter at " + meter.listing.path + ", running its main firmware.");

    if (metersListed > 1)
        line (juce::String (metersListed) + " meters are connected; this one is updated. Connect one at a time.");
}

void TextReporter::stageReached (UpdateEvent stage)
{
    // A stage without words gives a null pointer and prints nothing.
    if (const auto* words = UpdateStages::describe (stage))
        line (words);
}

void TextReporter::hungUp (bool goesOn, int percentWritten)
{
    // A stop is told by the end's message.
    if (goesOn)
        line ("Hang-up received with " + juce::String (percentWritten) +
              " % of the new firmware written: the update goes on to its end. Its outcome is kept in the history ('" +
              CommandLine::programName + " history') and written to the system log where there is one.");
}

void TextReporter::progressChanged (double fraction, double timeSeconds)
{
    if (progress == nullptr || fraction < 0.0)
        return;

    progress->update (fraction, timeSeconds);

    if (style == Style::terminal)
    {
        drawBar();
        return;
    }

    // Quiet style still feeds the progress meter above but prints nothing.
    if (style != Style::lines)
        return;

    // One line for each multiple of 10 % reached, even when one report passes several.
    const auto tenth = static_cast<int> (std::floor (progress->getFraction() * tenthsInWhole + 1.0e-9));

    // A step from 0.18 to 0.43 takes the tenth from 1 to 4 and prints one line, for 43 %. A
    // fraction that falls back prints nothing.
    if (tenth > lastTenth)
    {
        lastTenth = tenth;
        line (formatProgressSentence (*progress));
    }
}

void TextReporter::ended (ExitStatus status, const juce::String& message)
{
    // The last bar stays on screen as it was: its line is only ended.
    endBarLine();

    // With the bar's line ended, barLength is 0, so line() does not draw the bar again below the
    // final message. Quiet style drops a success message, but a failure is still printed.
    if (status == ExitStatus::success)
        line (message);
    else
        errorLine (juce::String (CommandLine::programName) + ": " + message);
}

void TextReporter::line (const juce::String& text)
{
    if (style == Style::quiet)
        return;

    if (style == Style::terminal && barLength > 0)
    {
        // The status line takes the bar's place, and the bar is drawn again below it.
        sink ("\r" + text.paddedRight (' ', barLength) + "\n", false);
        // The cursor is now on a fresh line, so the redrawn bar needs no padding.
        barLength = 0;
        drawBar();
        return;
    }

    sink (text + "\n", false);
}

// Does not look at the style, so errors appear in quiet style too.
void TextReporter::errorLine (const juce::String& text)
{
    // Starts on a line of its own, below the bar.
    endBarLine();
    sink (text + "\n", true);
}

void TextReporter::endBarLine()
{
    // The line end goes to the normal stream, where the bar was written. A second call in a row
    // writes nothing.
    if (barLength > 0)
        sink ("\n", false);

    barLength = 0;
}

void TextReporter::drawBar()
{
    if (style != Style::terminal || progress == nullptr || progress->getFraction() <= 0.0)
        return;

    // The width is asked for on each redraw.
    const auto text = formatProgressLine (*progress, terminalWidth());

    // Padded to the previous length, so that nothing of a longer line is left behind.
    sink ("\r" + text.paddedRight (' ', barLength), false);
    // The length without padding is enough: after a bar of 70 characters, one of 60 is padded to
    // 70, which blanks the last ten columns, and the next needs to cover only 60.
    barLength = text.length();
}

juce::String TextReporter::formatCount (int count)
{
    auto digits = juce::String (std::abs (count));

    // Works from the right, so that a comma put in does not shift the positions still to come:
    // 1234567 becomes 1234,567 and then 1,234,567. Stopping at 0 keeps 123456 from getting a
    // leading comma.
    for (auto position = digits.length() - 3; position > 0; position -= 3)
        digits = digits.substring (0, position) + "," + digits.substring (position);

    return count < 0 ? "-" + digits : digits;
}

juce::String TextReporter::formatDuration (double seconds)
{
    // Negative is how ProgressMeter says that the time left is not known.
    if (seconds < 0.0 || !std::isfinite (seconds))
        return "--:--";

    // Rounded before it is split, so that 59.6 s gives 1:00 and not 0:60. 3725 s gives 1:02:05.
    const auto whole = static_cast<long long> (std::llround (seconds));
    const auto hours = whole / 3600;
    const auto minutes = (whole / 60) % 60;
    const auto rest = whole % 60;
    const auto twoDigits = [] (long long value) { return juce::String (value).paddedLeft ('0', 2); };

    if (hours > 0)
        return juce::String (hours) + ":" + twoDigits (minutes) + ":" + twoDigits (rest);

    return juce::String (minutes) + ":" + twoDigits (rest);
}

juce::String TextReporter::formatBar (double fraction, int width)
{
    const auto inside = juce::jmax (0, width - 2);
    // Rounded down, so the bar does not look full early: with 30 cells, 0.99 fills 29.
    const auto filled =
        juce::jlimit (0, inside, static_cast<int> (std::floor (juce::jlimit (0.0, 1.0, fraction) * inside)));

    return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString (".", inside - filled) + "]";
}

juce::String TextReporter::formatProgressLine (const ProgressMeter& meter, int width)
{
    const auto rate = meter.getRecordsPerSecond();
    // The small addition makes up for binary rounding: 0.29 * 100 comes out just below 29 and
    // would otherwise show as 28. Rounding down keeps 99.9 % from showing as 100.
    const auto percent = static_cast<int> (std::floor (meter.getFraction() * 100.0 + 1.0e-9));

    // Every field keeps its width from one redraw to the next, so that neither the bar nor the
    // figures move about while they change.
    const auto total = formatCount (meter.getTotalRecords());
    const auto figures =
        juce::String (percent).paddedLeft (' ', 3) + " %  " +
        formatCount (meter.getRecordsDone()).paddedLeft (' ', total.length()) + "/" + total + " records  " +
        ((rate >= 0.0 ? formatCount (static_cast<int> (std::lround (rate))) : juce::String ("--")) + "/s")
            .paddedLeft (' ', 8) +
        "  " + formatDuration (meter.getSecondsLeft()).paddedLeft (' ', 5) + " left";

    // One column is for the space before the figures and one stays empty at the right edge, since
    // a line that wrapped could not be redrawn with "\r". With a total of 12,345 the figures
    // usually take 50 columns, which leaves 28 for the bar at width 80.
    const auto room = width - 1 - figures.length() - 1;

    // Too narrow for a bar: the figures stand alone, cut to fit, and a width of 0 gives an empty
    // text.
    if (room < shortestBarWidth)
        return figures.substring (0, juce::jmax (0, width - 1));

    return formatBar (meter.getFraction(), room) + " " + figures;
}

juce::String TextReporter::formatProgressSentence (const ProgressMeter& meter)
{
    const auto rate = meter.getRecordsPerSecond();
    const auto percent = static_cast<int> (std::floor (meter.getFraction() * 100.0 + 1.0e-9));

    // An unknown rate is left out instead of shown as dashes: "Programming: 30 % (300 of 1,000
    // records, --:-- left)".
    return "Programming: " + juce::String (percent) + " % (" + formatCount (meter.getRecordsDone()) + " of " +
           formatCount (meter.getTotalRecords()) + " records, " +
           (rate >= 0.0 ? formatCount (static_cast<int> (std::lround (rate))) + " records/s, " : juce::String()) +
           formatDuration (meter.getSecondsLeft()) + " left)";
}
