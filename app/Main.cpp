/*
 * Defines the program's entry point, which creates and runs the application object.
 */
#include "ZNNeedlecastUpdaterApplication.h"

START_JUCE_APPLICATION (ZNNeedlecastUpdaterApplication)
