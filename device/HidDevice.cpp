#include "HidDevice.h"
