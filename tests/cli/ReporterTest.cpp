// What the update reports look like: on a terminal, into a pipe, quiet, and as JSON for scripts,
// fed with the calls an update session makes.

#include "JsonReporter.h"
#include "SystemLogReporter.h"
#include "TextReporter.h"

#include <gtest/gtest.h>

namespace
{
    // The figures expected below follow from this count: 60 % of it is 16067.4, shown as 16,067,
    // and 35 % is 9372.65, shown as 9,373, so a record count is rounded, not cut.
    constexpr int totalRecords = 26779;

    /** Everything a reporter wrote, by stream. */
    struct Written
    {
        juce::String out;
        juce::String error;
    };

    // The reporter keeps a reference to written, so written has to be declared before the reporter
    // and outlive it. The width is copied into its lambda.
    TextReporter makeTextReporter (TextReporter::Style style, Written& written, int width = 100)
    {
        return TextReporter (
            style,
            [&written] (const juce::String& text, bool toError) { (toError ? written.error : written.out) += text; },
            [width] { return width; });
    }

    // The JSON test expects these values back, so a change here changes what it must compare with.
    MeterScan::Meter meterInMainFirmware()
    {
        HidDevice::Listing listing;
        listing.productId = 0xF0A0;
        listing.path = "/dev/hidraw3";
        listing.product = "Needlecast";
        listing.access = HidDevice::Access::openable;
        return { MeterScan::Mode::mainFirmware, listing };
    }

    /** An update as a session reports it: statuses, then progress ten times a second up to 1. */
    void reportWholeUpdate (UpdateReporter& reporter)
    {
        // The start comes first because it alone carries the total; progress is told later as a
        // bare fraction.
        reporter.started ("0.54", totalRecords);
        reporter.meterFound (meterInMainFirmware(), 1);
        reporter.stageReached (UpdateEvent::restarting);
        reporter.stageReached (UpdateEvent::erasing);
        reporter.stageReached (UpdateEvent::programming);

        // Three reports fall on each percent, so a reporter has to drop repeats. Step 1 is 0.33 %,
        // which makes 0 the first whole percent, and step 300 gives exactly 1.0. The times run
        // from 100.1 to 130.0 s, which makes the rate 26779 / 30 = 892.6 records a second.
        for (int step = 1; step <= 300; ++step)
            reporter.progressChanged (step / 300.0, 100.0 + step * 0.1);

        reporter.ended (ExitStatus::success, "The meter is up to date.");
    }
} // namespace

TEST (TextReporter, FormatsCountsDurationsAndBars)
{
    // 999 is the last count without a separator and 1000 the first with one; a minus sign stands
    // before the first group and does not count as a digit.
    const std::pair<int, const char*> counts[] = { { 0, "0" },          { 999, "999" },      { 1000, "1,000" },
                                                   { 26779, "26,779" }, { -1234, "-1,234" }, { 1234567, "1,234,567" } };
    for (const auto& [count, text] : counts)
        EXPECT_EQ (TextReporter::formatCount (count), text);

    // Seconds are rounded before they are split: 59.6 becomes 60 and carries over into 1:00. Hours
    // appear once there are any: 3723 = 3600 + 2 * 60 + 3. A negative value is how ProgressMeter
    // says that the time left is unknown.
    const std::pair<double, const char*> durations[] = { { 0.0, "0:00" },    { 7.4, "0:07" },       { 59.6, "1:00" },
                                                         { 754.0, "12:34" }, { 3723.0, "1:02:03" }, { -1.0, "--:--" } };
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ (TextReporter::formatDuration (seconds), text);

    // The width includes the two brackets, so 12 leaves ten cells.
    EXPECT_EQ (TextReporter::formatBar (0.0, 12), "[..........]");
    // 0.55 of ten cells is 5.5, and the half cell is not drawn.
    EXPECT_EQ (TextReporter::formatBar (0.55, 12), "[#####.....]");
    EXPECT_EQ (TextReporter::formatBar (1.0, 12), "[##########]");
    // A fraction above 1 fills the two cells there are and does not run past the bracket.
    EXPECT_EQ (TextReporter::formatBar (1.5, 4), "[##]");
}

TEST (TextReporter, ProgressLineFitsTheTerminalAndKeepsItsFieldsInPlace)
{
    // One sample gives no rate, so this meter has neither a rate nor a time left to show, and its
    // line must hold their places all the same.
    ProgressMeter early (totalRecords);
    early.update (0.01, 0.0);
    ProgressMeter later (totalRecords);
    // Two samples 2 s apart, long enough for a rate: 0.1 * 26779 / 2 = 1338.95 records a second,
    // and the remaining 10711.6 records then take 8 s.
    later.update (0.5, 0.0);
    later.update (0.6, 2.0);

    for (const int width : { 30, 80, 200 })
    {
        SCOPED_TRACE (width);
        const auto first = TextReporter::formatProgressLine (early, width);
        const auto second = TextReporter::formatProgressLine (later, width);
        // One column stays free: a line that fills the last one can wrap, and a carriage return
        // would then go back to the start of the wrapped part instead of the bar.
        EXPECT_LE (first.length(), width - 1) << first;
        // With equal lengths a redraw covers the whole line before it; a shorter one would leave
        // the old tail on the screen.
        EXPECT_EQ (first.length(), second.length()) << first << "\n" << second;
    }

    // The numbers are those of the two samples above: 16067.4 records done, 1338.95 a second and 8
    // s to go, each rounded.
    const auto line = TextReporter::formatProgressLine (later, 100);
    EXPECT_TRUE (line.startsWith ("[")) << line;
    EXPECT_TRUE (line.contains (" 60 %  16,067/26,779 records   1,339/s   0:08 left")) << line;

    // Too narrow for a bar: the figures alone, cut to the width.
    EXPECT_FALSE (TextReporter::formatProgressLine (later, 60).contains ("[")) << "no room for a bar";
}

TEST (TextReporter, IntoAPipeWritesEachStatusOnceAndALineEveryTenPercent)
{
    Written written;
    auto reporter = makeTextReporter (TextReporter::Style::lines, written);
    reportWholeUpdate (reporter);

    EXPECT_EQ (written.error, juce::String());
    // A carriage return is for drawing over a line on a terminal; in a log file it would be a
    // stray character.
    EXPECT_FALSE (written.out.containsChar ('\r'));

    juce::StringArray lines;
    lines.addLines (written.out.trimEnd());
    juce::StringArray progressLines;
    for (const auto& line : lines)
        if (line.startsWith ("Programming: "))
            progressLines.add (line);

    // The 300 reports shrink to one line for each tenth reached. This has to be an ASSERT, as the
    // lines are indexed below.
    ASSERT_EQ (progressLines.size(), 10) << written.out;
    for (int tenth = 1; tenth <= 10; ++tenth)
        EXPECT_TRUE (progressLines[tenth - 1].startsWith ("Programming: " + juce::String (tenth * 10) + " % ("))
            << progressLines[tenth - 1];

    // The rate is the 892.6 records a second of reportWholeUpdate, rounded, and the last line
    // comes with the fraction of exactly 1.0.
    EXPECT_EQ (progressLines[9], "Programming: 100 % (26,779 of 26,779 records, 893 records/s, 0:00 left)");
    // Index 2 means that the start and the found meter take two lines between them before the
    // first stage.
    EXPECT_EQ (lines.indexOf ("Restarting the meter into its bootloader..."), 2);
    // The closing message of a success goes to standard output; that of a failure goes to the
    // error stream, as the terminal test shows.
    EXPECT_EQ (lines[lines.size() - 1], "The meter is up to date.");

    // A report that jumps several tenths at once writes one line, not one per tenth passed.
    Written jumped;
    auto jumping = makeTextReporter (TextReporter::Style::lines, jumped);
    jumping.started ("0.54", totalRecords);
    // Still below the first tenth, so this writes nothing.
    jumping.progressChanged (0.05, 1.0);
    // This passes 10, 20 and 30 % in one step, and the single line tells the true 35 %, not the
    // tenth that was passed.
    jumping.progressChanged (0.35, 2.0);
    // Still within the tenth already told, so no third line.
    jumping.progressChanged (0.36, 3.0);
    const auto jumpedLines = juce::StringArray::fromLines (jumped.out.trimEnd());
    ASSERT_EQ (jumpedLines.size(), 2) << jumped.out;
    EXPECT_TRUE (jumpedLines[1].startsWith ("Programming: 35 % (9,373 of 26,779 records")) << jumpedLines[1];
}

TEST (TextReporter, OnATerminalRedrawsTheBarInPlaceBelowTheStatusLines)
{
    Written written;
    auto reporter = makeTextReporter (TextReporter::Style::terminal, written, 80);
    reporter.started ("0.54", totalRecords);
    reporter.stageReached (UpdateEvent::programming);
    reporter.progressChanged (0.25, 1.0);
    reporter.progressChanged (0.5, 2.0);
    // A stage told while a bar is on the screen is the hard case: the text must cover the bar, and
    // the next progress must draw it again.
    reporter.stageReached (UpdateEvent::checking); // as after a restart of the meter
    reporter.progressChanged (0.5, 3.0);
    reporter.ended (ExitStatus::noResponse, "The meter stopped answering.");

    // Every bar is drawn over the one before it: no line end between them.
    const auto& out = written.out;
    const auto firstBar = out.indexOf ("\r[");
    ASSERT_GE (firstBar, 0) << out;
    // The bar's percent sign comes before the next line end, so the figures stand on the same line
    // as the bar.
    EXPECT_LT (out.indexOf (firstBar, "%"), out.indexOf (firstBar, "\n"));
    EXPECT_TRUE (out.contains (" 25 %")) << out;

    // A status line takes the bar's place (padded over it), and the bar comes back below it.
    const auto status = out.indexOf ("\rChecking that the bootloader answers...");
    // The carriage return before the text shows that it starts in the bar's own row, not below it.
    ASSERT_GT (status, firstBar) << out;
    EXPECT_GT (out.indexOf (status, "\r["), status) << "the bar is drawn again";
    // Without this line end the error message, which goes to the other stream, would be written on
    // to the end of the bar.
    EXPECT_TRUE (out.endsWith (" left\n")) << "the last bar stays, and its line is ended";

    // Splitting at both characters gives every piece as drawn, its padding included, and none may
    // exceed 80 - 1 columns.
    for (const auto& line : juce::StringArray::fromTokens (out, "\r\n", ""))
        EXPECT_LE (line.length(), 79) << line;

    EXPECT_EQ (written.error, "zn-needlecast-cli: The meter stopped answering.\n");
}

TEST (TextReporter, QuietWritesNothingButTheError)
{
    // A quiet success drops even its closing message, so a cron job that mails output sends
    // nothing.
    Written updated;
    auto quiet = makeTextReporter (TextReporter::Style::quiet, updated);
    reportWholeUpdate (quiet);
    EXPECT_EQ (updated.out, juce::String());
    EXPECT_EQ (updated.error, juce::String());

    Written interrupted;
    auto quietToo = makeTextReporter (TextReporter::Style::quiet, interrupted);
    quietToo.started ("0.54", totalRecords);
    quietToo.stageReached (UpdateEvent::programming);
    // An interruption counts as a failure here: its message is written in spite of the quiet
    // style.
    quietToo.ended (ExitStatus::interrupted, "Interrupted.");
    EXPECT_EQ (interrupted.out, juce::String());
    EXPECT_EQ (interrupted.error, "zn-needlecast-cli: Interrupted.\n");
}

TEST (JsonReporter, WritesOneObjectPerLineAndProgressAtEveryWholePercent)
{
    juce::StringArray lines;
    juce::StringArray errorLines;
    JsonReporter reporter ([&lines] (const juce::String& line) { lines.add (line); },
                           [&errorLines] (const juce::String& line) { errorLines.add (line); });
    reportWholeUpdate (reporter);
    EXPECT_TRUE (errorLines.isEmpty()) << "an update that went well says nothing on the error stream";

    juce::StringArray events;
    // One below the first percent expected, so that the check in the loop also demands a line for
    // 0 %.
    int lastPercent = -1;

    for (const auto& line : lines)
    {
        SCOPED_TRACE (line);
        EXPECT_FALSE (line.containsAnyOf ("\r\n"));
        juce::var object;
        ASSERT_TRUE (juce::JSON::parse (line, object).wasOk());
        // Keeping the first appearance of each name turns the many status and progress lines into
        // the order in which the kinds of event begin.
        events.addIfNotAlreadyThere (object["event"].toString());

        if (object["event"] == "progress")
        {
            // Both a skipped and a repeated percent fail here, since the next one must be exactly
            // one higher.
            EXPECT_EQ (static_cast<int> (object["percent"]), lastPercent + 1) << "every whole percent, once";
            lastPercent = object["percent"];
            EXPECT_EQ (static_cast<int> (object["totalRecords"]), totalRecords);
        }
    }

    EXPECT_EQ (events.joinIntoString (","), "start,meter,status,progress,end");
    EXPECT_EQ (lastPercent, 100);

    const auto start = juce::JSON::parse (lines[0]);
    EXPECT_EQ (static_cast<int> (start["schema"]), JsonReporter::schemaVersion);
    EXPECT_EQ (start["firmware"], "0.54");
    EXPECT_EQ (static_cast<int> (start["records"]), totalRecords);

    const auto meter = juce::JSON::parse (lines[1]);
    EXPECT_EQ (meter["mode"], "main");
    // The test listing sets the product id alone, so the vendor half is not taken from it. Both
    // halves are four lower-case hex digits.
    EXPECT_EQ (meter["usbId"], "04d8:f0a0");
    EXPECT_EQ (meter["path"], "/dev/hidraw3");
    EXPECT_EQ (meter["access"], "openable");

    const auto end = juce::JSON::parse (lines[lines.size() - 1]);
    EXPECT_EQ (end["event"], "end");
    EXPECT_EQ (end["result"], "updated");
    EXPECT_EQ (static_cast<int> (end["exitStatus"]), 0);

    EXPECT_EQ (juce::JSON::parse (lines[lines.size() - 1])["message"], "The meter is up to date.");

    // Each status carries its stage's key beside its text.
    const auto erasing = juce::JSON::parse (lines[3]);
    EXPECT_EQ (erasing["event"], "status");
    EXPECT_EQ (erasing["stage"], "erasing");
    EXPECT_EQ (erasing["text"], "Erasing the old firmware...");
}

// A script's standard output goes to a file; the failure also reaches standard error, in one line,
// so that a cron job mails it.
TEST (JsonReporter, EndNamesEveryOutcomeWithItsExitStatusAndAFailureReachesTheErrorStream)
{
    // Scripts compare these names, so renaming one breaks them even where the exit status stays
    // the same.
    const std::pair<ExitStatus, const char*> outcomes[] = {
        { ExitStatus::success, "updated" },         { ExitStatus::failed, "failed" },
        { ExitStatus::noMeter, "no-meter" },        { ExitStatus::permissionDenied, "permission-denied" },
        { ExitStatus::noResponse, "no-response" },  { ExitStatus::busy, "busy" },
        { ExitStatus::interrupted, "interrupted" }, { ExitStatus::terminated, "terminated" },
    };

    for (const auto& [status, name] : outcomes)
    {
        SCOPED_TRACE (name);
        // Each line replaces the one before, which leaves the last line written, the end.
        juce::String written;
        juce::StringArray errorLines;
        JsonReporter reporter ([&written] (const juce::String& line) { written = line; },
                               [&errorLines] (const juce::String& line) { errorLines.add (line); });
        // No start is told first, so the end has to work by itself. The message has two lines to
        // show where it is kept whole and where it is cut.
        reporter.ended (status, "why\nand what to do");
        const auto end = juce::JSON::parse (written);
        EXPECT_EQ (end["result"], name);
        EXPECT_EQ (static_cast<int> (end["exitStatus"]), toExitCode (status));
        EXPECT_EQ (end["message"], "why\nand what to do");

        // The JSON line keeps both lines of the message; the error stream gets the first one
        // behind the program's name, and nothing at all after a success.
        if (status == ExitStatus::success)
            EXPECT_TRUE (errorLines.isEmpty());
        else
            EXPECT_EQ (errorLines.joinIntoString ("|"), "zn-needlecast-cli: why");
    }
}

// The reporter under test wraps another one: it hands each call on and adds log entries from the
// hang-up onwards.
TEST (SystemLogReporter, LogsTheHangUpAndTheOutcomeOnlyOnceTheTerminalIsGone)
{
    struct Entry
    {
        juce::String message;
        bool isError;
    };

    struct Case
    {
        bool hangUp;
        bool goesOn;
        ExitStatus status;
        // Null where there is no hang-up: that case leaves the loop body before this is read.
        const char* endPart;
    } const cases[] = {
        { false, false, ExitStatus::success, nullptr },
        { true, true, ExitStatus::success, "ended with exit status 0 (updated): done" },
        { true, true, ExitStatus::noResponse, "ended with exit status 5 (no-response): done" },
        { true, false, ExitStatus::interrupted, "ended with exit status 130 (interrupted): done" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (static_cast<int> (c.hangUp)) + juce::String (static_cast<int> (c.goesOn)) +
                      juce::String (toExitCode (c.status)));
        std::vector<Entry> log;
        juce::StringArray lines;
        // The JSON reporter gets no error stream here, and two of the cases end in a failure, so
        // it has to do without one.
        SystemLogReporter reporter (
            std::make_unique<JsonReporter> ([&lines] (const juce::String& line) { lines.add (line); }, nullptr),
            [&log] (const juce::String& message, bool isError) {
                log.push_back ({ message, isError });
            });

        // These three calls give one JSON line each, which puts the hang-up, where there is one,
        // at index 3.
        reporter.started ("0.54", totalRecords);
        reporter.stageReached (UpdateEvent::programming);
        reporter.progressChanged (0.4, 1.0);

        // The 40 is the percentage that the log quotes when the update goes on; when it stops, the
        // log says instead that the meter was not yet erased.
        if (c.hangUp)
            reporter.hungUp (c.goesOn, 40);

        reporter.ended (c.status, "done");

        // Everything reaches the wrapped reporter as it was.
        EXPECT_EQ (lines.size(), c.hangUp ? 5 : 4) << lines.joinIntoString ("\n");
        EXPECT_EQ (juce::JSON::parse (lines[lines.size() - 1])["event"], "end");

        if (!c.hangUp)
        {
            EXPECT_TRUE (log.empty()) << "nothing goes to the log while the terminal is there";
            continue;
        }

        EXPECT_EQ (juce::JSON::parse (lines[3])["event"], "hangup");
        EXPECT_EQ (static_cast<bool> (juce::JSON::parse (lines[3])["goesOn"]), c.goesOn);
        // Exactly the hang-up and the outcome: the start, stage and progress told before the
        // hang-up are not logged afterwards.
        ASSERT_EQ (log.size(), 2u);
        EXPECT_TRUE (log[0].message.contains (c.goesOn ? "40 % of the new firmware written: the update goes on"
                                                       : "before the meter was erased: the update stops"))
            << log[0].message;
        // The hang-up is logged as plain information even when it stops the update; the error mark
        // is left to the outcome.
        EXPECT_FALSE (log[0].isError);
        EXPECT_TRUE (log[1].message.contains (c.endPart)) << log[1].message;
        EXPECT_EQ (log[1].isError, c.status != ExitStatus::success);
    }
}
