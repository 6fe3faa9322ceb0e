#include "ChangelogComponent.h"
