#include "FirmwareImageReader.h"
