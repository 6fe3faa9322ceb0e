#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>

/** Reads an Intel HEX firmware image in place, one record line at a time, and turns each
    record into its bytes (byte count, address, type, data, checksum) as the program command
    carries them. Also counts the image's lines (the denominator of the progress fraction) and
    the records handed out.

    The image comes from the reader's creator: the BootLoader passes the one compiled into the
    program, tests and fuzz targets their own. The data is never copied and must outlive the reader.

    Owned by the BootLoader worker and used only on its worker thread; not thread-safe.
*/
class FirmwareImageReader
{
public:
    /** Reads the given image (not copied; it must outlive the reader). */
    FirmwareImageReader (const void* imageData, std::size_t imageSize);

    /** Creates a fresh stream over the image and counts its lines; the stream is then at its end.
        Does not change recordsRead.
    */
    void load();

    /** Back to the first line, recordsRead 0. False (and nothing changed) before the first load. */
    bool rewind();

    /** True when there is no stream or the stream has no more bytes. */
    bool isExhausted() const;

    /** True once load has created a stream over the image. */
    bool isLoaded() const noexcept { return stream != nullptr; }

    /** Reads the next line and writes its record bytes to `out`, which has room for `capacity`
        bytes. Returns the number of bytes written; 0 when the image is exhausted, or when the line
        is not a valid record (no leading colon, a pair that is not two hexadecimal digits, or more
        pairs than fit in `capacity`). Only valid records count in recordsRead. A line that gives
        no record leaves `out` untouched; a lone character after the last pair is ignored.
        Lines are split as juce::InputStream::readNextLine splits them (LF, CR LF, lone CR, zero
        byte, end of data).
    */
    std::uint16_t readRecord (std::uint8_t* out, std::size_t capacity);

    std::uint32_t getLineCount() const noexcept { return lineCount; }
    std::uint32_t getRecordsRead() const noexcept { return recordsRead; }
    const juce::String& getCurrentLine() const noexcept { return currentLine; }

private:
    const void* imageData;
    std::size_t imageSize;
    std::unique_ptr<juce::MemoryInputStream> stream;
    std::uint32_t lineCount = 0;
    std::uint32_t recordsRead = 0;
    juce::String currentLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareImageReader)
};
