#include "ChangelogWindow.h"
