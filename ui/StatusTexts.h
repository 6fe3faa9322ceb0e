#pragma once

/** The status lines the window shows for the events of an update (UpdateEvent): the window's own
    texts, shown to its users as they are (MainComponent chooses one for each event). The command line
    says the same events in its own words. Plain constants, usable from any thread.
*/
namespace StatusTexts
{
    constexpr const char* deviceConnected = "Device connected";
    constexpr const char* startingBootLoader = "Satring bootloader...";
    constexpr const char* checkingDevice = "Checking device...";
    constexpr const char* erasing = "Erasing...";
    constexpr const char* programming = "Programming...";
    constexpr const char* noResponse = "There was no response from device";
    constexpr const char* imageRewindFailed = "Error in resetting the file pointer";
    constexpr const char* invalidImage = "Not a valid hex file.";
    constexpr const char* verificationPassed = "Verification passed successfully";
} // namespace StatusTexts
