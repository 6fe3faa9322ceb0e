#pragma once

/** The status lines the device workers (MainFirmware, BootLoader) hand their owner, named so that
    an owner that acts on a stage (the command-line program tells "no response" apart from the rest)
    compares with the very text the worker sends. The texts are the system's own and shown to users
    as they are. Plain constants, usable from any thread.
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
