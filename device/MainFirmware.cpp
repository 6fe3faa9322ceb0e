#include "MainFirmware.h"
