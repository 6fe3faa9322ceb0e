#pragma once

#include "ProgressMeter.h"
#include "UpdateReporter.h"

#include <functional>

/** Reports an update as text for people: on a terminal a progress bar redrawn in place under the
    status lines; into a pipe or a file one line per status change and a line every 10 %; or, when
    quiet, nothing but errors. Errors and abnormal ends go to the error stream in every style.

    Owned by the entry point; message thread only (see UpdateReporter). It writes through the sink
    it is given, so that tests can read what it writes; the width is asked for at every redraw, so
    that a resized terminal is followed.
*/
class TextReporter final : public UpdateReporter
{
public:
    enum class Style
    {
        terminal,
        lines,
        quiet
    };

    /** Receives each piece of text, with true for the error stream. */
    using Sink = std::function<void (const juce::String& text, bool toErrorStream)>;

    TextReporter (Style style, Sink sink, std::function<int()> terminalWidth);

    void started (const juce::String& firmwareVersion, int totalRecords) override;
    void waiting (int seconds) override;
    void meterFound (const MeterScan::Meter& meter, int metersListed) override;
    void stageReached (UpdateEvent stage) override;
    void hungUp (bool goesOn, int percentWritten) override;
    void progressChanged (double fraction, double timeSeconds) override;
    void ended (ExitStatus status, const juce::String& message) override;

    /** 26779 as "26,779". */
    static juce::String formatCount (int count);

    /** Seconds as "0:07", "12:34" or "1:02:03"; "--:--" when negative (not known). */
    static juce::String formatDuration (double seconds);

    /** A bar of exactly width characters: "[####......]". */
    static juce::String formatBar (double fraction, int width);

    /** The terminal's progress line, at most width - 1 characters (the last column is left free,
        so that no terminal wraps the line it is redrawing).
    */
    static juce::String formatProgressLine (const ProgressMeter& meter, int width);

    /** The plain progress line: "Programming: 10 % (2,678 of 26,779 records, ...)". */
    static juce::String formatProgressSentence (const ProgressMeter& meter);

private:
    void line (const juce::String& text);
    void errorLine (const juce::String& text);
    void endBarLine();
    void drawBar();

    const Style style;
    Sink sink;
    std::function<int()> terminalWidth;
    std::unique_ptr<ProgressMeter> progress;
    int barLength = 0; // characters of the bar line on screen; 0 when none is shown
    int lastTenth = 0; // lines style: the last multiple of 10 % reported

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextReporter)
};
