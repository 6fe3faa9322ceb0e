#include "ZentrovaLookAndFeel.h"
