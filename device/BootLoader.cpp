#include "BootLoader.h"
