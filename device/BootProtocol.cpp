#include "BootProtocol.h"
