#pragma once

/** The status lines the device workers (MainFirmware, BootLoader) hand their owner. The texts are
    the window's own and shown to its users as they are; what each tells of goes to the owner beside
    it as a WorkerOutcome, which is what an owner acts on. Plain constants, usable from any thread.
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
